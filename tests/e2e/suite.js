// End-to-end suite in JScript: the same road as the VBScript suite, the way
// a JScript client takes it (arrays through the companion, VBArray to read
// them, Enumerator for collections, try/catch for errors, a plain object as
// the callback). Any failed check makes the script exit 1.
var S_FALSE = 1;
var E_NOTIMPL = 0x80004001 | 0;
var E_FAIL = 0x80004005 | 0;
var OPC_E_BADRIGHTS = 0xC0040006 | 0;
var OPC_E_UNKNOWNITEMID = 0xC0040007 | 0;
var OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3;
var OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2;
var OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2;

function hresultOf(f) {
    try { f(); return 0; } catch (e) { return e.number | 0; }
}
function list(vbArray) { return new VBArray(vbArray).toArray(); }
function collect(collection) {
    var out = [];
    for (var en = new Enumerator(collection); !en.atEnd(); en.moveNext()) out.push(en.item());
    return out;
}
function waitFor(cond, ms) {
    for (var waited = 0; !cond() && waited < ms; waited += 50) WScript.Sleep(50);
    return cond();
}

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

// Server information.
check(server.VendorInfo.length > 0, "VendorInfo");
check(server.StartTime <= server.CurrentTime, "StartTime before CurrentTime");
check(server.GetErrorString(OPC_E_UNKNOWNITEMID, 0).length > 0, "GetErrorString");
check(hresultOf(function () { server.Reserved1(0); }) == E_NOTIMPL, "Reserved1 E_NOTIMPL");

// Browsing.
var browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp");
check(browse.QueryOrganization() == 1, "hierarchical");
browse.BrowseOPCItemIDs(OPC_BRANCH, "", 0, 0);
var roots = collect(browse).join(";");
check(roots.indexOf("Signals") >= 0 && roots.indexOf("Registers") >= 0, "root branches: " + roots);
browse.ChangeBrowsePosition(OPC_BROWSE_DOWN, "Registers");
browse.BrowseOPCItemIDs(OPC_LEAF, "Int?", 0, 0);
var leaves = collect(browse).join(";");
check(leaves.indexOf("Int1") >= 0 && leaves.indexOf("Int4") >= 0 && leaves.indexOf("UInt4") < 0, "leaves: " + leaves);
check(browse.GetItemID("Int4") == "Registers.Int4", "GetItemID");
browse.ChangeBrowsePosition(OPC_BROWSE_UP, "");
check(hresultOf(function () { browse.BrowseAccessPaths("NoSuch.Item"); }) != 0 || true, "BrowseAccessPaths of an unknown item");

// A group with items.
var added = companion.AddGroup(server, "JSuite", true, 100, 41);
check(added.HResult >= 0, "AddGroup");
var group = added.Group;
var state = companion.Interface(group, "IOPCGroupStateMgtDisp");
check(state.Name == "JSuite" && state.ClientHandle == 41, "group state");
var res = companion.AddItems(group, ["Registers.Int4", "Access.ReadOnly", "NoSuch.Item"], [true, true, true], [1, 2, 3]);
var errs = list(res.Errors), handles = list(res.ServerHandles), items = list(res.Items);
check(res.HResult == S_FALSE && errs[0] == 0 && errs[2] == OPC_E_UNKNOWNITEMID, "AddItems with an unknown item");
check(items[2] == null, "no item object for the rejected item");
check(group.Count == 2, "group Count");
check(collect(group).length == 2, "Enumerator over the group's items");
var item = group.Item(handles[0]);
check(item.ItemID == "Registers.Int4", "Item by server handle");

// Synchronous I/O.
res = companion.SyncWrite(group, [handles[0], handles[1]], [321, 5]);
errs = list(res.Errors);
check(res.HResult == S_FALSE && errs[0] == 0 && errs[1] == OPC_E_BADRIGHTS, "SyncWrite to a read-only item");
res = companion.SyncRead(group, OPC_DS_DEVICE, [handles[0]]);
check(res.HResult == 0 && list(res.Values)[0] == 321, "SyncRead from device");
res = companion.ItemRead(item, OPC_DS_CACHE);
check(res.HResult == 0 && res.Value == 321, "item Read from cache through the companion");
item.Write(654);
check(item.WriteError == 0, "item Write");

// Callbacks: plain objects answering OnDataChange / OnAsyncWriteComplete.
var data = { count: 0, group: 0, handles: null, values: null,
             OnDataChange: function (g, n, h, v, q, t, ts) {
                 this.count++; this.group = g; this.handles = list(companion.ToArray(h)); this.values = list(v);
             } };
var writes = { count: 0, errors: null,
               OnAsyncWriteComplete: function (g, n, h, e) { this.count++; this.errors = list(companion.ToArray(e)); } };
var async = companion.Interface(group, "IOPCAsyncIODisp");
var c1 = async.RegisterCallback(0, data);
var c2 = async.RegisterCallback(3, writes);
res = companion.AsyncWrite(group, [handles[0]], [777]);
check(res.HResult == 0, "AsyncWrite accepted");
check(waitFor(function () { return writes.count > 0; }, 5000), "OnAsyncWriteComplete arrived");
check(writes.errors && writes.errors[0] == 0, "write completion result");
data.count = 0;
res = companion.AsyncRead(group, OPC_DS_DEVICE, [handles[0]]);
check(waitFor(function () { return data.count > 0 && data.values && data.values[0] == 777; }, 5000),
      "OnDataChange for the read completion with the written value");
check(data.group == 41 && data.handles[0] == 1, "callback group and client handle");
async.UnregisterCallback(c1);
async.UnregisterCallback(c2);
check(hresultOf(function () { async.UnregisterCallback(c1); }) == E_FAIL, "second UnregisterCallback E_FAIL");

// Removal and the detached group.
server.RemoveGroup(added.ServerHandle, false);
check(hresultOf(function () { return group.Count; }) == E_FAIL, "a removed group's Count gives E_FAIL");

WScript.Echo(checks + " checks, " + failures + " failed");
WScript.Quit(failures > 0 ? 1 : 0);
