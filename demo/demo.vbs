' TALVORN demo: drive the simulation OPC server from VBScript.
'
' Run with ./run demo (which registers everything and starts the script in
' the build's Wine prefix), or on Windows with our script host and the
' constants file (OPC_BRANCH, OPC_DS_DEVICE, ...) loaded first:
'     talvorn-script.exe --include TalvornConstants.vbs demo.vbs
' The script host's WScript.Sleep dispatches window messages, which is how
' the data-change callbacks arrive: they run on the thread that made the
' first AddGroup, whenever it dispatches messages.
Option Explicit

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")            ' the automation server object
Set companion = CreateObject("TALVORN.ScriptCompanion") ' script access to every interface

' 1. Status and vendor information of the OPC server.
WScript.Echo "Connected to: " & server.VendorInfo
WScript.Echo "Version " & server.MajorVersion & "." & server.MinorVersion & " build " & server.BuildNumber
WScript.Echo "Server started " & server.StartTime & ", its clock says " & server.CurrentTime

' 2. The top of the address space: the branches at the root.
Dim browse, branch, names
Set browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp")
browse.BrowseOPCItemIDs OPC_BRANCH, "", 0, 0
names = ""
For Each branch In browse
    names = names & " " & branch
Next
WScript.Echo "Branches at the root:" & names

' 3. A group with a handful of signals and one register.
Dim added, group
Set added = companion.AddGroup(server, "Demo", True, 1000, 7)
Set group = added.Group
WScript.Echo "Group 'Demo' added: server handle " & added.ServerHandle & _
             ", update rate " & added.RevisedUpdateRate & " ms"

Dim itemIDs, actives, clientHandles, result, i
itemIDs = Array("Signals.Ramp1", "Signals.Sine1", "Signals.Counter3", "Signals.Text", "Registers.Int4")
actives = Array(True, True, True, True, True)
clientHandles = Array(0, 1, 2, 3, 4)
Set result = companion.AddItems(group, itemIDs, actives, clientHandles)
Dim serverHandles, errors
serverHandles = result.ServerHandles
errors = result.Errors
For i = 0 To UBound(itemIDs)
    If errors(i) <> 0 Then WScript.Echo "  could not add " & itemIDs(i) & ": " & server.GetErrorString(errors(i), 0)
Next
WScript.Echo "Added " & group.Count & " items"

' 4. Live data for about five seconds, through a callback object whose
'    OnDataChange the group calls by name.
Class DataChangePrinter
    Public Updates
    Public Sub OnDataChange(groupHandle, count, handles, values, qualities, noticeTime, timeStamps)
        Dim h, q, t, k
        h = companion.ToArray(handles)      ' typed arrays become script arrays
        q = companion.ToArray(qualities)
        t = companion.ToArray(timeStamps)
        For k = 0 To count - 1
            WScript.Echo "  " & itemIDs(h(k)) & " = " & values(k) & "   quality 0x" & Hex(q(k)) & "   " & t(k)
        Next
        Updates = Updates + count
    End Sub
End Class

Dim printer, async, cookie
Set printer = New DataChangePrinter
printer.Updates = 0
Set async = companion.Interface(group, "IOPCAsyncIODisp")
cookie = async.RegisterCallback(0, printer)
WScript.Echo "Live data changes:"
WScript.Sleep 5000
WScript.Echo printer.Updates & " updates received"

' 5. Write the register and read it back from the device.
Dim registerHandle, written, readBack
registerHandle = serverHandles(4)
Set written = companion.SyncWrite(group, Array(registerHandle), Array(4711))
WScript.Echo "Wrote 4711 to Registers.Int4: HRESULT " & written.HResult
Dim values, qualities
Set readBack = companion.SyncRead(group, OPC_DS_DEVICE, Array(registerHandle))
values = readBack.Values
qualities = readBack.Qualities
WScript.Echo "Read back Registers.Int4 = " & values(0) & " (quality 0x" & Hex(qualities(0)) & ")"

' 6. Clean up: unregister the callback, remove the group.
async.UnregisterCallback cookie
server.RemoveGroup added.ServerHandle, False
Set async = Nothing
Set group = Nothing
Set added = Nothing
WScript.Echo "Done."
