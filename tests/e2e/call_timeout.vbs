' End-to-end suite for the companion's CallTimeout: the bound starts as the
' default (no CallTimeout value under the class key in the test prefix),
' reads back as set, 0 (no bound) is accepted, a negative one is refused,
' and a server object made under a short bound still talks to a healthy
' server. (That a server object made afterwards gets the bound set here is
' shown by the hang tests, against a fake server that stops answering.)
' Any failed check makes the script exit 1.
Option Explicit

Dim companion, server, group, before
Set companion = CreateObject("TALVORN.ScriptCompanion")

Check companion.CallTimeout = 60000, "the default bound is 60000 ms (" & companion.CallTimeout & ")"

companion.CallTimeout = 2500
Check companion.CallTimeout = 2500, "the bound reads back as set (" & companion.CallTimeout & ")"

Set server = CreateObject("OPC.Corvalinte")
Check IsDate(server.CurrentTime), "a server object made under the bound answers CurrentTime"
Set group = companion.AddGroup(server, "Bounded", True, 500, 1)
Check group.HResult >= 0 And Not group.Group Is Nothing, "a group is made under the bound"
Set group = Nothing
Set server = Nothing

companion.CallTimeout = 0
Check companion.CallTimeout = 0, "0 (no bound) is accepted (" & companion.CallTimeout & ")"

before = companion.CallTimeout
On Error Resume Next
companion.CallTimeout = -1
Check Err.Number <> 0, "a negative bound is refused"
Check InStr(Err.Description, "milliseconds") > 0, "the refusal says why (" & Err.Description & ")"
On Error GoTo 0
Check companion.CallTimeout = before, "a refused bound changes nothing"

WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
WScript.Quit 0
