// talvorn-script: runs a .vbs or .js file through the installed script
// engines with a `WScript` object, reports script errors with their
// position and a non-zero exit code, enforces an optional time limit, and
// dismisses message boxes so a headless run never hangs.
#include <windows.h>
#include <activscp.h>
#include <objbase.h>

#include <cwchar>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "tools/common/ConsoleOut.h"
#include "tools/scripthost/HostState.h"
#include "tools/scripthost/MessageBoxWatcher.h"
#include "tools/scripthost/ScriptSite.h"
#include "tools/scripthost/WScriptObject.h"
#include "tools/scripthost/Watchdog.h"

using namespace talvorn;
using namespace talvorn::tools;

namespace {

// The engines are created by class id, so no ProgID lookup is involved.
const CLSID kClsidVBScript = {0xB54F3741, 0x5B07, 0x11CF, {0xA4, 0xB0, 0x00, 0xAA, 0x00, 0x4A, 0x55, 0xE8}};
const CLSID kClsidJScript = {0xF414C260, 0x6AC0, 0x11CF, {0xB6, 0xD1, 0x00, 0xAA, 0x00, 0xBB, 0xBB, 0x58}};

// Kept apart from kDetails because a wrong command line prints only this part, on stderr, while
// --help prints both on stdout.
const wchar_t kSynopsis[] =
    L"usage: talvorn-script.exe [--timeout <seconds>] [--engine vbscript|jscript] [--include <file>]... <script.vbs|script.js> [arguments...]\r\n"
    L"       talvorn-script.exe --help\r\n";

const wchar_t kDetails[] =
    L"\r\n"
    L"Runs the script on a single-threaded apartment with the installed VBScript or\r\n"
    L"JScript engine (chosen by the file's extension, or --engine). Everything after\r\n"
    L"the script's path is the script's WScript.Arguments.\r\n"
    L"\r\n"
    L"  --timeout <s>   stop the script after s seconds (fractions allowed) and exit 3\r\n"
    L"  --engine <e>    vbscript or jscript, whatever the extension\r\n"
    L"  --include <f>   run the file f (same language) before the script, in the same\r\n"
    L"                  global scope: constants and functions it defines are the\r\n"
    L"                  script's (Wine's VBScript has no ExecuteGlobal); repeatable\r\n"
    L"\r\n"
    L"WScript (also WSH): Echo(args...), Sleep(ms) (dispatches window messages while it\r\n"
    L"waits, so COM callbacks arrive), Quit([code]), Arguments (Count, Length, Item(i),\r\n"
    L"for-each), ScriptName, ScriptFullName, CreateObject(ProgID or {CLSID}), Name,\r\n"
    L"FullName, Path, Version, Interactive (always False), Timeout.\r\n"
    L"\r\n"
    L"A script error prints   <script>(line, col): description (0xHRESULT)   on stderr.\r\n"
    L"A message box shown while the script runs is answered with OK and printed as\r\n"
    L"[messagebox] <text>   on stdout. Output to a pipe or a file is UTF-8, lines end\r\n"
    L"in CR LF; a console gets the text as Unicode. Script files may be UTF-8 (with or\r\n"
    L"without BOM), UTF-16 with BOM, or else the ANSI code page.\r\n"
    L"Quit ends the script at once; where the engine cannot interrupt itself (Wine's),\r\n"
    L"Quit raises an error that unwinds the script, and a script that catches it is\r\n"
    L"ended at its next WScript call or after one second.\r\n"
    L"\r\n"
    L"exit codes: the Quit code (0 when the script ends by itself), 1 script error,\r\n"
    L"            2 bad command line or unreadable script, 3 time limit, 4 no script engine\r\n";

// Returns the exit code, so that wmain can report and leave in one statement.
int Usage(const std::wstring& error) {
    WriteLine(Stream::Err, L"talvorn-script: " + error);
    Write(Stream::Err, kSynopsis);
    return kExitUsage;
}

bool EndsWith(const std::wstring& s, const wchar_t* suffix) {
    size_t n = wcslen(suffix);
    // The size test keeps the offset from going below zero. The comparison ignores case and does
    // not depend on the locale: for "RUN.VBS" and ".vbs" it starts at offset 3 and matches.
    return s.size() >= n && CompareStringOrdinal(s.c_str() + s.size() - n, -1, suffix, -1, TRUE) == CSTR_EQUAL;
}

bool ReadScript(const std::wstring& path, std::wstring* code, std::wstring* error) {
    // Sharing is for reading only, so the open fails while another program holds the file open for
    // writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = L"cannot open " + path + L" (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    }
    std::string bytes;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) bytes.append(buf, got);
    CloseHandle(h);

    // Converts everything after the first skip bytes in two calls, one to measure and one to fill.
    // Lengths are passed explicitly, so no terminator is counted in n.
    auto decode = [&](UINT codePage, size_t skip, DWORD flags) {
        int n = MultiByteToWideChar(codePage, flags, bytes.data() + skip, static_cast<int>(bytes.size() - skip), nullptr, 0);
        // A count of 0 is a success only when no bytes are left to convert, as with an empty file;
        // otherwise the text was rejected.
        if (n <= 0) return bytes.size() == skip;
        code->assign(static_cast<size_t>(n), L'\0');
        return MultiByteToWideChar(codePage, flags, bytes.data() + skip, static_cast<int>(bytes.size() - skip), &(*code)[0], n) == n;
    };
    // Needed because decode returns true for empty input without assigning, and the UTF-16 branch
    // appends.
    code->clear();
    // With a byte order mark the encoding is settled, so the flags are 0 and malformed sequences
    // are replaced instead of refusing the file.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return decode(CP_UTF8, 3, 0);
    if (bytes.size() >= 2 && (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0)) {
        bool big = bytes[0] == '\xFE';
        // Starts behind the two-byte mark and takes whole pairs; a single byte left at the end is
        // dropped.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            // Going through unsigned char keeps bytes of 0x80 and up from being sign-extended into
            // the other half of the unit.
            unsigned char a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            // Bytes 41 00 after a little-endian mark give 0x0041, and so do 00 41 after a
            // big-endian one. Surrogate pairs pass through as two units.
            code->push_back(static_cast<wchar_t>(big ? (a << 8 | b) : (b << 8 | a)));
        }
        return true;
    }
    // The strict UTF-8 attempt has to come first, because an ANSI code page accepts nearly any
    // bytes. A lone 0xE9 followed by a space is not valid UTF-8, so such a file falls through to
    // the ANSI conversion.
    return decode(CP_UTF8, 0, MB_ERR_INVALID_CHARS) || decode(CP_ACP, 0, 0);
}

// Runs the script to its end; the outcome is in *state (and the engine's
// failure, if it reported none, in the return value).
HRESULT RunScript(const std::vector<std::wstring>& includes, const std::wstring& code, const ScriptInfo& info,
                  HostState* state, Watchdog* dog) {
    const wchar_t* engineName = info.language == ScriptLanguage::JScript ? L"JScript" : L"VBScript";
    ComPtr<IActiveScript> engine;
    HRESULT hr = CoCreateInstance(info.language == ScriptLanguage::JScript ? kClsidJScript : kClsidVBScript, nullptr,
                                  CLSCTX_INPROC_SERVER, IID_IActiveScript, engine.put_void());
    // The parse interface has a separate identifier per bitness (its source
    // cookie is pointer-sized); the header picks this build's.
    ComPtr<IActiveScriptParse> parse;
    // An engine without the parse interface is of no use here and is reported just like one that
    // is not installed.
    if (SUCCEEDED(hr)) hr = engine.query(__uuidof(IActiveScriptParse), &parse);
    if (FAILED(hr)) {
        wchar_t text[16];
        swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
        WriteLine(Stream::Err, std::wstring(L"talvorn-script: the ") + engineName + L" engine is not available (" + text + L")");
        return hr;
    }

    ComPtr<WScriptObject> wscript = ComPtr<WScriptObject>::Attach(WScriptObject::Create(info, state));
    ComPtr<ScriptSite> site = ComPtr<ScriptSite>::Attach(new ScriptSite(info.fullName, wscript.get(), state));
    // The order matters: the engine gets its site first, is then initialised, and only then learns
    // the item names, which it resolves through that site. After a failure the remaining steps are
    // skipped, down to Close.
    hr = engine->SetScriptSite(site.get());
    if (SUCCEEDED(hr)) hr = parse->InitNew();
    if (SUCCEEDED(hr)) hr = engine->AddNamedItem(L"WScript", SCRIPTITEM_ISVISIBLE);
    // A second name for the same host object.
    if (SUCCEEDED(hr)) hr = engine->AddNamedItem(L"WSH", SCRIPTITEM_ISVISIBLE);
    if (SUCCEEDED(hr)) {
        // From here until the matching null calls, Quit can interrupt the engine from the script
        // thread and the watchdog can do so from its own.
        wscript->SetEngine(engine.get());
        dog->SetEngine(engine.get());
        // The engine queues the parsed text and runs it on the change to the
        // connected state; a syntax error is reported (and fails) here.
        // Included files go first, each as a text of its own, so that the
        // script sees what they define at its global level.
        std::vector<const std::wstring*> texts;
        // Only pointers are collected; the strings belong to the caller and outlive the loop.
        for (const std::wstring& inc : includes) texts.push_back(&inc);
        texts.push_back(&code);
        for (const std::wstring* text : texts) {
            EXCEPINFO excep = {};
            hr = parse->ParseScriptText(text->c_str(), nullptr, nullptr, nullptr, 0, 0, SCRIPTTEXT_ISVISIBLE, nullptr,
                                        &excep);
            // The caller owns whatever strings the parser filled in. The structure was zeroed, and
            // SysFreeString accepts null, so this holds after success as well as failure.
            SysFreeString(excep.bstrSource);
            SysFreeString(excep.bstrDescription);
            SysFreeString(excep.bstrHelpFile);
            // One text that does not parse stops the run: the state change below is skipped, so
            // the texts queued before it do not execute either.
            if (FAILED(hr)) break;
        }
        // The script's global code runs inside this call.
        if (SUCCEEDED(hr)) hr = engine->SetScriptState(SCRIPTSTATE_CONNECTED);
        // Has to happen before Close. The watchdog holds its lock while it interrupts the engine,
        // so this call waits for an interrupt under way, and no later one can reach a closed
        // engine.
        dog->SetEngine(nullptr);
        wscript->SetEngine(nullptr);
    }
    // Close releases the script's objects (and with them any out-of-process
    // servers) while COM is still up.
    engine->Close();
    return hr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ScriptInfo info;
    std::wstring engineOption, scriptPath;
    std::vector<std::wstring> includePaths;
    int i = 1;
    // Host options are read only up to the script's path; what follows belongs to the script. In
    // "--timeout 5 a.vbs --engine x" the limit is 5, and "--engine" and "x" become script
    // arguments.
    for (; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--help" || a == L"-h" || a == L"/?") {
            Write(Stream::Out, std::wstring(kSynopsis) + kDetails);
            return 0;
        } else if (a == L"--timeout" || a == L"--engine" || a == L"--include") {
            if (i + 1 >= argc) return Usage(a + L" needs a value");
            std::wstring v = argv[++i];
            if (a == L"--include") {
                includePaths.push_back(v);
                // Skips the number parsing below, which is meant for --timeout alone.
                continue;
            }
            if (a == L"--engine") {
                engineOption = v;
                continue;
            }
            wchar_t* end = nullptr;
            info.timeoutSeconds = wcstod(v.c_str(), &end);
            // The empty string needs its own test, since wcstod would read it as a valid 0.
            // Writing !(x >= 0) instead of x < 0 also rejects NaN. The upper bound of a week is
            // 604800000 ms, which fits the DWORD given to the watchdog.
            if (v.empty() || *end != L'\0' || !(info.timeoutSeconds >= 0) || info.timeoutSeconds > 86400 * 7)
                return Usage(L"--timeout needs a number of seconds, not '" + v + L"'");
        } else if (a == L"--") {
            // Steps over the separator, so the next word is the script's path even if it begins
            // with dashes.
            ++i;
            break;
        } else if (a.size() > 1 && a[0] == L'-' && a[1] == L'-') {
            return Usage(L"unknown option '" + a + L"'");
        } else {
            // Leaves i on the script's path. A word with a single dash, other than -h, also ends
            // up here and is taken as the path.
            break;
        }
    }
    if (i >= argc) return Usage(L"no script given");
    scriptPath = argv[i++];
    for (; i < argc; ++i) info.arguments.push_back(argv[i]);

    // An explicit --engine wins, and the extension is then not examined at all.
    if (!engineOption.empty()) {
        if (CompareStringOrdinal(engineOption.c_str(), -1, L"vbscript", -1, TRUE) == CSTR_EQUAL) info.language = ScriptLanguage::VBScript;
        else if (CompareStringOrdinal(engineOption.c_str(), -1, L"jscript", -1, TRUE) == CSTR_EQUAL) info.language = ScriptLanguage::JScript;
        else return Usage(L"--engine must be vbscript or jscript, not '" + engineOption + L"'");
    } else if (EndsWith(scriptPath, L".vbs")) {
        info.language = ScriptLanguage::VBScript;
    } else if (EndsWith(scriptPath, L".js")) {
        info.language = ScriptLanguage::JScript;
    } else {
        return Usage(L"cannot tell the script language of '" + scriptPath + L"' (use .vbs, .js or --engine)");
    }

    wchar_t full[MAX_PATH * 2];
    DWORD n = GetFullPathNameW(scriptPath.c_str(), MAX_PATH * 2, full, nullptr);
    // GetFullPathNameW returns 0 on failure and the needed size when the buffer is too small; in
    // both cases the path is used as typed.
    info.fullName = n && n < MAX_PATH * 2 ? std::wstring(full, n) : scriptPath;
    std::wstring code, error;
    std::vector<std::wstring> includes;
    // Includes and script are all read before COM or an engine is started, so an unreadable file
    // ends the run before any script code has executed.
    for (const std::wstring& path : includePaths) {
        std::wstring text;
        if (!ReadScript(path, &text, &error)) {
            WriteLine(Stream::Err, L"talvorn-script: " + error);
            return kExitUsage;
        }
        includes.push_back(text);
    }
    if (!ReadScript(info.fullName, &code, &error)) {
        WriteLine(Stream::Err, L"talvorn-script: " + error);
        return kExitUsage;
    }

    // In a single-threaded apartment, incoming COM calls arrive as window messages, which is why
    // Sleep has to dispatch them.
    HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Declared outside the block because the watchdog uses it until its thread has ended and the
    // exit code is taken from it afterwards.
    HostState state;
    HRESULT hr;
    {
        // The inner block destroys the watchdog, whose destructor waits for its thread, and then
        // the watcher, both before COM is shut down.
        MessageBoxWatcher watcher;
        // Adding 0.5 rounds to the nearest millisecond: 0.0126 s is 12.6, becomes 13.1 and is cut
        // to 13. A limit of 0 stays 0, meaning none.
        Watchdog dog(&state, static_cast<DWORD>(info.timeoutSeconds * 1000 + 0.5), info.fullName);
        hr = RunScript(includes, code, info, &state, &dog);
        dog.Finish();
    }
    // Only a successful initialisation may be balanced by this call.
    if (SUCCEEDED(init)) CoUninitialize();

    // The order of these tests decides the exit code. Both a time limit and a Quit stop the script
    // by raising an error, so hr may be a failure in either case and must be looked at last.
    if (state.timedOut()) return kExitTimeout;
    if (state.quitRequested()) return state.exitCode();
    // The script error was already reported with its position, so the general message below is not
    // printed as well.
    if (state.scriptError()) return kExitScriptError;
    // RunScript has already printed that the engine is unavailable; only the exit code remains to
    // be chosen.
    if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE) return kExitHostFailure;
    // A failure that was not recorded as a script error would otherwise go unnoticed, so its code
    // is printed here.
    if (FAILED(hr)) {
        wchar_t text[16];
        swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
        WriteLine(Stream::Err, L"talvorn-script: the script engine failed (" + std::wstring(text) + L")");
        return kExitScriptError;
    }
    return 0;
}
