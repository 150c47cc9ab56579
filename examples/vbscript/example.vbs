' TALVORN from VBScript: read two signals, watch them change, write a register.
'
' Run it with our script host, whose WScript.Sleep dispatches window
' messages (that is how the data-change callbacks arrive), with the named
' constants (OPC_DS_DEVICE, OPC_QUALITY_GOOD, ...) of TalvornConstants.vbs
' loaded first:
'     talvorn-script.exe --include TalvornConstants.vbs example.vbs      (Windows)
'     ./run wine build/bin/talvorn-script.exe --include scripting/TalvornConstants.vbs examples/vbscript/example.vbs
'
' A script can reach only an object's default interface, and its arrays are
' arrays of Variant. The script companion "TALVORN.ScriptCompanion" fills
' the gap: it hands out a group's other interfaces by name, turns script
' arrays into the typed arrays the list methods take, and turns typed
' results back into arrays a script can index.
Option Explicit

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")
WScript.Echo "Connected to: " & server.VendorInfo

' A group (active, 250 ms update rate, our handle 1) with two signals and a
' register. The client handles we choose are indexes into itemIDs.
Dim added, group, itemIDs, result, handles, errors, i
Set added = companion.AddGroup(server, "Example", True, 250, 1)
Set group = added.Group
itemIDs = Array("Signals.Ramp1", "Signals.Counter3", "Registers.Int4")
Set result = companion.AddItems(group, itemIDs, Array(True, True, True), Array(0, 1, 2))
handles = result.ServerHandles
errors = result.Errors
For i = 0 To UBound(itemIDs)
    If errors(i) = OPC_E_UNKNOWNITEMID Then WScript.Echo "Not in the address space: " & itemIDs(i)
    If errors(i) <> 0 Then WScript.Echo "Not added: " & itemIDs(i) & ": " & server.GetErrorString(errors(i), 0)
Next

' Read the two signals once, straight from the device.
Dim readBack, values, qualities
Set readBack = companion.SyncRead(group, OPC_DS_DEVICE, Array(handles(0), handles(1)))
values = readBack.Values
qualities = readBack.Qualities
WScript.Echo itemIDs(0) & " = " & values(0) & ", " & itemIDs(1) & " = " & values(1)
If (qualities(0) And OPC_QUALITY_MASK) <> OPC_QUALITY_GOOD Then WScript.Echo "  (quality not good: " & qualities(0) & ")"

' Data changes arrive at a callback object's OnDataChange. Its typed
' arrays (client handles, qualities, timestamps) go through ToArray.
Class DataChangeWatcher
    Public Calls
    Public Sub OnDataChange(groupHandle, count, clientHandles, values, qualities, noticeTime, timeStamps)
        Dim h, k
        h = companion.ToArray(clientHandles)
        For k = 0 To count - 1
            WScript.Echo "  " & itemIDs(h(k)) & " = " & values(k)
        Next
        Calls = Calls + 1
    End Sub
End Class

Dim watcher, async, cookie
Set watcher = New DataChangeWatcher
watcher.Calls = 0
Set async = companion.Interface(group, "IOPCAsyncIODisp")
cookie = async.RegisterCallback(TALVORN_CALLBACK_DATACHANGE, watcher)
WScript.Echo "Data changes for two seconds:"
WScript.Sleep 2000

' Write the register and read it back from the device.
Dim written
Set written = companion.SyncWrite(group, Array(handles(2)), Array(4711))
Set readBack = companion.SyncRead(group, OPC_DS_DEVICE, Array(handles(2)))
values = readBack.Values
WScript.Echo "Wrote 4711 to " & itemIDs(2) & ", read back " & values(0)

' Clean up.
async.UnregisterCallback cookie
server.RemoveGroup added.ServerHandle, False
WScript.Echo watcher.Calls & " data-change callbacks received."
If watcher.Calls = 0 Or values(0) <> 4711 Then WScript.Quit 1
