' A callback slower than its group's update rate: "OnDataChange" sleeps
' 200 ms (our host's WScript.Sleep dispatches messages) in a 50 ms group for
' a minute, while asynchronous writes keep completing. No notification may
' start inside a running callback, and every write completion must arrive.
' Any failed check makes the script exit 1.
Option Explicit

Class SlowCallback
    Public Depth
    Public MostDepth
    Public DataChanges
    Public WriteCompletes
    Public Sub Init()
        Depth = 0 : MostDepth = 0 : DataChanges = 0 : WriteCompletes = 0
    End Sub
    Public Sub OnDataChange(groupHandle, count, clientHandles, itemValues, qualities, noticeTime, timeStamps)
        Depth = Depth + 1
        If Depth > MostDepth Then MostDepth = Depth
        DataChanges = DataChanges + 1
        WScript.Sleep 200
        Depth = Depth - 1
    End Sub
    Public Sub OnAsyncWriteComplete(groupHandle, count, clientHandles, writeErrors)
        WriteCompletes = WriteCompletes + 1
    End Sub
End Class

Dim server, companion, added, group, async, res, handles, slow, writes, started, waited
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")
Set added = companion.AddGroup(server, "Nesting", True, 50, 1)
Check added.HResult >= 0 And Not added.Group Is Nothing, "AddGroup"
Set group = added.Group
Set res = companion.AddItems(group, Array("Signals.Ramp3", "Signals.Sine2", "Registers.Int4"), _
                             Array(True, True, True), Array(1, 2, 3))
Check res.HResult = 0, "AddItems (" & Hex(res.HResult) & ")"
handles = res.ServerHandles

Set slow = New SlowCallback : slow.Init
Set async = companion.Interface(group, "IOPCAsyncIODisp")
async.RegisterCallback 0, slow
async.RegisterCallback 3, slow

writes = 0
started = Timer
Do While Timer - started < 60 And Timer >= started
    Set res = companion.AsyncWrite(group, Array(handles(2)), Array(writes))
    If res.HResult = 0 Then writes = writes + 1
    WScript.Sleep 1000
Loop
waited = 0
Do While slow.WriteCompletes < writes And waited < 10000
    WScript.Sleep 100
    waited = waited + 100
Loop

WScript.Echo "nesting: " & slow.DataChanges & " data changes, " & slow.WriteCompletes & " of " & writes & _
             " write completions, deepest callback " & slow.MostDepth
Check slow.MostDepth = 1, "a notification started inside a running callback (depth " & slow.MostDepth & ")"
Check slow.DataChanges > 50, "data changes kept arriving (" & slow.DataChanges & ")"
Check writes > 30, "asynchronous writes were accepted (" & writes & ")"
Check slow.WriteCompletes = writes, "every write completion arrived (" & slow.WriteCompletes & " of " & writes & ")"

async.UnregisterCallback 1
async.UnregisterCallback 2
If failures > 0 Then WScript.Quit 1
WScript.Echo "nesting: all checks passed"
