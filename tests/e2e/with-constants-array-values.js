// End-to-end: JScript arrays given as item values. A JScript array reaches
// the companion as an object, not as a SAFEARRAY; every member that takes
// values turns it into a typed array the server can take (element type
// from the item's requested array type, else from the values). Any failed
// check makes the script exit 1.
var VT_I2 = 2, VT_ARRAY = 0x2000;
function list(a) { return new VBArray(a).toArray(); }
function same(a, b) {
    if (a.length != b.length) return false;
    for (var i = 0; i < a.length; i++) if (a[i] != b[i]) return false;
    return true;
}

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");
var added = companion.AddGroup(server, "ArrayValues", true, 100, 1);
var group = added.Group;
var ids = ["Registers.ArrayReal8", "Registers.ArrayInt2", "Registers.ArrayUInt1", "Registers.Real8"];
var res = companion.AddItems(group, ids, [true, true, true, true], [1, 2, 3, 4]);
check(res.HResult == 0, "items added (" + res.HResult + ")");
var h = list(res.ServerHandles);

function readBack(handle) {
    var r = companion.SyncRead(group, OPC_DS_DEVICE, [handle]);
    return list(companion.ToArray(list(r.Values)[0]));
}

// SyncWrite: one array value, then arrays of other lengths and element types.
res = companion.SyncWrite(group, [h[0]], [[1.5, 2.5, 3.5]]);
check(res.HResult == 0 && list(res.Errors)[0] == 0, "SyncWrite of [1.5, 2.5, 3.5] accepted (" + res.HResult + ", " + list(res.Errors)[0] + ")");
check(same(readBack(h[0]), [1.5, 2.5, 3.5]), "ArrayReal8 reads back [1.5, 2.5, 3.5]: " + readBack(h[0]));
res = companion.SyncWrite(group, [h[1], h[2], h[3]], [[1, -2, 3, 4, 5], [255, 0, 7], 2.25]);
check(res.HResult == 0, "SyncWrite of two arrays and a scalar accepted (" + res.HResult + ")");
check(same(readBack(h[1]), [1, -2, 3, 4, 5]), "ArrayInt2 reads back five values: " + readBack(h[1]));
check(same(readBack(h[2]), [255, 0, 7]), "ArrayUInt1 reads back [255, 0, 7]: " + readBack(h[2]));
check(list(companion.SyncRead(group, OPC_DS_DEVICE, [h[3]]).Values)[0] == 2.25, "the scalar beside them is written");

// The item's requested array type decides the element type: 2.6 becomes a
// 16-bit integer before it leaves the client.
var setTypes = companion.SetDatatypes(group, [h[1]], [VT_ARRAY | VT_I2]);
check(setTypes.HResult == 0, "ArrayInt2 requested as VT_ARRAY|VT_I2");
res = companion.SyncWrite(group, [h[1]], [[2.6, 7]]);
check(res.HResult == 0, "SyncWrite by the requested type accepted (" + res.HResult + ")");
check(same(readBack(h[1]), [3, 7]), "ArrayInt2 reads back [3, 7]: " + readBack(h[1]));

// AsyncWrite takes array values the same way.
var watcher = { done: false, error: -1,
    OnAsyncWriteComplete: function (g, count, handles, errors) { this.error = list(companion.ToArray(errors))[0]; this.done = true; } };
var async = companion.Interface(group, "IOPCAsyncIODisp");
var cookie = async.RegisterCallback(TALVORN_CALLBACK_WRITECOMPLETE, watcher);
res = companion.AsyncWrite(group, [h[0]], [[9.5, 8.5]]);
check(res.HResult == 0, "AsyncWrite of [9.5, 8.5] accepted (" + res.HResult + ")");
for (var waited = 0; !watcher.done && waited < 5000; waited += 50) WScript.Sleep(50);
check(watcher.done && watcher.error == 0, "AsyncWrite completed without error (" + watcher.error + ")");
check(same(readBack(h[0]), [9.5, 8.5]), "ArrayReal8 reads back [9.5, 8.5]: " + readBack(h[0]));
async.UnregisterCallback(cookie);

// ToArray takes a JScript array too, and its result is a value an item's own
// Write takes.
var converted = companion.ToArray([1.5, 2.5]);
check(same(list(converted), [1.5, 2.5]), "ToArray([1.5, 2.5]) is [1.5, 2.5]");
var item = group.Item(h[0]);
item.Write(converted);
check(same(readBack(h[0]), [1.5, 2.5]), "item Write of ToArray([1.5, 2.5]) reads back: " + readBack(h[0]));

server.RemoveGroup(added.ServerHandle, false);
if (failures > 0) { WScript.Echo(failures + " check(s) failed"); WScript.Quit(1); }
WScript.Echo("with-constants-array-values.js: all checks passed");
