// TALVORN from JScript: read two signals, watch them change, write a register.
//
// Run it with our script host, whose WScript.Sleep dispatches window
// messages (that is how the data-change callbacks arrive), with the named
// constants (OPC_DS_DEVICE, OPC_QUALITY_GOOD, ...) of TalvornConstants.js
// loaded first:
//     talvorn-script.exe --include TalvornConstants.js example.js      (Windows)
//     ./run wine build/bin/talvorn-script.exe --include scripting/TalvornConstants.js examples/jscript/example.js
//
// A script can reach only an object's default interface, and its arrays are
// arrays of Variant. The script companion "TALVORN.ScriptCompanion" hands
// out a group's other interfaces by name, turns JScript arrays into the
// typed arrays the list methods take, and returns results as arrays that
// `new VBArray(x).toArray()` turns into JScript arrays.
function list(safeArray) { return new VBArray(safeArray).toArray(); }

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");
WScript.Echo("Connected to: " + server.VendorInfo);

// A group (active, 250 ms update rate, our handle 1) with two signals and a
// register. The client handles we choose are indexes into itemIDs.
var added = companion.AddGroup(server, "Example", true, 250, 1);
var group = added.Group;
var itemIDs = ["Signals.Ramp1", "Signals.Counter3", "Registers.Int4"];
var result = companion.AddItems(group, itemIDs, [true, true, true], [0, 1, 2]);
var handles = list(result.ServerHandles), errors = list(result.Errors);
for (var i = 0; i < itemIDs.length; i++)
    if (errors[i] != 0) WScript.Echo("Not added: " + itemIDs[i] + ": " + server.GetErrorString(errors[i], 0));

// Read the two signals once, straight from the device.
var values = list(companion.SyncRead(group, OPC_DS_DEVICE, [handles[0], handles[1]]).Values);
WScript.Echo(itemIDs[0] + " = " + values[0] + ", " + itemIDs[1] + " = " + values[1]);

// Data changes arrive at a callback object's OnDataChange: any object with
// that method. Its typed arrays go through ToArray first.
var watcher = {
    calls: 0,
    OnDataChange: function (groupHandle, count, clientHandles, values, qualities, noticeTime, timeStamps) {
        var h = list(companion.ToArray(clientHandles)), v = list(values);
        for (var k = 0; k < count; k++) WScript.Echo("  " + itemIDs[h[k]] + " = " + v[k]);
        this.calls++;
    }
};
var async = companion.Interface(group, "IOPCAsyncIODisp");
var cookie = async.RegisterCallback(TALVORN_CALLBACK_DATACHANGE, watcher);
WScript.Echo("Data changes for two seconds:");
WScript.Sleep(2000);

// Write the register and read it back from the device.
companion.SyncWrite(group, [handles[2]], [4711]);
values = list(companion.SyncRead(group, OPC_DS_DEVICE, [handles[2]]).Values);
WScript.Echo("Wrote 4711 to " + itemIDs[2] + ", read back " + values[0]);

// An error as JScript sees it: an unknown item is refused per item.
result = companion.AddItems(group, ["NoSuch.Item"], [true], [9]);
if (list(result.Errors)[0] == OPC_E_UNKNOWNITEMID) WScript.Echo("NoSuch.Item: " + server.GetErrorString(OPC_E_UNKNOWNITEMID, 0));

// A removed group's members fail; try/catch sees the HRESULT in e.number.
async.UnregisterCallback(cookie);
server.RemoveGroup(added.ServerHandle, false);
try { var n = group.Count; } catch (e) { WScript.Echo("After RemoveGroup, Count fails with 0x" + (e.number >>> 0).toString(16)); }

WScript.Echo(watcher.calls + " data-change callbacks received.");
WScript.Quit(watcher.calls > 0 && values[0] == 4711 ? 0 : 1);
