// Error descriptions as a JScript client sees them: e.message and
// e.description after a failing member of a removed group and an OPC code
// the server describes itself. Any failed check makes the script exit 1.
var E_FAIL = 0x80004005 | 0;
var OPC_E_UNKNOWNITEMID = 0xC0040007 | 0;

function errorOf(f) {
    try { f(); return null; } catch (e) { return e; }
}

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

var browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp");
var e = errorOf(function () { browse.GetItemID("No.Such.Item"); });
check(e && (e.number | 0) == OPC_E_UNKNOWNITEMID, "GetItemID of an unknown item");
check(e && e.message == "The item ID is not in the server's address space. (0xC0040007)",
      "the OPC server's text: " + (e && e.message));

var added = companion.AddGroup(server, "JErrGroup", true, 100, 6);
check(added.HResult >= 0, "AddGroup");
var state = companion.Interface(added.Group, "IOPCGroupStateMgtDisp");
server.RemoveGroup(state.ServerHandle, true);
e = errorOf(function () { return state.Name; });
check(e && (e.number | 0) == E_FAIL, "Name of a removed group");
check(e && e.message == "the group has been removed", "removed group: " + (e && e.message));
check(e && e.description == "the group has been removed", "description: " + (e && e.description));

if (failures > 0) WScript.Quit(1);
WScript.Echo("errorinfo.js: all checks passed");
WScript.Quit(0);
