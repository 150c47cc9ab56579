' The simulation server stops answering (SIGSTOP from run-stopped.sh) while
' this script holds several server objects on it, each for one kind of
' call: a sync read, an async read, CurrentTime and the final release of a
' server object with a group, plus a second CreateObject. Each gives up
' within the call timeout set through the companion, a connection that gave
' up answers E_FAIL at once, and once the server resumes nothing it sends
' reaches a callback of a dead connection. Any failed check makes the
' script exit 1. Argument: the folder of the marker files shared with
' run-stopped.sh.
Option Explicit

Const BOUND_MS = 3000
Const RPC_E_TIMEOUT = &H8001011F
Const E_FAIL = &H80004005

Class Recorder
    Public DataChanges
    Public Sub Init()
        DataChanges = 0
    End Sub
    Public Sub OnDataChange(groupHandle, count, clientHandles, itemValues, qualities, noticeTime, timeStamps)
        DataChanges = DataChanges + 1
    End Sub
    Public Sub OnAsyncWriteComplete(groupHandle, count, clientHandles, writeErrors)
    End Sub
End Class

Dim fso, marks, companion
Set fso = CreateObject("Scripting.FileSystemObject")
marks = WScript.Arguments(0)
Set companion = CreateObject("TALVORN.ScriptCompanion")
companion.CallTimeout = BOUND_MS

Sub Mark(name)
    fso.CreateTextFile(marks & "\" & name, True).Close
End Sub

Function WaitMark(name, seconds)
    Dim waited
    waited = 0
    Do While Not fso.FileExists(marks & "\" & name) And waited < seconds * 10
        WScript.Sleep 100
        waited = waited + 1
    Loop
    WaitMark = fso.FileExists(marks & "\" & name)
End Function

' One connection with an active group of one item and a callback.
Class Connection
    Public Server
    Public Group
    Public Handles
    Public Rec
    Public Async
    Public Sub Open(name)
        Dim added, res
        Set Server = CreateObject("OPC.Corvalinte")
        Set added = companion.AddGroup(Server, name, True, 100, 1)
        Check added.HResult >= 0 And Not added.Group Is Nothing, "AddGroup " & name
        Set Group = added.Group
        Set res = companion.AddItems(Group, Array("Registers.Int4"), Array(True), Array(1))
        Check res.HResult = 0, "AddItems " & name
        Handles = res.ServerHandles
        Set Rec = New Recorder : Rec.Init
        Set Async = companion.Interface(Group, "IOPCAsyncIODisp")
        Async.RegisterCallback 0, Rec
    End Sub
End Class

Dim forSync, forAsync, forTime, forRelease
Set forSync = New Connection : forSync.Open "Sync"
Set forAsync = New Connection : forAsync.Open "Async"
Set forTime = New Connection : forTime.Open "Time"
Set forRelease = New Connection : forRelease.Open "Release"

' The connections work before the server stops.
Dim waited
waited = 0
Do While forSync.Rec.DataChanges = 0 And waited < 100
    WScript.Sleep 100
    waited = waited + 1
Loop
Check forSync.Rec.DataChanges > 0, "updates arrive while the server answers"
Check companion.SyncRead(forSync.Group, 2, forSync.Handles).HResult = 0, "a sync read while the server answers"

Mark "ready"
Check WaitMark("stopped", 60), "the server was stopped"

' Times in seconds of the script's clock; the bound plus a generous margin.
Function Took(start)
    Took = Timer - start
    If Took < 0 Then Took = Took + 86400
End Function
Const MARGIN = 6

Dim start, res, t, description, number, counts(3), second

start = Timer
Set res = companion.SyncRead(forSync.Group, 2, forSync.Handles)
t = Took(start)
Check res.HResult = RPC_E_TIMEOUT, "a sync read on the stopped server times out (" & Hex(res.HResult) & ")"
Check t >= BOUND_MS / 1000 - 0.5 And t < BOUND_MS / 1000 + MARGIN, "the sync read gives up at the bound (" & t & " s)"

start = Timer
Set res = companion.AsyncRead(forAsync.Group, 2, forAsync.Handles)
t = Took(start)
Check res.HResult = RPC_E_TIMEOUT, "an async read on the stopped server times out (" & Hex(res.HResult) & ")"
Check t < BOUND_MS / 1000 + MARGIN, "the async read gives up at the bound (" & t & " s)"

start = Timer
On Error Resume Next
t = forTime.Server.CurrentTime
number = Err.Number : description = Err.Description
On Error GoTo 0
t = Took(start)
Check number = RPC_E_TIMEOUT, "CurrentTime on the stopped server times out (" & Hex(number) & ")"
Check InStr(description, "call timeout") > 0, "the timeout says why (" & description & ")"
Check t < BOUND_MS / 1000 + MARGIN, "CurrentTime gives up at the bound (" & t & " s)"

' Dead from then on: at once, E_FAIL, saying why.
start = Timer
On Error Resume Next
t = forSync.Server.CurrentTime
number = Err.Number : description = Err.Description
On Error GoTo 0
Check number = E_FAIL, "a dead connection answers E_FAIL (" & Hex(number) & ")"
Check InStr(description, "stopped answering") > 0, "a dead connection says why (" & description & ")"
Check Took(start) < 1, "a dead connection answers at once"

' A second CreateObject: made, unconnected, naming the timeout.
start = Timer
Set second = CreateObject("OPC.Corvalinte")
t = Took(start)
Check Not second Is Nothing, "CreateObject still makes an object"
Check t < BOUND_MS / 1000 + MARGIN, "CreateObject gives up at the bound (" & t & " s)"
On Error Resume Next
t = second.CurrentTime
number = Err.Number : description = Err.Description
On Error GoTo 0
Check number = E_FAIL, "the unconnected object answers E_FAIL (" & Hex(number) & ")"
Check InStr(description, "timeout") > 0, "the unconnected object names the timeout (" & description & ")"
Set second = Nothing

' The final release of a live connection to the stopped server.
start = Timer
Set forRelease.Async = Nothing
Set forRelease.Group = Nothing
Set forRelease.Server = Nothing
t = Took(start)
Check t < BOUND_MS / 1000 + MARGIN, "the final release gives up at the bound (" & t & " s)"

counts(0) = forSync.Rec.DataChanges
counts(1) = forAsync.Rec.DataChanges
counts(2) = forTime.Rec.DataChanges
counts(3) = forRelease.Rec.DataChanges

Mark "checked"
Check WaitMark("resumed", 60), "the server was resumed"
' The resumed server sends what it held: none of it reaches a callback.
WScript.Sleep 3000
Check forSync.Rec.DataChanges = counts(0), "no update reaches the sync connection's callback after it died"
Check forAsync.Rec.DataChanges = counts(1), "no update or completion reaches the async connection's callback"
Check forTime.Rec.DataChanges = counts(2), "no update reaches the CurrentTime connection's callback"
Check forRelease.Rec.DataChanges = counts(3), "no update reaches the released connection's callback"

start = Timer
Set forSync = Nothing
Set forAsync = Nothing
Set forTime = Nothing
Check Took(start) < MARGIN, "releasing the dead connections waits for nothing"

WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
WScript.Quit 0
