' End-to-end suite in VBScript: a real script engine drives TALVORN against
' the simulation OPC server through real activation and real cross-process
' marshalling. Every member of the nine interfaces is called at least once,
' directly or through the script companion; the members reached are listed
' at the end. Any failed check makes the script exit 1.
Option Explicit

Const S_FALSE = 1
Const E_NOTIMPL = &H80004001
Const VBS_NOTIMPL = 445          ' how VBScript reports E_NOTIMPL from an object
Const E_FAIL = &H80004005
Const E_INVALIDARG = &H80070057
Const OPC_E_INVALIDHANDLE = &HC0040001
Const OPC_E_BADRIGHTS = &HC0040006
Const OPC_E_UNKNOWNITEMID = &HC0040007
Const OPC_BRANCH = 1, OPC_LEAF = 2, OPC_FLAT = 3
Const OPC_BROWSE_UP = 1, OPC_BROWSE_DOWN = 2
Const OPC_DS_CACHE = 1, OPC_DS_DEVICE = 2

Dim covered
Set covered = CreateObject("Scripting.Dictionary")

Sub Cover(names)
    Dim n
    For Each n In Split(names, " ")
        covered(n) = True
    Next
End Sub

' Waits, dispatching messages, until cond() is true or ms have passed.
Function WaitFor(obj, ms)
    Dim waited
    waited = 0
    Do While Not obj.Done And waited < ms
        WScript.Sleep 50
        waited = waited + 50
    Loop
    WaitFor = obj.Done
End Function

Dim server, companion
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")

' ---------------------------------------------------------------- server
Dim v, e, res
Check Len(server.VendorInfo) > 0, "VendorInfo is not empty"
Check server.MajorVersion >= 0 And server.MinorVersion >= 0 And server.BuildNumber >= 0, "version numbers"
Check server.StartTime <= server.CurrentTime, "StartTime before CurrentTime"
v = server.LastUpdateTime
Check VarType(v) = vbDate, "LastUpdateTime is a date"
Check Len(server.GetErrorString(OPC_E_UNKNOWNITEMID, 0)) > 0, "GetErrorString has a text for OPC_E_UNKNOWNITEMID"
Cover "IOPCServerDisp.VendorInfo IOPCServerDisp.MajorVersion IOPCServerDisp.MinorVersion IOPCServerDisp.BuildNumber"
Cover "IOPCServerDisp.StartTime IOPCServerDisp.CurrentTime IOPCServerDisp.LastUpdateTime IOPCServerDisp.GetErrorString"

On Error Resume Next
server.Reserved1 0
e = Err.Number : Err.Clear
server.Reserved2 0
Check Err.Number = E_FAIL, "Reserved2 on a connected server gives E_FAIL (" & Hex(Err.Number) & ")"
Err.Clear
server.Reserved3 0, 0
Check Err.Number = 0, "Reserved3 succeeds"
Err.Clear
On Error GoTo 0
Check e = VBS_NOTIMPL, "Reserved1 gives E_NOTIMPL (" & Hex(e) & ")"
Cover "IOPCServerDisp.Reserved1 IOPCServerDisp.Reserved2 IOPCServerDisp.Reserved3"

' The public-groups part answers name lookups with IOPCServerDisp's type
' information, so a script reaches its members through the companion, which
' finds them in the interface's own type information.
Set res = companion.InvokeMember(server, "IOPCServerPublicGroupsDisp", "GetPublicGroupByName", 0, 0)
Check res.HResult = E_NOTIMPL, "GetPublicGroupByName gives E_NOTIMPL (" & Hex(res.HResult) & ")"
Set res = companion.InvokeMember(server, "IOPCServerPublicGroupsDisp", "RemovePublicGroup", 0, 0)
Check res.HResult = E_NOTIMPL, "RemovePublicGroup gives E_NOTIMPL (" & Hex(res.HResult) & ")"
Cover "IOPCServerPublicGroupsDisp.GetPublicGroupByName IOPCServerPublicGroupsDisp.RemovePublicGroup"

' ---------------------------------------------------------------- groups
Dim added1, added2, g1, g2, g
Set added1 = companion.AddGroup(server, "Suite1", True, 100, 11)
Set added2 = companion.AddGroup(server, "Suite2", False, 500, 22, 2.5)
Check added1.HResult >= 0 And Not added1.Group Is Nothing, "AddGroup Suite1"
Check added2.HResult >= 0 And Not added2.Group Is Nothing, "AddGroup Suite2"
Set g1 = added1.Group
Set g2 = added2.Group
Check server.Count = 2, "server Count is 2 (" & server.Count & ")"
Check server.GetGroupByName("Suite2").Count = 0, "GetGroupByName finds Suite2"
Check server.GetGroupByName("NoSuchGroup") Is Nothing, "GetGroupByName of an unknown name is Nothing"
Dim byHandle
Set byHandle = server.GetGroupByHandle(added1.ServerHandle)
Check companion.Interface(byHandle, "IOPCGroupStateMgtDisp").Name = "Suite1", "GetGroupByHandle finds Suite1"
Dim groupNames
groupNames = ""
For Each g In server
    groupNames = groupNames & companion.Interface(g, "IOPCGroupStateMgtDisp").Name & ";"
Next
Check groupNames = "Suite1;Suite2;", "for each over the server's groups: " & groupNames
Cover "IOPCServerDisp.AddGroup IOPCServerDisp.Count IOPCServerDisp.GetGroupByName IOPCServerDisp.GetGroupByHandle IOPCServerDisp._NewEnum"

Dim st
Set st = companion.Interface(g1, "IOPCGroupStateMgtDisp")
Check st.Name = "Suite1", "group Name"
Check st.Active = True, "group Active"
Check st.ClientHandle = 11, "group ClientHandle"
st.ClientHandle = 12
Check st.ClientHandle = 12, "group ClientHandle put"
Check st.ServerHandle = added1.ServerHandle, "group ServerHandle"
Check st.UpdateRate = added1.RevisedUpdateRate, "group UpdateRate"
st.UpdateRate = 200
Check st.UpdateRate >= 200, "group UpdateRate put (" & st.UpdateRate & ")"
Check st.TimeBias = 0, "group TimeBias"
st.PercentDeadband = 5.5
Check st.PercentDeadband = 5.5, "group PercentDeadband put"
v = st.LCID
st.Name = "Suite1b"
Check st.Name = "Suite1b", "group Name put"
st.Active = False
Check st.Active = False, "group Active put"
st.Active = True
On Error Resume Next
st.TimeBias = 60
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") TimeBias put gives E_NOTIMPL"
Err.Clear
st.LCID = 1033
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") LCID put gives E_NOTIMPL"
Err.Clear
On Error GoTo 0
Cover "IOPCGroupStateMgtDisp.Name IOPCGroupStateMgtDisp.Active IOPCGroupStateMgtDisp.ClientHandle IOPCGroupStateMgtDisp.ServerHandle"
Cover "IOPCGroupStateMgtDisp.UpdateRate IOPCGroupStateMgtDisp.TimeBias IOPCGroupStateMgtDisp.PercentDeadband IOPCGroupStateMgtDisp.LCID"

Set res = companion.InvokeMember(g1, "IOPCPublicGroupStateMgtDisp", "GetState", 0)
Check res.HResult = E_NOTIMPL, "public GetState gives E_NOTIMPL (" & Hex(res.HResult) & ")"
Set res = companion.InvokeMember(g1, "IOPCPublicGroupStateMgtDisp", "MoveToPublic")
Check res.HResult = E_NOTIMPL, "MoveToPublic gives E_NOTIMPL (" & Hex(res.HResult) & ")"
Cover "IOPCPublicGroupStateMgtDisp.GetState IOPCPublicGroupStateMgtDisp.MoveToPublic"

' ---------------------------------------------------------------- items
Dim ids, handles, errs, items
ids = Array("Signals.Ramp1", "Registers.Int4", "Access.ReadOnly", "NoSuch.Item", "Registers.String")
Set res = companion.AddItems(g1, ids, Array(True, True, True, True, False), Array(100, 101, 102, 103, 104))
Check res.HResult = S_FALSE, "AddItems with an unknown item gives S_FALSE (" & res.HResult & ")"
handles = res.ServerHandles
errs = res.Errors
items = res.Items
Check errs(0) = 0 And errs(1) = 0 And errs(2) = 0 And errs(4) = 0, "AddItems accepted the known items"
Check errs(3) = OPC_E_UNKNOWNITEMID, "AddItems reports OPC_E_UNKNOWNITEMID (" & Hex(errs(3)) & ")"
Check items(3) Is Nothing, "no item object for the rejected item"
Check g1.Count = 4, "group Count is 4 (" & g1.Count & ")"
Cover "IOPCItemMgtDisp.AddItems IOPCItemMgtDisp.Count"

Dim ramp, reg, ro, txt
Set ramp = g1.Item(handles(0))
Set reg = g1.Item(handles(1))
Set ro = items(2)
Set txt = items(4)
Check ramp.ItemID = "Signals.Ramp1", "Item finds the ramp by server handle"
Check ramp.AccessPath = "", "AccessPath empty"
Check ramp.ServerHandle = handles(0), "item ServerHandle"
Check ramp.ClientHandle = 100, "item ClientHandle"
ramp.ClientHandle = 200
Check ramp.ClientHandle = 200, "item ClientHandle put"
Check ramp.Active = True, "item Active"
Check txt.Active = False, "inactive item stays inactive"
txt.Active = True
Check txt.Active = True, "item Active put"
Check 3 = (reg.AccessRights And 3), "register is readable and writable"
Check 0 = (ro.AccessRights And 2), "read-only item is not writable"
Check ramp.RequestedDataType = 0, "RequestedDataType empty"
ramp.RequestedDataType = 5
Check ramp.RequestedDataType = 5, "RequestedDataType put"
v = ramp.Value
v = ramp.Quality
v = ramp.TimeStamp
v = ramp.ReadError
v = ramp.WriteError
Cover "IOPCItemMgtDisp.Item IOPCItemDisp.ItemID IOPCItemDisp.AccessPath IOPCItemDisp.ServerHandle IOPCItemDisp.ClientHandle"
Cover "IOPCItemDisp.Active IOPCItemDisp.AccessRights IOPCItemDisp.RequestedDataType IOPCItemDisp.Value IOPCItemDisp.Quality"
Cover "IOPCItemDisp.TimeStamp IOPCItemDisp.ReadError IOPCItemDisp.WriteError"

On Error Resume Next
ramp.Reserved1 0
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") item Reserved1"
Err.Clear
ramp.Reserved2 0
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") item Reserved2"
Err.Clear
ramp.Reserved3 0
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") item Reserved3"
Err.Clear
ramp.Value = 1
Check Err.Number = VBS_NOTIMPL, "(" & Hex(Err.Number) & ") item Value put"
Err.Clear
On Error GoTo 0
Cover "IOPCItemDisp.Reserved1 IOPCItemDisp.Reserved2 IOPCItemDisp.Reserved3"

Dim rv, rq, rt
reg.Write 4711
Check reg.WriteError = 0, "item Write succeeded (" & Hex(reg.WriteError) & ")"
reg.Read OPC_DS_DEVICE, rv, rq, rt
Check rv = 4711, "item Read from device gives the written value (" & rv & ")"
Check &HC0 = (rq And &HC0), "good quality"
Check VarType(rt) = vbDate, "TimeStamp is a date"
Check reg.Value = 4711, "cached Value after the device read"
reg.Read OPC_DS_CACHE, rv
Check rv = 4711, "item Read from cache"
Cover "IOPCItemDisp.Read IOPCItemDisp.Write"

Dim cnt, it
cnt = 0
For Each it In g1
    cnt = cnt + 1
Next
Check cnt = 4, "for each over the group's items (" & cnt & ")"
Cover "IOPCItemMgtDisp._NewEnum"

Set res = companion.ValidateItems(g1, Array("Signals.Sine1", "Bad..Name..", "NoSuch.Thing"))
errs = res.Errors
Check res.HResult = S_FALSE And errs(0) = 0 And errs(2) = OPC_E_UNKNOWNITEMID, "ValidateItems"
Set res = companion.SetActiveState(g1, Array(handles(0), 999999), False)
errs = res.Errors
Check res.HResult = S_FALSE And errs(0) = 0 And errs(1) <> 0, "SetActiveState with one unknown handle"
Check ramp.Active = False, "SetActiveState changed the item"
Set res = companion.SetClientHandles(g1, Array(handles(0)), Array(300))
Check res.HResult = 0 And ramp.ClientHandle = 300, "SetClientHandles"
Set res = companion.SetDatatypes(g1, Array(handles(0), handles(1)), Array(2, 5))
Check res.HResult = 0 And ramp.RequestedDataType = 2 And reg.RequestedDataType = 5, "SetDatatypes"
Cover "IOPCItemMgtDisp.ValidateItems IOPCItemMgtDisp.SetActiveState IOPCItemMgtDisp.SetClientHandles IOPCItemMgtDisp.SetDatatypes"

' ---------------------------------------------------------------- synchronous I/O
Dim sync, values, quals, stamps
Set res = companion.SyncWrite(g1, Array(handles(1), handles(2)), Array(99, 1))
errs = res.Errors
Check res.HResult = S_FALSE And errs(0) = 0 And errs(1) = OPC_E_BADRIGHTS, "SyncWrite to a read-only item (" & Hex(errs(1)) & ")"
Set res = companion.SyncRead(g1, OPC_DS_DEVICE, Array(handles(1), handles(2)))
values = res.Values
quals = res.Qualities
stamps = res.TimeStamps
Check res.HResult = 0 And values(0) = 99 And values(1) = 1234, "SyncRead from device"
Check VarType(stamps(0)) = vbDate, "SyncRead timestamps are dates"
Set res = companion.SyncRead(g1, OPC_DS_CACHE, Array(handles(1)))
values = res.Values
Check values(0) = 99, "SyncRead from cache"
Cover "IOPCSyncIODisp.Read IOPCSyncIODisp.Write"

' ---------------------------------------------------------------- asynchronous I/O and callbacks
Class Recorder
    Public DataChanges
    Public WriteCompletes
    Public LastGroup
    Public LastCount
    Public LastHandles
    Public LastValues
    Public LastErrors
    Public Expect
    Public Sub Init()
        DataChanges = 0 : WriteCompletes = 0 : Expect = ""
    End Sub
    Public Property Get Done()
        If Expect = "data" Then Done = DataChanges > 0 Else Done = WriteCompletes > 0
    End Property
    Public Sub OnDataChange(groupHandle, count, clientHandles, itemValues, qualities, noticeTime, timeStamps)
        DataChanges = DataChanges + 1
        LastGroup = groupHandle
        LastCount = count
        LastHandles = companion.ToArray(clientHandles)
        LastValues = itemValues
    End Sub
    Public Sub OnAsyncWriteComplete(groupHandle, count, clientHandles, writeErrors)
        WriteCompletes = WriteCompletes + 1
        LastGroup = groupHandle
        LastCount = count
        LastHandles = companion.ToArray(clientHandles)
        LastErrors = companion.ToArray(writeErrors)
    End Sub
End Class

Dim async, dataRec, writeRec, cookie1, cookie2, tid
Set async = companion.Interface(g2, "IOPCAsyncIODisp")
Set res = companion.AddItems(g2, Array("Registers.Int2", "Registers.Real8"), Array(True, True), Array(7, 8))
Dim h2
h2 = res.ServerHandles
Set dataRec = New Recorder : dataRec.Init : dataRec.Expect = "data"
Set writeRec = New Recorder : writeRec.Init : writeRec.Expect = "write"
cookie1 = async.RegisterCallback(0, dataRec)
cookie2 = async.RegisterCallback(3, writeRec)
Check cookie1 = 1 And cookie2 = 2, "RegisterCallback cookies 1 and 2"

Set res = companion.AsyncWrite(g2, Array(h2(0), h2(1)), Array(12, 3.25))
Check res.HResult = 0, "AsyncWrite accepted (" & Hex(res.HResult) & ")"
Check WaitFor(writeRec, 5000), "OnAsyncWriteComplete arrived"
Check writeRec.LastGroup = 22 And writeRec.LastCount = 2, "write completion group handle and count"
Check writeRec.LastHandles(0) = 7 And writeRec.LastHandles(1) = 8, "write completion client handles"
Check writeRec.LastErrors(0) = 0 And writeRec.LastErrors(1) = 0, "write completion results"
Check dataRec.DataChanges = 0, "a write completion reaches no data-change callback"

Set res = companion.AsyncRead(g2, OPC_DS_DEVICE, Array(h2(0), h2(1)))
Check res.HResult = 0 And res.TransactionID <> 0, "AsyncRead accepted"
Check WaitFor(dataRec, 5000), "OnDataChange for the read completion arrived"
Check dataRec.LastGroup = 22 And dataRec.LastCount = 2, "read completion group handle and count"
Check dataRec.LastHandles(0) = 7 And dataRec.LastValues(0) = 12 And dataRec.LastValues(1) = 3.25, "read completion values"
Check writeRec.WriteCompletes = 1, "a read completion reaches no write-complete callback"

dataRec.Init : dataRec.Expect = "data"
companion.Interface(g2, "IOPCGroupStateMgtDisp").Active = True   ' a refresh needs an active group
Set res = companion.Refresh(g2, OPC_DS_CACHE)
tid = res.TransactionID
Check res.HResult = 0, "Refresh accepted (" & Hex(res.HResult) & ")"
Check WaitFor(dataRec, 5000), "OnDataChange for the refresh arrived"
On Error Resume Next
async.Cancel tid
Check Err.Number = E_FAIL, "Cancel of a completed transaction gives E_FAIL"
Err.Clear
On Error GoTo 0
Set res = companion.AsyncRead(g2, OPC_DS_CACHE, Array(h2(0)))
async.Cancel res.TransactionID
async.UnregisterCallback cookie1
On Error Resume Next
async.UnregisterCallback cookie1
Check Err.Number = E_FAIL, "second UnregisterCallback gives E_FAIL"
Err.Clear
On Error GoTo 0
async.UnregisterCallback cookie2
Cover "IOPCAsyncIODisp.RegisterCallback IOPCAsyncIODisp.UnregisterCallback IOPCAsyncIODisp.Read IOPCAsyncIODisp.Write"
Cover "IOPCAsyncIODisp.Cancel IOPCAsyncIODisp.Refresh"

' Subscription updates of an active group.
Dim subRec, added3, g3
Set added3 = companion.AddGroup(server, "Suite3", True, 100, 33)
Set g3 = added3.Group
Set subRec = New Recorder : subRec.Init : subRec.Expect = "data"
Dim async3
Set async3 = companion.Interface(g3, "IOPCAsyncIODisp")
async3.RegisterCallback 0, subRec
Set res = companion.AddItems(g3, Array("Signals.Counter3"), Array(True), Array(5))
Check WaitFor(subRec, 5000), "subscription update arrived"
Check subRec.LastGroup = 33 And subRec.LastHandles(0) = 5, "subscription update group and client handle"

' ---------------------------------------------------------------- clone, removal, detached objects
Dim clone, cst
Set clone = st.CloneGroup("Suite1Clone")
Set cst = companion.Interface(clone, "IOPCGroupStateMgtDisp")
Check cst.Name = "Suite1Clone" And cst.Active = False, "CloneGroup gives an inactive group with the new name"
Check clone.Count = g1.Count, "the clone has the source's items"
Check server.Count = 4, "the clone is listed by the server (" & server.Count & ")"
Cover "IOPCGroupStateMgtDisp.CloneGroup"

Set res = companion.RemoveItems(g1, Array(handles(1), 424242), 0)
errs = res.Errors
Check res.HResult = S_FALSE And errs(0) = 0 And errs(1) <> 0, "RemoveItems with one unknown handle"
Check reg.ItemID = "Registers.Int4", "a removed item keeps answering from its cache"
On Error Resume Next
reg.Read OPC_DS_DEVICE, rv
Check Err.Number = E_FAIL, "a removed item's device Read gives E_FAIL"
Err.Clear
On Error GoTo 0
Cover "IOPCItemMgtDisp.RemoveItems"

server.RemoveGroup added2.ServerHandle, False
Check server.Count = 3, "RemoveGroup"
On Error Resume Next
v = g2.Count
Check Err.Number = E_FAIL, "a removed group's Count gives E_FAIL"
Err.Clear
On Error GoTo 0
Cover "IOPCServerDisp.RemoveGroup"

' ---------------------------------------------------------------- browsing
Dim browse, name, found
Set browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp")
Check browse.QueryOrganization = 1, "hierarchical address space"
browse.BrowseOPCItemIDs OPC_BRANCH, "", 0, 0
found = ""
For Each name In browse
    found = found & name & ";"
Next
Check InStr(found, "Signals;") > 0 And InStr(found, "Registers;") > 0, "root branches: " & found
browse.ChangeBrowsePosition OPC_BROWSE_DOWN, "Signals"
browse.BrowseOPCItemIDs OPC_LEAF, "Ramp*", 0, 0
found = ""
For Each name In browse
    found = found & name & ";"
Next
Check InStr(found, "Ramp1;") > 0 And InStr(found, "Sine1") = 0, "leaves with a filter: " & found
Check browse.GetItemID("Ramp1") = "Signals.Ramp1", "GetItemID"
browse.ChangeBrowsePosition OPC_BROWSE_UP, ""
browse.BrowseOPCItemIDs OPC_FLAT, "Plant.*.Temperature", 0, 0
cnt = 0
For Each name In server      ' while a browse result is held, the server's collection is that result
    cnt = cnt + 1
Next
Check cnt = 2, "flat browse through the server's own enumerator (" & cnt & ")"
browse.BrowseAccessPaths "Plant.Line1.Temperature"
found = ""
For Each name In browse
    found = found & name & ";"
Next
Check InStr(found, "Primary") > 0, "access paths: " & found
Cover "IOPCBrowseServerAddressSpaceDisp.QueryOrganization IOPCBrowseServerAddressSpaceDisp.BrowseOPCItemIDs"
Cover "IOPCBrowseServerAddressSpaceDisp._NewEnum IOPCBrowseServerAddressSpaceDisp.ChangeBrowsePosition"
Cover "IOPCBrowseServerAddressSpaceDisp.GetItemID IOPCBrowseServerAddressSpaceDisp.BrowseAccessPaths"

' ---------------------------------------------------------------- report
Dim all, missing, m
all = "IOPCServerDisp.Count IOPCServerDisp._NewEnum IOPCServerDisp.StartTime IOPCServerDisp.CurrentTime " & _
      "IOPCServerDisp.LastUpdateTime IOPCServerDisp.MajorVersion IOPCServerDisp.MinorVersion IOPCServerDisp.BuildNumber " & _
      "IOPCServerDisp.VendorInfo IOPCServerDisp.GetGroupByHandle IOPCServerDisp.AddGroup IOPCServerDisp.GetErrorString " & _
      "IOPCServerDisp.GetGroupByName IOPCServerDisp.RemoveGroup IOPCServerDisp.Reserved1 IOPCServerDisp.Reserved2 " & _
      "IOPCServerDisp.Reserved3 IOPCServerPublicGroupsDisp.GetPublicGroupByName IOPCServerPublicGroupsDisp.RemovePublicGroup " & _
      "IOPCBrowseServerAddressSpaceDisp._NewEnum IOPCBrowseServerAddressSpaceDisp.QueryOrganization " & _
      "IOPCBrowseServerAddressSpaceDisp.ChangeBrowsePosition IOPCBrowseServerAddressSpaceDisp.BrowseOPCItemIDs " & _
      "IOPCBrowseServerAddressSpaceDisp.GetItemID IOPCBrowseServerAddressSpaceDisp.BrowseAccessPaths " & _
      "IOPCItemMgtDisp.Count IOPCItemMgtDisp._NewEnum IOPCItemMgtDisp.Item IOPCItemMgtDisp.AddItems " & _
      "IOPCItemMgtDisp.ValidateItems IOPCItemMgtDisp.RemoveItems IOPCItemMgtDisp.SetActiveState " & _
      "IOPCItemMgtDisp.SetClientHandles IOPCItemMgtDisp.SetDatatypes IOPCGroupStateMgtDisp.Active " & _
      "IOPCGroupStateMgtDisp.ClientHandle IOPCGroupStateMgtDisp.ServerHandle IOPCGroupStateMgtDisp.Name " & _
      "IOPCGroupStateMgtDisp.UpdateRate IOPCGroupStateMgtDisp.TimeBias IOPCGroupStateMgtDisp.PercentDeadband " & _
      "IOPCGroupStateMgtDisp.LCID IOPCGroupStateMgtDisp.CloneGroup IOPCSyncIODisp.Read IOPCSyncIODisp.Write " & _
      "IOPCAsyncIODisp.RegisterCallback IOPCAsyncIODisp.UnregisterCallback IOPCAsyncIODisp.Read IOPCAsyncIODisp.Write " & _
      "IOPCAsyncIODisp.Cancel IOPCAsyncIODisp.Refresh IOPCPublicGroupStateMgtDisp.GetState " & _
      "IOPCPublicGroupStateMgtDisp.MoveToPublic IOPCItemDisp.AccessPath IOPCItemDisp.AccessRights IOPCItemDisp.Active " & _
      "IOPCItemDisp.Reserved1 IOPCItemDisp.ClientHandle IOPCItemDisp.ItemID IOPCItemDisp.ServerHandle " & _
      "IOPCItemDisp.RequestedDataType IOPCItemDisp.Value IOPCItemDisp.Quality IOPCItemDisp.TimeStamp " & _
      "IOPCItemDisp.ReadError IOPCItemDisp.WriteError IOPCItemDisp.Reserved2 IOPCItemDisp.Reserved3 " & _
      "IOPCItemDisp.Read IOPCItemDisp.Write"
missing = ""
For Each m In Split(all, " ")
    If Not covered.Exists(m) Then missing = missing & " " & m
Next
WScript.Echo "members covered: " & covered.Count & " of " & (UBound(Split(all, " ")) + 1)
Dim coveredList
coveredList = ""
For Each m In covered
    coveredList = coveredList & " " & m
Next
WScript.Echo "covered:" & coveredList
If missing <> "" Then
    failures = failures + 1
    WScript.Echo "FAIL: members not covered:" & missing
End If
WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
WScript.Quit 0
