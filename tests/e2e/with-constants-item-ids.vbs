' End-to-end: the companion's Read, Write and List, which take item IDs
' instead of groups and handles, from VBScript against the simulation
' server. Any failed check makes the script exit 1.
Option Explicit

Const S_FALSE = 1
Const E_INVALIDARG = &H80070057
Const PRIVATE_GROUP = "TALVORN.ScriptCompanion"

Dim server, companion, r, v, q, e, d, w, n, g, names, i
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' One string in: plain values out.
Set r = companion.Read(server, "Access.ReadOnly")
Check r.HResult = 0, "Read of one ID succeeds (" & Hex(r.HResult) & ")"
Check r.Values = 1234, "Access.ReadOnly reads 1234 (" & r.Values & ")"
Check OPC_QUALITY_GOOD = (r.Qualities And OPC_QUALITY_MASK), "its quality is good"
Check r.Errors = 0 And r.Descriptions = "", "no error, no description"
Check IsDate(r.TimeStamps), "a timestamp"

' The private group: one group of the server object, found by its name.
Check server.Count = 1, "the first Read added one group (" & server.Count & ")"
Set g = server.GetGroupByName(PRIVATE_GROUP)
Check g.Count = 1, "the private group holds the one item read"

' A list in: arrays out; unknown, write-only and read-only items.
Set r = companion.Read(server, Array("Registers.Int4", "No.Such.Item", "Access.WriteOnly", "Access.ReadOnly"))
v = r.Values : q = r.Qualities : e = r.Errors : d = r.Descriptions
Check r.HResult = S_FALSE, "a refused item makes HResult S_FALSE (" & Hex(r.HResult) & ")"
Check e(0) = 0 And d(0) = "", "Registers.Int4 read"
Check e(1) = OPC_E_UNKNOWNITEMID, "an unknown ID gives OPC_E_UNKNOWNITEMID (" & Hex(e(1)) & ")"
Check Len(d(1)) > 0, "with a description"
Check IsEmpty(v(1)) And q(1) = OPC_QUALITY_BAD, "and no value, quality bad"
Check e(2) = OPC_E_BADRIGHTS And Len(d(2)) > 0, "a write-only item cannot be read (" & Hex(e(2)) & ")"
Check e(3) = 0 And v(3) = 1234, "the item read before answers again"
Check g.Count = 3, "accepted items are kept once each (" & g.Count & ")"

' The same IDs again: nothing added, the refused one not asked again.
Set r = companion.Read(server, Array("Registers.Int4", "No.Such.Item", "Access.WriteOnly", "Access.ReadOnly"))
e = r.Errors
Check g.Count = 3 And e(1) = OPC_E_UNKNOWNITEMID, "a second Read adds no item and reports the refusal again"

' Write: refused items are in Errors and HResult, never a silent success.
Set w = companion.Write(server, Array("Registers.Int4", "Access.ReadOnly", "No.Such.Item", "Registers.String"), _
                        Array(4711, 1, 2, "hello"))
e = w.Errors : d = w.Descriptions
Check w.HResult = S_FALSE, "Write with refused items gives S_FALSE (" & Hex(w.HResult) & ")"
Check e(0) = 0 And e(3) = 0, "the registers are written"
Check e(1) = OPC_E_BADRIGHTS And Len(d(1)) > 0, "a read-only item is refused with a description"
Check e(2) = OPC_E_UNKNOWNITEMID, "an unknown ID is refused"
Set w = companion.Write(server, "Access.WriteOnly", 99)
Check w.HResult = 0 And w.Errors = 0, "a write-only item is written"
Set w = companion.Write(server, "Access.ReadOnly", 5)
Check w.HResult = S_FALSE And w.Errors = OPC_E_BADRIGHTS, "one refused write: S_FALSE and its error"
Check companion.Read(server, "Registers.Int4").Values = 4711, "Registers.Int4 reads back 4711"
Check companion.Read(server, "Registers.String").Values = "hello", "Registers.String reads back hello"

' Arrays: one ID with an array value, and arrays among values.
Set w = companion.Write(server, "Registers.ArrayReal8", Array(1.5, 2.5, 3.5))
Check w.HResult = 0, "an array value for one ID (" & Hex(w.HResult) & ")"
v = companion.Read(server, "Registers.ArrayReal8").Values
Check UBound(v) = 2, "ArrayReal8 reads as an array VBScript indexes, of three elements"
If UBound(v) = 2 Then Check v(0) = 1.5 And v(2) = 3.5, "ArrayReal8 reads back 1.5 .. 3.5"
Set w = companion.Write(server, Array("Registers.ArrayInt2", "Registers.Real8"), Array(Array(7, 8), 2.5))
Check w.HResult = 0, "an array among the values (" & Hex(w.HResult) & ")"
v = companion.ToArray(companion.Read(server, "Registers.ArrayInt2").Values)
Check UBound(v) = 1, "ArrayInt2 has two elements"

' A cache read (the private group becomes active for it).
Set r = companion.Read(server, "Registers.Int4", OPC_DS_CACHE)
Check r.HResult = 0 And r.Values = 4711, "a cache read (" & Hex(r.HResult) & ", " & r.Values & ")"
Check OPC_QUALITY_GOOD = (r.Qualities And OPC_QUALITY_MASK), "a cache read has good quality (" & r.Qualities & ")"

' List: flat by default, branches when asked; the server object's own
' for-each still lists its groups afterwards.
names = companion.List(server, "Plant.Line1.*")
Check UBound(names) = 3, "four items below Plant.Line1 (" & UBound(names) + 1 & ")"
If UBound(names) >= 0 Then Check names(0) = "Plant.Line1.Temperature", "fully qualified IDs (" & names(0) & ")"
names = companion.List(server, "", False)
n = 0
For i = 0 To UBound(names)
    If names(i) = "Signals" Or names(i) = "Registers" Then n = n + 1
Next
Check n = 2, "branches at the root include Signals and Registers"
n = 0
For Each g In server
    n = n + 1
    Check companion.Interface(g, "IOPCGroupStateMgtDisp").Name = PRIVATE_GROUP, "for-each over the server lists its groups"
Next
Check n = 1, "one group after List (" & n & ")"

' Errors of the companion itself come with descriptions.
On Error Resume Next
Set r = companion.Read(Nothing, "Registers.Int4")
Check Err.Number = E_INVALIDARG And Len(Err.Description) > 0, "Read without a server: E_INVALIDARG with a description (" & Err.Description & ")"
Err.Clear
Set w = companion.Write(server, Array("Registers.Int4", "Registers.Real8"), Array(1))
Check Err.Number = E_INVALIDARG And InStr(Err.Description, "values") > 0, "Write with too few values (" & Err.Description & ")"
Err.Clear
Set r = companion.Read(server, "Registers.Int4", 7)
Check Err.Number = E_INVALIDARG And Len(Err.Description) > 0, "Read from source 7 (" & Err.Description & ")"
Err.Clear
On Error GoTo 0

' A server object released while its private group exists: the group goes
' with it (the server's own count of live groups), and a later server object
' gets a private group of its own.
Dim other, before, during, after
Set other = CreateObject("OPC.Corvalinte")
Set g = Nothing
before = companion.Read(other, "Server.Groups").Values
Check companion.Read(server, "Server.Groups").Values = before, "both private groups exist"
Set server = Nothing
after = companion.Read(other, "Server.Groups").Values
Check after = before - 1, "the released server object's private group is gone (" & before & " -> " & after & ")"
Set server = CreateObject("OPC.Corvalinte")
Set r = companion.Read(server, "Registers.Int4")
Check r.HResult = 0 And r.Values = 4711, "a new server object reads through a new private group"
Check companion.Read(other, "Server.Groups").Values = before, "one private group per server object again"

' The script removes the private group itself: the next Read makes another.
Set g = server.GetGroupByName(PRIVATE_GROUP)
server.RemoveGroup companion.Interface(g, "IOPCGroupStateMgtDisp").ServerHandle, False
Set g = Nothing
Set r = companion.Read(server, "Registers.Int4")
Check r.HResult = 0 And r.Values = 4711, "after RemoveGroup of the private group, Read makes a new one"

If failures > 0 Then
    WScript.Echo failures & " check(s) failed"
    WScript.Quit 1
End If
WScript.Echo "with-constants-item-ids.vbs: all checks passed"
