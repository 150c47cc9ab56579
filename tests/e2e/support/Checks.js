// Loaded by the host before every JScript suite of this folder: the one
// check the suites count and report failures with. A suite ends with
// "if (failures > 0) WScript.Quit(1);".
var failures = 0, checks = 0;
function check(ok, what) {
    checks++;
    if (!ok) { failures++; WScript.Echo("FAIL: " + what); }
}
