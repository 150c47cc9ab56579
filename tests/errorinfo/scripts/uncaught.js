// An error this script does not handle: the host reports it with TALVORN's
// description beside the code, and exits 1.
var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");
var added = companion.AddGroup(server, "G", true, 100, 5);
var state = companion.Interface(added.Group, "IOPCGroupStateMgtDisp");
server.RemoveGroup(state.ServerHandle, true);
WScript.Echo(state.Name);
