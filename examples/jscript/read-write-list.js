// TALVORN from JScript in one line per task: read, write and list items by
// their IDs, without groups or handles.
//     talvorn-script.exe --include TalvornConstants.js read-write-list.js      (Windows)
//     ./run wine build/bin/talvorn-script.exe --include scripting/TalvornConstants.js examples/jscript/read-write-list.js
function list(a) { return new VBArray(a).toArray(); }

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

// One ID: plain values.
var r = companion.Read(server, "Signals.Ramp1");
WScript.Echo("Signals.Ramp1 = " + r.Values + " (quality " + r.Qualities + ")");

// Several IDs: arrays, and an error with its description per item.
var ids = ["Plant.Line1.Temperature", "Plant.Line1.Setpoint", "No.Such.Item"];
r = companion.Read(server, ids);
var values = list(r.Values), errors = list(r.Errors), texts = list(r.Descriptions);
for (var i = 0; i < ids.length; i++)
    WScript.Echo(ids[i] + (errors[i] == 0 ? " = " + values[i] : ": " + texts[i]));

// Write numbers, strings and arrays; a refused item is in Errors and makes
// HResult S_FALSE (1).
var w = companion.Write(server, ["Registers.Int4", "Registers.ArrayReal8", "Access.ReadOnly"], [4711, [1.5, 2.5], 1]);
WScript.Echo("Write: HResult " + w.HResult + "; Access.ReadOnly: " + list(w.Descriptions)[2]);
WScript.Echo("Registers.ArrayReal8 now reads " + list(companion.Read(server, "Registers.ArrayReal8").Values));

// List: every item ID matching a filter, flat; or the branches at the top.
var names = list(companion.List(server, "Plant.Line1.*"));
WScript.Echo(names.join(", "));
WScript.Echo("branches: " + list(companion.List(server, "", false)).join(", "));

WScript.Quit(companion.Read(server, "Registers.Int4").Values == 4711 && names.length == 4 ? 0 : 1);
