' End-to-end: a VBScript client that takes every number from the constants
' file generated from the type library (scripting/TalvornConstants.vbs,
' loaded by the host's --include, as every with-constants-* suite is) and
' uses them against the simulation server. Any failed check makes the
' script exit 1.
Option Explicit

Dim server, companion, browse, e, names, n
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' Browsing: organisation, direction, filter type, access-rights filter.
Set browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp")
Check browse.QueryOrganization = OPC_NS_HIERARCHIAL, "QueryOrganization is OPC_NS_HIERARCHIAL"
browse.ChangeBrowsePosition OPC_BROWSE_DOWN, "Access"
browse.BrowseOPCItemIDs OPC_LEAF, "", 0, OPC_WRITEABLE
names = ""
For Each e In browse
    names = names & e & " "
Next
Check names = "WriteOnly ", "OPC_LEAF with OPC_WRITEABLE under Access lists WriteOnly only (" & names & ")"
browse.ChangeBrowsePosition OPC_BROWSE_UP, ""
browse.BrowseOPCItemIDs OPC_FLAT, "Plant.Line1.*", 0, 0
n = 0
For Each e In browse
    n = n + 1
Next
Check n = 4, "OPC_FLAT lists the four Plant.Line1 items (" & n & ")"

' A group; access rights, qualities, data source.
Dim added, group, res, h, q, errs, rights
Set added = companion.AddGroup(server, "Constants", True, 100, 1)
Set group = added.Group
Set res = companion.AddItems(group, Array("Registers.Int4", "Access.ReadOnly", "Quality.Bad", "No.Such.Item"), _
                             Array(True, True, True, True), Array(1, 2, 3, 4))
h = res.ServerHandles
errs = res.Errors
rights = res.AccessRights
Check errs(3) = OPC_E_UNKNOWNITEMID, "unknown item gives OPC_E_UNKNOWNITEMID"
Check rights(0) = (OPC_READABLE Or OPC_WRITEABLE), "register is OPC_READABLE Or OPC_WRITEABLE"
Check rights(1) = OPC_READABLE, "read-only item is OPC_READABLE"
Set res = companion.SyncWrite(group, Array(h(1)), Array(1))
errs = res.Errors
Check errs(0) = OPC_E_BADRIGHTS, "writing the read-only item gives OPC_E_BADRIGHTS"
Set res = companion.SyncRead(group, OPC_DS_DEVICE, Array(h(0), h(2)))
q = res.Qualities
Check OPC_QUALITY_GOOD = (q(0) And OPC_QUALITY_MASK), "register reads OPC_QUALITY_GOOD (" & q(0) & ")"
Check OPC_QUALITY_BAD = (q(1) And OPC_QUALITY_MASK), "Quality.Bad reads OPC_QUALITY_BAD (" & q(1) & ")"
Check OPC_QUALITY_NOT_CONNECTED = (q(1) And OPC_STATUS_MASK), "Quality.Bad is OPC_QUALITY_NOT_CONNECTED"
Set res = companion.SyncRead(group, OPC_DS_CACHE, Array(h(0)))
Check res.HResult = 0, "OPC_DS_CACHE read"

' Callback kinds: a write-completion callback gets OnAsyncWriteComplete.
Class WriteWatcher
    Public Done
    Public Result
    Public Sub OnAsyncWriteComplete(groupHandle, count, clientHandles, writeErrors)
        Dim r
        r = companion.ToArray(writeErrors)
        Result = r(0)
        Done = True
    End Sub
    Public Sub OnDataChange(groupHandle, count, clientHandles, values, qualities, noticeTime, timeStamps)
        Failures = Failures + 1
    End Sub
End Class
Dim watcher, async, cookie, waited
Set watcher = New WriteWatcher
watcher.Done = False
Set async = companion.Interface(group, "IOPCAsyncIODisp")
cookie = async.RegisterCallback(TALVORN_CALLBACK_WRITECOMPLETE, watcher)
Set res = companion.AsyncWrite(group, Array(h(0)), Array(77))
waited = 0
Do While Not watcher.Done And waited < 5000
    WScript.Sleep 50
    waited = waited + 50
Loop
Check watcher.Done, "TALVORN_CALLBACK_WRITECOMPLETE callback got OnAsyncWriteComplete"
async.UnregisterCallback cookie
server.RemoveGroup added.ServerHandle, False

If failures > 0 Then
    WScript.Echo failures & " check(s) failed"
    WScript.Quit 1
End If
WScript.Echo "with-constants.vbs: all checks passed"
