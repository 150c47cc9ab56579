// talvorn-script.exe from the outside: each case writes a small script to a
// temporary directory, runs the host on it as a child process and compares
// exit code, standard output and standard error byte for byte (output is
// UTF-8 with CR LF line ends). "$FILE" in an expectation stands for the
// script's full path.
#include <gtest/gtest.h>

#include <windows.h>

#include "ChildProcess.h"

using namespace talvorn::testing;

namespace {

const wchar_t kProbeClsid[] = L"{5161CEA0-ABCF-47EC-9531-29B086FAA368}";
const wchar_t kProbeProgId[] = L"TALVORN.ScriptHostProbe";

// The search resumes behind the inserted value, so a value that contains the token itself is not
// expanded again and the loop ends. When the token does not occur, the text comes back unchanged.
std::string Replace(std::string text, const std::string& token, const std::string& value) {
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
    return text;
}

// Creates the key with any parents it lacks and stores one REG_SZ value; a null name sets the
// default value. Returns ERROR_SUCCESS or the code of the call that failed, which lets the caller
// stop at the first failure.
LONG SetRegString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key;
    LONG rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The registry counts the size of a string in bytes and with its NUL: Apartment has 9
    // characters, so (9 + 1) * 2 = 20 bytes are stored.
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}

// Runs the host on a script and keeps the script's path for the expectations. The parameterised
// fixtures below derive from it and are suites of their own, so the probe is registered before and
// removed after each of them. Writing to HKLM can fail; the outcome goes to s_registered, and
// tests that use the probe assert it, while the others run without.
class ScriptHost : public ::testing::Test {
protected:
    // The probe object under its own class identifier, which nothing else
    // uses (Wine's COM reads classes from HKLM only).
    static void SetUpTestSuite() {
        std::wstring cls = std::wstring(L"Software\\Classes\\CLSID\\") + kProbeClsid;
        std::wstring dll = BinDirectory() + L"scripthost_probe.dll";
        // The && chain stops at the first value that cannot be written. InprocServer32 tells COM
        // which DLL to load, and the CLSID key below the program identifier is what CreateObject
        // and ActiveXObject need to get from the name to the class.
        s_registered = SetRegString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", nullptr, dll) == ERROR_SUCCESS &&
                       SetRegString(HKEY_LOCAL_MACHINE, cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment") == ERROR_SUCCESS &&
                       SetRegString(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\Classes\\") + kProbeProgId + L"\\CLSID",
                                    nullptr, kProbeClsid) == ERROR_SUCCESS;
    }
    static void TearDownTestSuite() {
        // Deletes the keys with all that is below them, and also clears up after a registration
        // that got only part of the way.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\CLSID\\") + kProbeClsid).c_str());
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(L"Software\\Classes\\") + kProbeProgId).c_str());
    }

    std::wstring Host() const { return BinDirectory() + L"talvorn-script.exe"; }

    // Writes the script (UTF-8, or the given bytes) and runs the host on it.
    ChildResult RunScript(const std::wstring& name, const std::string& bytes, std::vector<std::wstring> options = {},
                          const std::vector<std::wstring>& args = {}, DWORD timeoutMs = 60000) {
        // Has to be set before Expand() is used, because $FILE is replaced with the path of the
        // last script written.
        m_file = m_dir.File(name);
        // EXPECT, because the ASSERT macros return without a value and cannot be used in a
        // function that returns a result.
        EXPECT_TRUE(WriteFileBytes(m_file, bytes.data(), bytes.size()));
        // The order matters: options for the host, then the script, then the script's own
        // arguments. options is taken by value so that it can grow into the whole command line.
        options.push_back(m_file);
        options.insert(options.end(), args.begin(), args.end());
        return RunChild(Host(), options, timeoutMs);
    }
    std::string Expand(const std::string& text) const { return Replace(text, "$FILE", Utf8(m_file)); }

    static bool s_registered;
    TempDir m_dir;
    std::wstring m_file;
};

bool ScriptHost::s_registered = false;

struct ScriptCase {
    const char* label;
    const wchar_t* file;       // name decides the engine
    // Handed to the host as UTF-8 bytes: \xC2\xB4 is U+00B4. A \x escape takes in all hex digits
    // that follow it, so the next character must not be a digit or a letter from a to f; here it
    // is t.
    const char* script;
    // Passed behind the script's name. vbs_arguments ends with an empty one, which must survive
    // the command line and still be counted: 3 3.
    std::vector<std::wstring> args;
    DWORD exitCode;
    const char* out;           // exact standard output
    const char* err;           // exact standard error
};

const ScriptCase kScripts[] = {
    {"vbs_echo_joins_arguments_with_spaces", L"echo.vbs",
     "WScript.Echo \"a\", 1, 2.5, True, \"Can\xC2\xB4t\"\r\nWScript.Echo\r\nWScript.Echo Empty, Null\r\n", {}, 0,
     "a 1 2.5 True Can\xC2\xB4t\r\n\r\n Null\r\n", ""},
    {"js_echo_joins_arguments_with_spaces", L"echo.js",
     "WScript.Echo(\"a\", 1, 2.5, true, null, undefined, \"Can\xC2\xB4t\");\n", {}, 0,
     "a 1 2.5 true null undefined Can\xC2\xB4t\r\n", ""},
    {"vbs_arguments", L"args.vbs",
     "WScript.Echo WScript.Arguments.Count, WScript.Arguments.Length\r\n"
     "WScript.Echo WScript.Arguments(0) & \"|\" & WScript.Arguments.Item(1) & \"|\" & WScript.Arguments(2) & \"|\"\r\n"
     "For Each a In WScript.Arguments\r\n  WScript.Echo \"[\" & a & \"]\"\r\nNext\r\n",
     {L"one", L"two words", L""}, 0, "3 3\r\none|two words||\r\n[one]\r\n[two words]\r\n[]\r\n", ""},
    {"js_arguments", L"args.js",
     "var a = WScript.Arguments;\n"
     "WScript.Echo(a.length, a.Count(), a(0) + \"|\" + a.Item(1));\n"
     "for (var e = new Enumerator(a); !e.atEnd(); e.moveNext()) WScript.Echo(\"[\" + e.item() + \"]\");\n",
     {L"x", L"Can\u00B4t"}, 0, "2 2 x|Can\xC2\xB4t\r\n[x]\r\n[Can\xC2\xB4t]\r\n", ""},
    {"vbs_no_arguments", L"noargs.vbs", "WScript.Echo WScript.Arguments.Count\r\nFor Each a In WScript.Arguments\r\nWScript.Echo a\r\nNext\r\n",
     {}, 0, "0\r\n", ""},
    {"vbs_script_names", L"names.vbs", "WScript.Echo WScript.ScriptName\r\nWScript.Echo WScript.ScriptFullName\r\n", {}, 0,
     "names.vbs\r\n$FILE\r\n", ""},
    {"vbs_quit_with_code_ends_the_script", L"quit.vbs",
     "WScript.Echo \"before\"\r\nWScript.Quit 7\r\nWScript.Echo \"after\"\r\n", {}, 7, "before\r\n", ""},
    {"vbs_quit_without_code_is_0", L"quit0.vbs", "WScript.Quit\r\nWScript.Echo \"after\"\r\n", {}, 0, "", ""},
    {"js_quit_with_code_ends_the_script", L"quit.js", "WScript.Echo(\"before\");\nWScript.Quit(9);\nWScript.Echo(\"after\");\n", {},
     9, "before\r\n", ""},
    {"vbs_quit_under_on_error_resume_next", L"quittrap.vbs",
     "On Error Resume Next\r\nWScript.Quit 4\r\nWScript.Echo \"after\"\r\n", {}, 4, "", ""},
    {"js_quit_inside_try", L"quittrap.js",
     "try { WScript.Quit(6); } catch (e) { WScript.Echo(\"caught\"); }\nWScript.Echo(\"after\");\n", {}, 6, "", ""},
    {"vbs_quit_caught_then_endless_loop", L"quitloop.vbs", "On Error Resume Next\r\nWScript.Quit 5\r\nDo\r\nLoop\r\n", {}, 5,
     "", ""},
    {"vbs_syntax_error", L"syntax.vbs", "WScript.Echo \"start\"\r\nx = (1 +\r\nWScript.Echo \"end\"\r\n", {}, 1, "",
     "$FILE(2, 9): Microsoft VBScript compilation error: Unspecified error (0x80004005)\r\n"},
    {"vbs_syntax_error_column", L"syntax2.vbs", "WScript.Echo \"start\"\r\n  x = 1 +* 2\r\n", {}, 1, "",
     "$FILE(2, 10): Microsoft VBScript compilation error: Unspecified error (0x80004005)\r\n"},
    {"js_syntax_error", L"syntax.js", "WScript.Echo(\"start\");\n  var y = (1 +;\n", {}, 1, "",
     "$FILE(2, 15): Syntax error (0x800A03EA)\r\n"},
    {"vbs_runtime_error_after_output", L"runtime.vbs", "WScript.Echo \"start\"\r\n  x = \"a\" * 2\r\nWScript.Echo \"end\"\r\n",
     {}, 1, "start\r\n", "$FILE(2, 3): Type mismatch (0x800A000D)\r\n"},
    {"vbs_division_by_zero_without_engine_text", L"divzero.vbs", "x = 1\r\n  y = x / 0\r\n", {}, 1, "",
     "$FILE(2, 3): Division by zero (0x80020012)\r\n"},
    {"vbs_err_raise", L"raise.vbs", "x = 1\r\n  Err.Raise 1234, \"src\", \"my text\"\r\n", {}, 1, "",
     "$FILE(2, 3): my text (0x800A04D2)\r\n"},
    {"js_thrown_error", L"throw.js", "var x = 1;\n  throw new Error(\"Can\xC2\xB4t go on\");\n", {}, 1, "",
     "$FILE(2, 3): Can\xC2\xB4t go on (0x80004005)\r\n"},
    {"js_undefined_name", L"undef.js", "var x = 1;\n    undefinedThing.foo();\n", {}, 1, "",
     "$FILE(2, 5): 'undefinedThing' is undefined (0x800A1391)\r\n"},
    {"js_unknown_wscript_member", L"member.js", "WScript.Echo(\"start\");\n  WScript.NoSuchMember();\n", {}, 1, "start\r\n",
     "$FILE(2, 3): Object doesn't support this property or method (0x800A01B6)\r\n"},
    {"host_error_reaches_the_script", L"index.vbs", "WScript.Echo \"start\"\r\n  x = WScript.Arguments.Item(5)\r\n", {}, 1,
     "start\r\n", "$FILE(2, 3): Subscript out of range: argument 5 of 0 (0x8002000B)\r\n"},
    {"vbs_error_handled_by_the_script_is_not_reported", L"handled.vbs",
     "On Error Resume Next\r\nx = \"a\" * 2\r\nWScript.Echo Err.Number\r\n", {}, 0, "13\r\n", ""},
    {"createobject_unknown_progid", L"noobj.vbs", "Set o = WScript.CreateObject(\"No.Such.Thing\")\r\n", {}, 1, "",
     "$FILE(1, 1): Could not create object named \"No.Such.Thing\" (0x800401F3)\r\n"},
    {"vbs_createobject_both_ways", L"create.vbs",
     "Set a = WScript.CreateObject(\"Scripting.Dictionary\")\r\nSet b = CreateObject(\"Scripting.Dictionary\")\r\n"
     "a.Add \"k\", 1\r\nb.Add \"k\", 2\r\nWScript.Echo a(\"k\"), b(\"k\")\r\n", {}, 0, "1 2\r\n", ""},
    {"js_createobject_both_ways", L"create.js",
     "var a = WScript.CreateObject(\"Scripting.Dictionary\"), b = new ActiveXObject(\"Scripting.Dictionary\");\n"
     "a.Add(\"k\", 1); b.Add(\"k\", 2);\nWScript.Echo(a.Item(\"k\"), b.Item(\"k\"));\n", {}, 0, "1 2\r\n", ""},
    {"wsh_is_another_name_for_wscript", L"wsh.vbs", "WSH.Echo WSH.Name\r\n", {}, 0, "TALVORN Script Host\r\n", ""},
    {"vbs_msgbox_is_dismissed_and_printed", L"msgbox.vbs",
     "r = MsgBox(\"Can\xC2\xB4t find type library!\")\r\nWScript.Echo \"returned\", r\r\n", {}, 0,
     "[messagebox] Can\xC2\xB4t find type library!\r\nreturned 1\r\n", ""},
    {"js_popup_of_an_object_is_dismissed", L"popup.js",
     "var r = new ActiveXObject(\"WScript.Shell\").Popup(\"line one\", 0, \"title\", 0);\nWScript.Echo(\"returned\", r);\n", {},
     0, "[messagebox] line one\r\nreturned 1\r\n", ""},
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.label; }

class ScriptHostCases : public ScriptHost, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptHostCases, ExitCodeAndOutput) {
    const ScriptCase& c = GetParam();
    // The host's own limit of 30 s is shorter than the 60 s given to RunChild, so a script that
    // hangs is ended by the host, with its message in r.err, before the test has to step in.
    ChildResult r = RunScript(c.file, c.script, {L"--timeout", L"30"}, c.args);
    // ASSERT, since without a process the exit code and the output mean nothing.
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << "stderr: " << r.err;
    EXPECT_EQ(r.out, Expand(c.out));
    EXPECT_EQ(r.err, Expand(c.err));
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptHostCases, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.label); });

// Time limits: the endless loops cannot be interrupted by Wine's engines, so
// the process is ended after the grace period; a Sleep is woken at once.
struct TimeoutCase {
    const char* label;
    const wchar_t* file;
    const char* script;
    // Seconds, as text. It is passed on as written and expected back the same way in the message,
    // so 0.5 checks that fractions are accepted.
    const char* limit;
    const char* err;
};

// An endless loop brings two lines on standard error, the second when the grace period has run
// out; the sleeping script ends after the first. 600000 ms is ten minutes, so sleep.vbs cannot
// reach its last line within the limits of the test.
const TimeoutCase kTimeouts[] = {
    {"vbs_endless_loop", L"loop.vbs", "Do\r\nLoop\r\n", "1",
     "$FILE: timed out after 1 s; stopping the script\r\n$FILE: the script did not stop; ending the process\r\n"},
    {"js_endless_loop", L"loop.js", "for (;;) {}\n", "1",
     "$FILE: timed out after 1 s; stopping the script\r\n$FILE: the script did not stop; ending the process\r\n"},
    {"vbs_long_sleep", L"sleep.vbs", "WScript.Echo \"start\"\r\nWScript.Sleep 600000\r\nWScript.Echo \"end\"\r\n", "0.5",
     "$FILE: timed out after 0.5 s; stopping the script\r\n"},
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.label; }

class ScriptHostTimeouts : public ScriptHost, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ScriptHostTimeouts, ExitCode3WithMessage) {
    const TimeoutCase& c = GetParam();
    // Widens the text one char at a time, which is right for plain ASCII such as 0.5.
    std::wstring limit(c.limit, c.limit + strlen(c.limit));
    ChildResult r = RunScript(c.file, c.script, {L"--timeout", limit});
    ASSERT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut) << "the host itself hung";
    EXPECT_EQ(r.exitCode, 3u);
    EXPECT_EQ(r.err, Expand(c.err));
    // sleep.vbs would print "end" if it went on after the interrupted Sleep; the loop scripts
    // print nothing.
    EXPECT_EQ(r.out.find("end"), std::string::npos);
    // Leaves room for a slow start and the grace period, yet lies well below the 60 s that
    // RunScript allows by default.
    EXPECT_LT(r.elapsedMs, 15000u);
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptHostTimeouts, ::testing::ValuesIn(kTimeouts),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.label); });

TEST_F(ScriptHost, SleepWaitsAndDispatchesPostedMessagesAndTimers) {
    ASSERT_TRUE(s_registered);
    // Both engines take the same steps. The message the probe posts to itself stays in the queue
    // while the script runs, hence before 0; the 100 ms Sleep dispatches it, hence after 1. The 50
    // ms timer then falls due within the 400 ms Sleep.
    for (const auto& [file, script] : {
             std::pair<const wchar_t*, const char*>{
                 L"dispatch.vbs",
                 "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\n"
                 "p.PostMessageToSelf\r\nWScript.Echo \"before\", p.Received\r\n"
                 "WScript.Sleep 100\r\nWScript.Echo \"after\", p.Received\r\n"
                 "p.StartTimer 50\r\nWScript.Sleep 400\r\nWScript.Echo \"timer\", p.TimerFired\r\n"},
             std::pair<const wchar_t*, const char*>{
                 L"dispatch.js",
                 "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\n"
                 "p.PostMessageToSelf();\nWScript.Echo(\"before\", p.Received);\n"
                 "WScript.Sleep(100);\nWScript.Echo(\"after\", p.Received);\n"
                 "p.StartTimer(50);\nWScript.Sleep(400);\nWScript.Echo(\"timer\", p.TimerFired);\n"}}) {
        ChildResult r = RunScript(file, script, {L"--timeout", L"30"});
        EXPECT_EQ(r.exitCode, 0u) << Utf8(file) << ": " << r.err;
        EXPECT_EQ(r.out, "before 0\r\nafter 1\r\ntimer 1\r\n") << Utf8(file);
        // Two sleeps of 100 and 400 ms: Wine's cscript returns from Sleep at once.
        EXPECT_GE(r.elapsedMs, 500u) << Utf8(file);
    }
}

TEST_F(ScriptHost, MessageBoxOfAnObjectIsDismissedAndPrinted) {
    ASSERT_TRUE(s_registered);
    // Two boxes in a row show that the host goes on watching after it has dismissed the first. The
    // text of a box is printed before its answer, because ShowMessage has to return before Echo
    // can run, and 1 is IDOK.
    ChildResult r = RunScript(L"probebox.js",
                              "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\n"
                              "WScript.Echo(\"answer\", p.ShowMessage(\"Can\xC2\xB4t find type library!\"));\n"
                              "WScript.Echo(\"answer\", p.ShowMessage(\"second box\"));\n",
                              {L"--timeout", L"30"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out,
              "[messagebox] Can\xC2\xB4t find type library!\r\nanswer 1\r\n[messagebox] second box\r\nanswer 1\r\n");
}

TEST_F(ScriptHost, ScriptFilesInUtf16AndUtf8WithBom) {
    std::wstring text = L"WScript.Echo \"Can\u00B4t\"\r\n";
    // The byte order mark FF FE for little-endian UTF-16. The rest is appended byte by byte,
    // because the text is full of zero bytes, at which a literal taken as const char* would end.
    std::string utf16 = "\xFF\xFE";
    for (wchar_t ch : text) {
        // Low byte first: W (0x0057) becomes 57 00 and U+00B4 becomes B4 00.
        utf16.push_back(static_cast<char>(ch & 0xFF));
        utf16.push_back(static_cast<char>(ch >> 8));
    }
    ChildResult r16 = RunScript(L"utf16.vbs", utf16);
    EXPECT_EQ(r16.exitCode, 0u) << r16.err;
    EXPECT_EQ(r16.out, "Can\xC2\xB4t\r\n");
    // The mark EF BB BF must not reach the engine as part of the first statement.
    ChildResult r8 = RunScript(L"utf8bom.vbs", "\xEF\xBB\xBFWScript.Echo \"Can\xC2\xB4t\"\r\n");
    EXPECT_EQ(r8.exitCode, 0u) << r8.err;
    EXPECT_EQ(r8.out, "Can\xC2\xB4t\r\n");
}

struct UsageCase {
    const char* label;
    std::vector<std::wstring> args;
    const char* err;   // expected at the start of standard error
};

// No script.txt or x.vbs is written for these rows, so the host must report a bad option, an
// unknown extension or an unreadable include before it tries to open the script. The two "cannot
// open" rows stop at "(error " because the number behind it is not part of what is checked.
const UsageCase kUsage[] = {
    {"no_script", {}, "talvorn-script: no script given\r\n"},
    {"missing_file", {L"C:\\no\\such\\script.vbs"}, "talvorn-script: cannot open C:\\no\\such\\script.vbs (error "},
    {"unknown_extension", {L"script.txt"}, "talvorn-script: cannot tell the script language of 'script.txt'"},
    {"bad_timeout", {L"--timeout", L"soon", L"x.vbs"}, "talvorn-script: --timeout needs a number of seconds, not 'soon'"},
    {"bad_engine", {L"--engine", L"perl", L"x.vbs"}, "talvorn-script: --engine must be vbscript or jscript, not 'perl'"},
    {"unknown_option", {L"--fast", L"x.vbs"}, "talvorn-script: unknown option '--fast'"},
    {"missing_include", {L"--include", L"C:\\no\\such\\constants.vbs", L"x.vbs"},
     "talvorn-script: cannot open C:\\no\\such\\constants.vbs (error "},
    {"include_without_file", {L"--include"}, "talvorn-script: --include needs a value"},
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.label; }

class ScriptHostUsage : public ScriptHost, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(ScriptHostUsage, ExitCode2WithMessage) {
    // Calls RunChild directly, since RunScript would write a script and add it to the arguments.
    ChildResult r = RunChild(Host(), GetParam().args);
    EXPECT_EQ(r.exitCode, 2u);
    // compare cuts the range at the end of r.err, so output shorter than the expectation gives a
    // nonzero result and not an exception.
    EXPECT_EQ(r.err.compare(0, strlen(GetParam().err), GetParam().err), 0) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptHostUsage, ::testing::ValuesIn(kUsage),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.label); });

TEST_F(ScriptHost, EngineOptionOverridesTheExtension) {
    // The .txt name alone is refused, as the unknown_extension row shows. typeof is JScript and
    // not VBScript, so the output proves which engine ran.
    ChildResult r = RunScript(L"script.txt", "WScript.Echo(typeof WScript);\n", {L"--engine", L"jscript"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(r.out, "object\r\n");
}

// What included files define (constants, functions) is the script's, in
// both engines, in the order given; Wine's VBScript has no ExecuteGlobal to
// do it from inside the script.
TEST_F(ScriptHost, IncludedFilesDefineGlobalsForTheScript) {
    // The files lie in the fixture's directory and must exist before the host starts; RunScript
    // writes just the main script.
    const std::wstring one = m_dir.File(L"one.vbs"), two = m_dir.File(L"two.vbs");
    const std::string oneText = "Const ANSWER = 42\r\nFunction Twice(x)\r\n    Twice = 2 * x\r\nEnd Function\r\n";
    const std::string twoText = "Const DOUBLED = 84\r\n";
    ASSERT_TRUE(WriteFileBytes(one, oneText.data(), oneText.size()));
    ASSERT_TRUE(WriteFileBytes(two, twoText.data(), twoText.size()));
    // Twice and ANSWER come from the first file, DOUBLED from the second: 2 * 42 = 84, so the
    // comparison prints True. Option Explicit turns a name that did not arrive into an error,
    // where VBScript would otherwise take it as Empty.
    ChildResult vbs = RunScript(L"main.vbs", "Option Explicit\r\nWScript.Echo Twice(ANSWER) = DOUBLED\r\n",
                                {L"--include", one, L"--include", two});
    EXPECT_EQ(vbs.exitCode, 0u) << vbs.err;
    EXPECT_EQ(vbs.out, "True\r\n");

    const std::wstring js = m_dir.File(L"constants.js");
    const std::string jsText = "var ANSWER = 42;\r\n";
    ASSERT_TRUE(WriteFileBytes(js, jsText.data(), jsText.size()));
    // ANSWER has to arrive as a global variable holding a number: 42 + 1 = 43.
    ChildResult rjs = RunScript(L"main.js", "WScript.Echo(ANSWER + 1);\r\n", {L"--include", js});
    EXPECT_EQ(rjs.exitCode, 0u) << rjs.err;
    EXPECT_EQ(rjs.out, "43\r\n");
}

TEST_F(ScriptHost, HelpDescribesTheOptions) {
    ChildResult r = RunChild(Host(), {L"--help"});
    EXPECT_EQ(r.exitCode, 0u);
    // Checks just that the help mentions these words, leaving its wording free.
    for (const char* word : {"--timeout", "--engine", "--include", "[messagebox]", "exit codes"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
}

// What Wine's engines hand to IDispatch::Invoke. The script companion
// object is built on these facts; a change of engine behaviour shows here.
struct ArgumentCase {
    const char* label;
    const wchar_t* file;
    const char* script;   // echoes the probe's Describe() of the arguments
    // In these texts > leads from a reference to what it refers to: VT_BYREF|VT_VARIANT>VT_I2 is a
    // reference to a variant that holds a VT_I2.
    const char* out;
    // Rows whose script runs without an error leave out the last two fields and get 0 and an empty
    // text.
    DWORD exitCode = 0;
    const char* err = "";
};

// VBScript types a whole number by size: 32767 is VT_I2 and 32768 is VT_I4. -32768 is VT_I4 too,
// because the minus is applied to the literal 32768, while &HFFFF is a VT_I2. Parentheses turn a
// variable into a value: p.SetByRef(r) changes r to 42, p.SetByRef((r)) cannot. Dim d(2) has the
// bounds 0..2, so three elements. JScript goes over to VT_R8 above 2147483647 and passes 2.0 as
// VT_I4.
const ArgumentCase kArguments[] = {
    {"vbs_literals", L"lit.vbs",
     "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\n"
     "WScript.Echo p.Describe(1, 32767, 32768, -1, -32768, &HFFFF, 100000, 1.5, True, \"s\", Null, Empty, Nothing)\r\n"
     "WScript.Echo p.Describe(CByte(1), CInt(1), CLng(1), CSng(1), CDbl(1), CCur(1), CDate(1))\r\n",
     "VT_I2; VT_I2; VT_I4; VT_I2; VT_I4; VT_I2; VT_I4; VT_R8; VT_BOOL; VT_BSTR; VT_NULL; VT_EMPTY; VT_DISPATCH(null)\r\n"
     "VT_UI1; VT_I2; VT_I4; VT_R4; VT_R8; VT_CY; VT_DATE\r\n"},
    {"vbs_variables_go_by_reference", L"var.vbs",
     "Class C\r\nEnd Class\r\n"
     "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\nDim v, u, o, inst\r\nv = 5\r\nSet o = p\r\nSet inst = New C\r\n"
     "WScript.Echo p.Describe(v, (v), u, o, inst)\r\n"
     "r = \"x\"\r\nWScript.Echo p.SetByRef(r), r, TypeName(r)\r\n"
     "WScript.Echo p.SetByRef((r)), p.SetByRef(r + 0)\r\n",
     "VT_BYREF|VT_VARIANT>VT_I2; VT_I2; VT_BYREF|VT_VARIANT>VT_EMPTY; VT_BYREF|VT_VARIANT>VT_DISPATCH; "
     "VT_BYREF|VT_VARIANT>VT_DISPATCH(ex)\r\n"
     "set 42 Long\r\nby value: VT_I4 by value: VT_I4\r\n"},
    {"vbs_arrays", L"arr.vbs",
     "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\nDim d(2), m(1, 2)\r\na = Array(1, 2, 3)\r\n"
     "WScript.Echo p.Describe(Array(1, \"x\"), a, d, m, d(0))\r\n",
     "VT_ARRAY|VT_VARIANT(1d 0..1); VT_BYREF|VT_VARIANT>VT_ARRAY|VT_VARIANT(1d 0..2); "
     "VT_BYREF|VT_VARIANT>VT_BYREF|VT_ARRAY|VT_VARIANT(1d 0..2); VT_BYREF|VT_VARIANT>VT_BYREF|VT_ARRAY|VT_VARIANT(2d 0..1 0..2); "
     "VT_BYREF|VT_VARIANT>VT_EMPTY\r\n"},
    {"vbs_reads_variant_arrays_not_typed_ones", L"ret.vbs",
     "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\nv = p.VariantArray\r\nWScript.Echo UBound(v), v(2)\r\n"
     "l = p.LongArray\r\nWScript.Echo p.Describe(l)\r\nOn Error Resume Next\r\nn = UBound(l)\r\nWScript.Echo Err.Number\r\n",
     "2 30\r\nVT_BYREF|VT_VARIANT>VT_ARRAY|VT_I4(1d 0..2)\r\n445\r\n"},
    {"js_literals", L"lit.js",
     "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\n"
     "WScript.Echo(p.Describe(1, 32768, -1, 2147483647, 2147483648, 1.5, 2.0, 7 / 2, true, \"s\", null, undefined));\n",
     "VT_I4; VT_I4; VT_I4; VT_I4; VT_R8; VT_R8; VT_I4; VT_R8; VT_BOOL; VT_BSTR; VT_NULL; VT_EMPTY\r\n"},
    {"js_values_only", L"var.js",
     "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\nvar v = 5, r = \"x\";\n"
     "WScript.Echo(p.Describe(v, [1, 2, 3], [], {a: 1}, new Date(0)));\nWScript.Echo(p.SetByRef(r), r);\n",
     "VT_I4; VT_DISPATCH(ex)(length VT_I4); VT_DISPATCH(ex)(length VT_I4); VT_DISPATCH(ex); VT_DISPATCH(ex)\r\n"
     "by value: VT_BSTR x\r\n"},
    {"js_receives_no_safearray", L"ret.js",
     "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\n"
     "try { var v = p.VariantArray(); WScript.Echo(typeof v); } catch (e) { WScript.Echo((e.number >>> 0).toString(16)); }\n"
     "try { var l = p.LongArray(); WScript.Echo(typeof l); } catch (e) { WScript.Echo((e.number >>> 0).toString(16)); }\n",
     "80004001\r\n80004001\r\n"},
    // Calls into script code, as the callback fan-out makes them: a JScript
    // object's method by name, a JScript function, a VBScript class's method.
    {"js_callbacks_receive_numbers_and_by_reference_values", L"cb.js",
     "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\nvar seen = [];\n"
     "var sink = { OnData: function (a) { seen.push(typeof a + \":\" + a); return 1; } };\n"
     "function f(a) { seen.push(typeof a + \":\" + a); return \"r\"; }\n"
     "WScript.Echo(p.CallBack(sink, \"OnData\", \"i4\"), p.CallBack(sink, \"OnData\", \"byref\"));\n"
     "WScript.Echo(p.CallBack(f, \"\", \"i4\"));\nWScript.Echo(seen.join(\" \"));\n",
     "hr=0x00000000 result=VT_I4 hr=0x00000000 result=VT_I4 inner=VT_I4 7\r\nhr=0x00000000 result=VT_BSTR\r\n"
     "number:7 number:7 number:7\r\n"},
    {"js_callbacks_cannot_take_dates_or_arrays", L"cbfail.js",
     "var p = new ActiveXObject(\"TALVORN.ScriptHostProbe\");\n"
     "var sink = { OnData: function (a) { return typeof a; } };\n"
     "WScript.Echo(p.CallBack({ OnData: function (a) { return 1; } }, \"OnData\", \"variantarray\"));\n"
     "WScript.Echo(p.CallBack(sink, \"OnData\", \"date\"));\n"
     "WScript.Echo(p.CallBack(sink, \"OnData\", \"variantarray\"));\n"
     "WScript.Echo(p.CallBack(sink, \"OnData\", \"longarray\"));\n",
     // The argument is converted when the function reads it, not before.
     "hr=0x00000000 result=VT_I4\r\n"
     "hr=0x80020101 result=VT_EMPTY\r\nhr=0x80020101 result=VT_EMPTY\r\nhr=0x80020101 result=VT_EMPTY\r\n", 1,
     "$FILE(2, 37): Not implemented (0x80004001)\r\n$FILE(2, 37): Not implemented (0x80004001)\r\n"
     "$FILE(2, 37): Not implemented (0x80004001)\r\n"},
    {"vbs_callbacks_receive_dates_variant_arrays_and_references", L"cb.vbs",
     "Class Sink\r\n  Public Function OnData(a)\r\n    If IsArray(a) Then seen = seen & UBound(a) & \" \" Else seen = seen & TypeName(a) & \" \"\r\n"
     "    OnData = 1\r\n  End Function\r\n  Public Sub Bump(ByRef a)\r\n    a = a + 1\r\n  End Sub\r\nEnd Class\r\n"
     "Dim seen\r\nSet p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\nSet s = New Sink\r\n"
     "WScript.Echo p.CallBack(s, \"OnData\", \"i4\"), p.CallBack(s, \"ondata\", \"date\")\r\n"
     "WScript.Echo p.CallBack(s, \"OnData\", \"variantarray\"), p.CallBack(s, \"Bump\", \"byref\")\r\n"
     "WScript.Echo seen\r\n",
     "hr=0x00000000 result=VT_I2 hr=0x00000000 result=VT_I2\r\n"
     "hr=0x00000000 result=VT_I2 hr=0x00000000 result=VT_EMPTY inner=VT_I4 8\r\nLong Date 2 \r\n"},
    {"vbs_callbacks_cannot_index_typed_arrays", L"cbfail.vbs",
     "Class Sink\r\n  Public Function OnData(a)\r\n    OnData = UBound(a)\r\n  End Function\r\nEnd Class\r\n"
     "Set p = CreateObject(\"TALVORN.ScriptHostProbe\")\r\n"
     "WScript.Echo p.CallBack(New Sink, \"OnData\", \"longarray\")\r\n",
     "hr=0x80020101 result=VT_EMPTY\r\n", 1, "$FILE(3, 5): Object doesn't support this action (0x800A01BD)\r\n"},
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.label; }

class EngineArguments : public ScriptHost, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(EngineArguments, ReachInvokeAs) {
    ASSERT_TRUE(s_registered);
    ChildResult r = RunScript(GetParam().file, GetParam().script, {L"--timeout", L"30"});
    EXPECT_EQ(r.exitCode, GetParam().exitCode) << r.err;
    // Compared as it stands, since no row expects the script's path on standard output; the error
    // texts do name it and go through Expand.
    EXPECT_EQ(r.out, GetParam().out);
    // An error in script code called back by an object is the script's
    // error too: reported, and the exit code says so.
    EXPECT_EQ(r.err, Expand(GetParam().err));
}

// A case can be run alone by its label, as in Table/EngineArguments.ReachInvokeAs/vbs_literals.
INSTANTIATE_TEST_SUITE_P(Table, EngineArguments, ::testing::ValuesIn(kArguments),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.label); });

}  // namespace
