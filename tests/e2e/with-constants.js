// End-to-end: a JScript client that takes every number from the constants
// file generated from the type library (scripting/TalvornConstants.js,
// loaded by the host's --include, as every with-constants-* suite is) and
// uses them against the simulation server. Any failed check makes the
// script exit 1.
function list(a) { return new VBArray(a).toArray(); }

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

var browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp");
check(browse.QueryOrganization() == OPC_NS_HIERARCHIAL, "QueryOrganization is OPC_NS_HIERARCHIAL");
browse.ChangeBrowsePosition(OPC_BROWSE_DOWN, "Access");
browse.BrowseOPCItemIDs(OPC_LEAF, "", 0, OPC_READABLE);
var names = [];
for (var en = new Enumerator(browse); !en.atEnd(); en.moveNext()) names.push(en.item());
check(names.join(" ") == "ReadOnly", "OPC_LEAF with OPC_READABLE under Access lists ReadOnly only (" + names + ")");
browse.ChangeBrowsePosition(OPC_BROWSE_UP, "");

var added = companion.AddGroup(server, "ConstantsJS", true, 100, 1);
var group = added.Group;
var res = companion.AddItems(group, ["Registers.Int4", "Quality.Bad", "No.Such.Item"], [true, true, true], [1, 2, 3]);
var h = list(res.ServerHandles);
check(list(res.Errors)[2] == OPC_E_UNKNOWNITEMID, "unknown item gives OPC_E_UNKNOWNITEMID");
check(list(res.AccessRights)[0] == (OPC_READABLE | OPC_WRITEABLE), "register is readable and writable");
var q = list(companion.SyncRead(group, OPC_DS_DEVICE, [h[0], h[1]]).Qualities);
check((q[0] & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD, "register is OPC_QUALITY_GOOD (" + q[0] + ")");
check((q[1] & OPC_STATUS_MASK) == OPC_QUALITY_NOT_CONNECTED, "Quality.Bad is OPC_QUALITY_NOT_CONNECTED (" + q[1] + ")");

var watcher = { done: false, wrongKind: false,
    OnAsyncWriteComplete: function (g, count, handles, errors) { this.done = true; },
    OnDataChange: function () { this.wrongKind = true; } };
var async = companion.Interface(group, "IOPCAsyncIODisp");
var cookie = async.RegisterCallback(TALVORN_CALLBACK_WRITECOMPLETE, watcher);
companion.AsyncWrite(group, [h[0]], [5]);
for (var waited = 0; !watcher.done && waited < 5000; waited += 50) WScript.Sleep(50);
check(watcher.done, "TALVORN_CALLBACK_WRITECOMPLETE callback got OnAsyncWriteComplete");
check(!watcher.wrongKind, "no OnDataChange at a write-completion callback");
async.UnregisterCallback(cookie);
server.RemoveGroup(added.ServerHandle, false);

if (failures > 0) { WScript.Echo(failures + " check(s) failed"); WScript.Quit(1); }
WScript.Echo("with-constants.js: all checks passed");
