' TALVORN from VBScript in one line per task: read, write and list items by
' their IDs, without groups or handles.
'     talvorn-script.exe --include TalvornConstants.vbs read-write-list.vbs      (Windows)
'     ./run wine build/bin/talvorn-script.exe --include scripting/TalvornConstants.vbs examples/vbscript/read-write-list.vbs
Option Explicit

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' One ID: plain values.
Dim r
Set r = companion.Read(server, "Signals.Ramp1")
WScript.Echo "Signals.Ramp1 = " & r.Values & " (quality " & r.Qualities & ", " & r.TimeStamps & ")"

' Several IDs: arrays, and an error with its description per item.
Dim ids, values, errors, texts, i
ids = Array("Plant.Line1.Temperature", "Plant.Line1.Setpoint", "No.Such.Item")
Set r = companion.Read(server, ids)
values = r.Values : errors = r.Errors : texts = r.Descriptions
For i = 0 To UBound(ids)
    If errors(i) = 0 Then
        WScript.Echo ids(i) & " = " & values(i)
    Else
        WScript.Echo ids(i) & ": " & texts(i)
    End If
Next

' Write: a refused item is in Errors and makes HResult S_FALSE (1).
Dim w
Set w = companion.Write(server, Array("Registers.Int4", "Access.ReadOnly"), Array(4711, 1))
errors = w.Errors : texts = w.Descriptions
WScript.Echo "Write: HResult " & w.HResult & "; Access.ReadOnly: " & texts(1)
WScript.Echo "Registers.Int4 now reads " & companion.Read(server, "Registers.Int4").Values

' List: every item ID matching a filter, flat.
Dim names
names = companion.List(server, "Plant.Line1.*")
For i = 0 To UBound(names)
    WScript.Echo "  " & names(i)
Next

If companion.Read(server, "Registers.Int4").Values <> 4711 Or UBound(names) <> 3 Then WScript.Quit 1
