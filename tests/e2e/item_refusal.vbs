' End-to-end suite in VBScript: an item's own Write and Read that the OPC
' server refuses for that item (a read-only item written, a write-only item
' read) raise a script error carrying the server's reason, leave it in
' WriteError / ReadError and do not touch the cached value. Any failed check
' makes the script exit 1.
Option Explicit

Const OPC_E_BADRIGHTS = &HC0040006
Const OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' An inactive group: no subscription update reaches the cache while the
' checks look at it.
Dim added, g, res, errs, items
Set added = companion.AddGroup(server, "Refusals", False, 100, 1)
Check added.HResult >= 0 And Not added.Group Is Nothing, "AddGroup (" & Hex(added.HResult) & ")"
Set g = added.Group
Set res = companion.AddItems(g, Array("Access.ReadOnly", "Access.WriteOnly"), Array(True, True), Array(1, 2))
errs = res.Errors
items = res.Items
Check res.HResult = 0 And errs(0) = 0 And errs(1) = 0, "AddItems (" & Hex(res.HResult) & ")"

Dim ro, wo, v, q, t, number
Set ro = items(0)
Set wo = items(1)

' ---------------------------------------------------------- read-only item
ro.Read OPC_DS_DEVICE, v, q, t
Check v = 1234, "read-only item reads its constant (" & v & ")"
Check ro.ReadError = 0, "ReadError after a good read (" & Hex(ro.ReadError) & ")"

On Error Resume Next
ro.Write 5
number = Err.Number
Err.Clear
On Error GoTo 0
Check number = OPC_E_BADRIGHTS, "Write to a read-only item raises OPC_E_BADRIGHTS (" & Hex(number) & ")"
Check ro.WriteError = OPC_E_BADRIGHTS, "WriteError holds the refusal (" & Hex(ro.WriteError) & ")"
Check ro.Value = 1234, "the refused write leaves the cached value (" & ro.Value & ")"
ro.Read OPC_DS_DEVICE, v
Check v = 1234, "the refused write did not reach the server (" & v & ")"

' --------------------------------------------------------- write-only item
wo.Write 77
Check wo.WriteError = 0, "Write to a write-only item succeeds (" & Hex(wo.WriteError) & ")"
Dim cachedBefore, qualityBefore, stampBefore
cachedBefore = VarType(wo.Value)
qualityBefore = wo.Quality
stampBefore = wo.TimeStamp

On Error Resume Next
v = "untouched"
wo.Read OPC_DS_DEVICE, v, q, t
number = Err.Number
Err.Clear
On Error GoTo 0
Check number = OPC_E_BADRIGHTS, "device Read of a write-only item raises OPC_E_BADRIGHTS (" & Hex(number) & ")"
Check wo.ReadError = OPC_E_BADRIGHTS, "ReadError holds the refusal (" & Hex(wo.ReadError) & ")"
Check v = "untouched", "the refused read hands out no value (" & v & ")"
Check VarType(wo.Value) = cachedBefore, "the refused read leaves the cached value (" & VarType(wo.Value) & ")"
Check wo.Quality = qualityBefore, "the refused read leaves the quality (" & wo.Quality & ")"
Check wo.TimeStamp = stampBefore, "the refused read leaves the timestamp"

' A cache read makes no OPC call and is not refused.
On Error Resume Next
wo.Read OPC_DS_CACHE, v
number = Err.Number
Err.Clear
On Error GoTo 0
Check number = 0, "cache Read of a write-only item raises nothing (" & Hex(number) & ")"

' The list members give the same refusals, element by element.
Set res = companion.SyncWrite(g, Array(ro.ServerHandle), Array(6))
errs = res.Errors
Check errs(0) = OPC_E_BADRIGHTS, "SyncWrite agrees (" & Hex(errs(0)) & ")"

server.RemoveGroup added.ServerHandle, True
WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
WScript.Quit 0
