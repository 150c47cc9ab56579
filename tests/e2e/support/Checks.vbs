' Loaded by the host before every VBScript suite of this folder: the one
' Check the suites count and report failures with. A suite ends with
' "If failures > 0 Then WScript.Quit 1".
Option Explicit

Dim failures, checks
failures = 0
checks = 0

Sub Check(ok, what)
    checks = checks + 1
    If Not ok Then
        failures = failures + 1
        WScript.Echo "FAIL: " & what
    End If
End Sub
