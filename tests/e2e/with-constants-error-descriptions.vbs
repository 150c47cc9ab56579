' End-to-end: errors of the script companion's own come with a
' description, and InvokeMember hands on the description of the member it
' called. Any failed check makes the script exit 1.
Option Explicit

Const E_INVALIDARG = &H80070057
Const E_NOINTERFACE = &H80004002
Const E_FAIL = &H80004005

Dim server, companion, added, group, r
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")
Set added = companion.AddGroup(server, "Descriptions", False, 1000, 1)
Set group = added.Group

On Error Resume Next
Set r = companion.SyncRead(server, OPC_DS_DEVICE, Array(1))
Check Err.Number = E_INVALIDARG And InStr(Err.Description, "SyncRead") > 0, _
      "SyncRead on a server object: E_INVALIDARG naming the member (" & Hex(Err.Number) & ": " & Err.Description & ")"
Err.Clear
Set r = companion.AddItems(group, Array("Registers.Int4"), Array(True), Array("not a number"))
Check Err.Number <> 0 And InStr(Err.Description, "AddItems") > 0, "AddItems with a text as client handle (" & Err.Description & ")"
Err.Clear
Set r = companion.Interface(server, "IOPCNoSuchDisp")
Check Err.Number = E_NOINTERFACE And InStr(Err.Description, "IOPCNoSuchDisp") > 0, "Interface with an unknown name (" & Err.Description & ")"
Err.Clear
Set r = companion.Interface(server, "IOPCItemDisp")
Check Err.Number = E_NOINTERFACE And Len(Err.Description) > 0, "Interface the object lacks (" & Err.Description & ")"
Err.Clear
r = companion.ToArray(42)
Check Err.Number = E_INVALIDARG And Len(Err.Description) > 0, "ToArray of a number (" & Err.Description & ")"
Err.Clear
On Error GoTo 0

' InvokeMember: a member that fails gives its HRESULT and whatever
' description it set (a string in every case).
server.RemoveGroup added.ServerHandle, False
Set r = companion.InvokeMember(group, "IOPCGroupStateMgtDisp", "Name")
Check r.HResult = E_FAIL, "Name of a removed group fails (" & Hex(r.HResult) & ")"
Check VarType(r.Description) = vbString, "InvokeMember hands on a description"

If failures > 0 Then
    WScript.Echo failures & " check(s) failed"
    WScript.Quit 1
End If
WScript.Echo "with-constants-error-descriptions.vbs: all checks passed"
