' An error this script does not handle: the host reports it with TALVORN's
' description beside the code, and exits 1.
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")
Set added = companion.AddGroup(server, "G", True, 100, 5)
Set state = companion.Interface(added.Group, "IOPCGroupStateMgtDisp")
server.RemoveGroup state.ServerHandle, True
WScript.Echo state.Name
