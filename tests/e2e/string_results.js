// End-to-end: the three OPC calls whose result is an [out] string pointer
// (IOPCServer::GetErrorString, IOPCBrowseServerAddressSpace::GetItemID and
// the name from IOPCGroupStateMgt::GetState, which a clone's name comes
// from), made by TALVORN on the simulation server in its own process, so
// every string crosses the process boundary through opcproxy.dll. Texts of
// both length parities, characters beyond Latin-1 (JScript, since Wine's
// VBScript has no ChrW), a long text and the empty request are checked
// whole. Any failed check makes the script exit 1.
var OPC_E_INVALIDHANDLE = 0xC0040001 | 0;
var OPC_E_UNKNOWNITEMID = 0xC0040007 | 0;
var E_FAIL = 0x80004005 | 0;
var OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2;

function expectText(got, expected, what) {
    check(got === expected, what + ": [" + got + "] where [" + expected + "] was expected");
}

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

// GetErrorString: the server's own texts arrive whole.
expectText(server.GetErrorString(OPC_E_UNKNOWNITEMID, 0), "The item ID is not in the server's address space.",
           "GetErrorString(OPC_E_UNKNOWNITEMID)");
expectText(server.GetErrorString(OPC_E_INVALIDHANDLE, 0x409), "The handle is not valid.",
           "GetErrorString(OPC_E_INVALIDHANDLE)");
expectText(server.GetErrorString(E_FAIL, 0x407), "Unspecified error.", "GetErrorString(E_FAIL)");

// GetItemID: the item data ID goes out as a string, the item ID comes back.
var browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp");
browse.ChangeBrowsePosition(OPC_BROWSE_DOWN, "Signals");
expectText(browse.GetItemID("Ramp1"), "Signals.Ramp1", "GetItemID(Ramp1) below Signals");
expectText(browse.GetItemID("Sine1"), "Signals.Sine1", "GetItemID(Sine1) below Signals");
expectText(browse.GetItemID(""), "Signals", "GetItemID of the empty name is the position");
browse.ChangeBrowsePosition(OPC_BROWSE_UP, "");
expectText(browse.GetItemID("Plant.Line1.Temperature"), "Plant.Line1.Temperature", "GetItemID of a full item ID");

// GetState's name: a clone's name is what the server reports for it.
var added = companion.AddGroup(server, "StringSource", true, 250, 7);
check(added.HResult >= 0 && added.Group != null, "AddGroup StringSource");
var state = companion.Interface(added.Group, "IOPCGroupStateMgtDisp");

var longName = "";
for (var i = 0; i < 300; i++) longName += String.fromCharCode(97 + i % 26);
var names = ["K", "Kl", "Klon", "Klon \u00e4\u00df \u20ac \u6e29\u5ea6", longName + "!"];
for (var k = 0; k < names.length; k++) {
    var clone = state.CloneGroup(names[k]);
    var cloneState = companion.Interface(clone, "IOPCGroupStateMgtDisp");
    expectText(cloneState.Name, names[k], "clone name as the server reports it");
    check(cloneState.UpdateRate == 250, "clone update rate beside the name (" + cloneState.UpdateRate + ")");
    server.RemoveGroup(cloneState.ServerHandle, true);
}

// Asked for without a name, the server names the clone; that name too
// comes from GetState.
var unnamed = companion.Interface(state.CloneGroup(""), "IOPCGroupStateMgtDisp");
check(unnamed.Name.length > 0, "a clone without a name gets the server's name: [" + unnamed.Name + "]");
check(server.GetGroupByName(unnamed.Name) != null, "the server knows its clone by that name");
server.RemoveGroup(unnamed.ServerHandle, true);
server.RemoveGroup(added.ServerHandle, true);

WScript.Echo(checks + " checks, " + failures + " failed");
WScript.Quit(failures > 0 ? 1 : 0);
