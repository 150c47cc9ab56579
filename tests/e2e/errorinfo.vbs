' Error descriptions as a VBScript client sees them: Err.Description and
' Err.Source after a failing member of a removed group, an OPC code the
' server describes itself, and a refused array argument. Any failed check
' makes the script exit 1.
Option Explicit

Const E_FAIL = &H80004005
Const E_INVALIDARG = &H80070057
Const OPC_E_UNKNOWNITEMID = &HC0040007
Const OPC_DS_DEVICE = 2

Dim server, companion, added, group, state, sync, browse, handle, v
Dim values, qualities, stamps, errors
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' An OPC code: the OPC server's own text, and the code.
Set browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp")
On Error Resume Next
v = browse.GetItemID("No.Such.Item")
Check Err.Number = OPC_E_UNKNOWNITEMID, "GetItemID of an unknown item (" & Hex(Err.Number) & ")"
Check Err.Description = "The item ID is not in the server's address space. (0xC0040007)", _
      "the OPC server's text: """ & Err.Description & """"
Check Err.Source = "OPC.Corvalinte", "source: """ & Err.Source & """"
Err.Clear
On Error GoTo 0

' A refused array argument: a script array is an array of VARIANT.
Set added = companion.AddGroup(server, "ErrGroup", True, 100, 5)
Check added.HResult >= 0, "AddGroup"
Set group = added.Group
Set sync = companion.Interface(group, "IOPCSyncIODisp")
On Error Resume Next
sync.Read OPC_DS_DEVICE, 1, Array(1), values, qualities, stamps, errors
Check Err.Number = E_INVALIDARG, "Read with a VARIANT array of handles (" & Hex(Err.Number) & ")"
Check Err.Description = "an array argument must be an array of 32-bit integers", _
      "array refusal: """ & Err.Description & """"
Err.Clear
On Error GoTo 0

' A member of a removed group.
Set state = companion.Interface(group, "IOPCGroupStateMgtDisp")
handle = state.ServerHandle
server.RemoveGroup handle, True
On Error Resume Next
v = state.Name
Check Err.Number = E_FAIL, "Name of a removed group (" & Hex(Err.Number) & ")"
Check Err.Description = "the group has been removed", "removed group: """ & Err.Description & """"
Check Err.Source = "OPC.Corvalinte", "source: """ & Err.Source & """"
Err.Clear
' A later failure without a text of ours does not show the earlier one.
server.Reserved1 0
Check InStr(Err.Description, "removed") = 0, "no stale text: """ & Err.Description & """"
Err.Clear
On Error GoTo 0

If failures > 0 Then WScript.Quit 1
WScript.Echo "errorinfo.vbs: all checks passed"
WScript.Quit 0
