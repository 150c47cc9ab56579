// End-to-end: the companion's Read, Write and List, which take item IDs
// instead of groups and handles, from JScript against the simulation
// server. Any failed check makes the script exit 1.
var S_FALSE = 1, E_INVALIDARG = 0x80070057 | 0;
function list(a) { return new VBArray(a).toArray(); }

var server = new ActiveXObject("OPC.Corvalinte");
var companion = new ActiveXObject("TALVORN.ScriptCompanion");

// One string in: plain values out.
var r = companion.Read(server, "Access.ReadOnly");
check(r.HResult == 0 && r.Values == 1234 && r.Errors == 0, "Access.ReadOnly reads 1234 (" + r.Values + ")");
check((r.Qualities & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD, "with good quality");

// Arrays in and out, refused items with descriptions.
r = companion.Read(server, ["Registers.Int4", "No.Such.Item", "Access.WriteOnly"]);
var e = list(r.Errors), d = list(r.Descriptions);
check(r.HResult == S_FALSE, "refused items make HResult S_FALSE (" + r.HResult + ")");
check(e[0] == 0 && d[0] == "", "Registers.Int4 read");
check(e[1] == OPC_E_UNKNOWNITEMID && d[1].length > 0, "unknown ID: OPC_E_UNKNOWNITEMID with a description");
check(e[2] == OPC_E_BADRIGHTS && d[2].length > 0, "write-only item: OPC_E_BADRIGHTS with a description");

// Write strings, numbers and JScript arrays.
var w = companion.Write(server, ["Registers.String", "Registers.Real8", "Registers.ArrayReal8", "Access.ReadOnly"],
                        ["text from JScript", 0.25, [1.5, 2.5, 3.5], 1]);
e = list(w.Errors);
check(w.HResult == S_FALSE, "a refused write makes HResult S_FALSE (" + w.HResult + ")");
check(e[0] == 0 && e[1] == 0 && e[2] == 0, "string, number and array written (" + e + ")");
check(e[3] == OPC_E_BADRIGHTS && list(w.Descriptions)[3].length > 0, "the read-only item is refused with a description");
r = companion.Read(server, ["Registers.String", "Registers.Real8", "Registers.ArrayReal8"]);
var v = list(r.Values);
check(v[0] == "text from JScript" && v[1] == 0.25, "string and number read back (" + v[0] + ", " + v[1] + ")");
check(list(v[2]).join(",") == "1.5,2.5,3.5", "the array reads back as an array VBArray takes");
w = companion.Write(server, "Registers.ArrayInt2", [4, 5, 6]);
check(w.HResult == 0 && w.Errors == 0, "one ID with a JScript array value (" + w.HResult + ")");
check(list(companion.Read(server, "Registers.ArrayInt2").Values).join(",") == "4,5,6",
      "ArrayInt2 reads back 4,5,6");
w = companion.Write(server, "Access.WriteOnly", 3);
check(w.HResult == 0 && w.Errors == 0, "the write-only item is written");

// List.
var ids = list(companion.List(server, "Registers.Array*"));
check(ids.length == 3, "three array registers listed (" + ids + ")");
var branches = list(companion.List(server, "Pl*", false));
check(branches.length == 1 && branches[0] == "Plant", "branches matching Pl* at the root (" + branches + ")");

// The companion's own errors come with descriptions.
try { companion.Write(server, ["Registers.Int4"], [1, 2]); check(false, "Write with too many values raised nothing"); }
catch (x) { check((x.number | 0) == E_INVALIDARG && x.description.length > 0, "Write with too many values: " + x.description); }
try { companion.List({}); check(false, "List without a server raised nothing"); }
catch (x) { check((x.number | 0) == E_INVALIDARG && x.description.length > 0, "List without a server: " + x.description); }

if (failures > 0) { WScript.Echo(failures + " check(s) failed"); WScript.Quit(1); }
WScript.Echo("with-constants-item-ids.js: all checks passed");
