' End-to-end: values a script passes in variables. VBScript hands a
' variable to a VARIANT parameter as a reference to it (VT_BYREF|VT_VARIANT);
' every member must read the value the variable holds, exactly as if the
' same value had been written in place. Any failed check makes the script
' exit 1.
Option Explicit

Const OPC_LEAF = 2, OPC_FLAT = 3
Const OPC_BROWSE_DOWN = 2, OPC_BROWSE_UP = 1

Function Names(browse)
    Dim name, s
    s = ""
    For Each name In browse
        s = s & name & ";"
    Next
    Names = s
End Function

Dim server, companion, browse
Set server = CreateObject("OPC.Corvalinte")
Set companion = CreateObject("TALVORN.ScriptCompanion")
Set browse = companion.Interface(server, "IOPCBrowseServerAddressSpaceDisp")

' ---------------------------------------------------------------- browse filter
Dim literal, fromVariable, filter, all
browse.BrowseOPCItemIDs OPC_FLAT, "", 8, 0
literal = Names(browse)
filter = 8
browse.BrowseOPCItemIDs OPC_FLAT, "", filter, 0
fromVariable = Names(browse)
Check InStr(literal, "Registers.String;") > 0, "a literal VT_BSTR filter finds the string items: " & literal
Check fromVariable = literal, "a filter in a variable finds what the literal finds: [" & fromVariable & "] vs [" & literal & "]"
Check InStr(fromVariable, "Signals.Ramp1;") = 0, "a filter in a variable leaves out the numeric items"

filter = 0
browse.BrowseOPCItemIDs OPC_FLAT, "", filter, 0
all = Names(browse)
Check InStr(all, "Signals.Ramp1;") > 0 And InStr(all, "Registers.String;") > 0, "a variable holding 0 filters nothing"

Dim leafFilter, leaves
browse.ChangeBrowsePosition OPC_BROWSE_DOWN, "Registers"
leafFilter = CInt(8)
browse.BrowseOPCItemIDs OPC_LEAF, "", leafFilter, 0
leaves = Names(browse)
Check leaves = "String;", "a VT_I2 variable as leaf filter: " & leaves
browse.ChangeBrowsePosition OPC_BROWSE_UP, ""

' ---------------------------------------------------------------- handles
Dim added, group, handle, found
Set added = companion.AddGroup(server, "ByRefGroup", True, 100, 5)
Set group = added.Group
handle = added.ServerHandle
Set found = server.GetGroupByHandle(handle)
Check companion.Interface(found, "IOPCGroupStateMgtDisp").Name = "ByRefGroup", "GetGroupByHandle with a variable"

Dim res, handles, item, h
Set res = companion.AddItems(group, Array("Registers.Int4"), Array(True), Array(7))
handles = res.ServerHandles
h = handles(0)
Set item = group.Item(h)
Check item.ItemID = "Registers.Int4", "Item with a handle in a variable"

Dim cloneName, clone
cloneName = "ByRefClone"
Set clone = companion.Interface(group, "IOPCGroupStateMgtDisp").CloneGroup(cloneName)
Check companion.Interface(clone, "IOPCGroupStateMgtDisp").Name = "ByRefClone", "CloneGroup with a name in a variable"

' ---------------------------------------------------------------- report
WScript.Echo checks & " checks, " & failures & " failed"
If failures > 0 Then WScript.Quit 1
