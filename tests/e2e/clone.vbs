' End-to-end suite for cloned groups: a clone addresses its own items at the
' simulation server. Reads, writes (of the list and of one item) and
' subscription updates go through the clone, first while its source is
' listed, then after the source was removed. Any failed check makes the
' script exit 1.
Option Explicit

Const OPC_DS_DEVICE = 2

Function WaitFor(obj, ms)
    Dim waited
    waited = 0
    Do While Not obj.Done And waited < ms
        WScript.Sleep 50
        waited = waited + 50
    Loop
    WaitFor = obj.Done
End Function

Class Recorder
    Public DataChanges
    Public LastGroup
    Public LastHandles
    Public Sub Init()
        DataChanges = 0
    End Sub
    Public Property Get Done()
        Done = DataChanges > 0
    End Property
    Public Sub OnDataChange(groupHandle, count, clientHandles, itemValues, qualities, noticeTime, timeStamps)
        DataChanges = DataChanges + 1
        LastGroup = groupHandle
        LastHandles = companion.ToArray(clientHandles)
    End Sub
    Public Sub OnAsyncWriteComplete(groupHandle, count, clientHandles, writeErrors)
    End Sub
End Class

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

Dim added, source, st, res, errs
Set added = companion.AddGroup(server, "CloneSource", True, 100, 41)
Check added.HResult >= 0 And Not added.Group Is Nothing, "AddGroup CloneSource"
Set source = added.Group
Set st = companion.Interface(source, "IOPCGroupStateMgtDisp")
Set res = companion.AddItems(source, Array("Registers.Int4", "Registers.Real8", "Signals.Counter3"), _
                             Array(True, True, True), Array(1, 2, 3))
errs = res.Errors
Check res.HResult = 0 And errs(0) = 0 And errs(1) = 0 And errs(2) = 0, "AddItems to the source"

Dim clone, cst, casync
Set clone = st.CloneGroup("CloneCopy")
Check Not clone Is Nothing, "CloneGroup gives a group"
Set cst = companion.Interface(clone, "IOPCGroupStateMgtDisp")
Set casync = companion.Interface(clone, "IOPCAsyncIODisp")
Check clone.Count = 3, "the clone holds the three items (" & clone.Count & ")"

' The clone's items as a client finds them: by enumerating the clone.
Dim it, int4, real8, counter, client
For Each it In clone
    client = it.ClientHandle
    If it.ItemID = "Registers.Int4" Then Set int4 = it
    If it.ItemID = "Registers.Real8" Then Set real8 = it
    If it.ItemID = "Signals.Counter3" Then Set counter = it
Next
Check IsObject(int4) And IsObject(real8) And IsObject(counter), "the clone's items are found by ID"
Check int4.ClientHandle = 1 And real8.ClientHandle = 2 And counter.ClientHandle = 3, "the copies keep the client handles"
Check clone.Item(int4.ServerHandle).ItemID = "Registers.Int4", "Item finds a copy by its server handle"

Dim rec
Set rec = New Recorder : rec.Init
casync.RegisterCallback 0, rec
cst.Active = True

Dim round, what, values, rv, base
For round = 1 To 2
    If round = 1 Then what = " (source listed)" Else what = " (source removed)"
    base = round * 100

    Set res = companion.SyncWrite(clone, Array(int4.ServerHandle, real8.ServerHandle), Array(base + 1, base + 0.5))
    errs = res.Errors
    Check res.HResult = 0 And errs(0) = 0 And errs(1) = 0, "SyncWrite through the clone" & what & " (" & _
          Hex(res.HResult) & " " & Hex(errs(0)) & ")"
    Set res = companion.SyncRead(clone, OPC_DS_DEVICE, Array(int4.ServerHandle, real8.ServerHandle))
    errs = res.Errors
    values = res.Values
    Check res.HResult = 0 And errs(0) = 0 And errs(1) = 0, "SyncRead through the clone" & what & " (" & _
          Hex(res.HResult) & " " & Hex(errs(0)) & ")"
    If res.HResult = 0 Then Check values(0) = base + 1 And values(1) = base + 0.5, "SyncRead reads what was written" & what

    int4.Write base + 7
    Check int4.WriteError = 0, "a clone item's Write" & what & " (" & Hex(int4.WriteError) & ")"
    int4.Read OPC_DS_DEVICE, rv
    Check int4.ReadError = 0 And rv = base + 7, "a clone item's Read gives what it wrote" & what & " (" & rv & ")"

    rec.Init
    Check WaitFor(rec, 5000), "subscription updates arrive through the clone" & what
    If rec.Done Then
        Check rec.LastGroup = cst.ClientHandle, "the update names the clone" & what
        Dim h, known
        known = True
        For Each h In rec.LastHandles
            If h <> 1 And h <> 2 And h <> 3 Then known = False
        Next
        Check known, "the update carries the copies' client handles" & what
    End If

    If round = 1 Then
        server.RemoveGroup added.ServerHandle, False
        Set st = Nothing
        Set source = Nothing
        Check server.Count = 1, "the source is removed, the clone stays (" & server.Count & ")"
    End If
Next

WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
WScript.Quit 0
