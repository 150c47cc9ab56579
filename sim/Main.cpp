// talvorn-sim.exe: the simulation OPC DA 1.0 server, a local COM server.
//
//   talvorn-sim.exe -Embedding [options]   started by COM (options come from
//                                          the LocalServer32 command line)
//   talvorn-sim.exe /RegServer [options]   registers its own class and ProgIDs
//   talvorn-sim.exe /UnregServer           removes them
//   talvorn-sim.exe --check [options]      reads the configuration, prints a
//                                          summary and exits
// Options: --config <file>  (default: talvorn-sim.cfg next to the executable,
//                            if present; otherwise the built-in address space)
//          --flat-size <n>  items in the large flat branch
//          --linger <ms>    how long to stay after the last object went
//
// The main thread registers the class objects in the multithreaded
// apartment, where RPC threads call the server's objects; it then only
// watches the process lifetime and the stalled-group figure.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cwchar>
#include <string>
#include <vector>

#include "AddressSpace.h"
#include "ClassFactory.h"
#include "Clock.h"
#include "Config.h"
#include "Connection.h"
#include "Group.h"
#include "Ids.h"
#include "Lifetime.h"
#include "Registration.h"
#include "Streams.h"

using namespace talvorn::sim;

namespace {

void Report(const std::wstring& text) {
    const std::wstring line = L"talvorn-sim: " + text + L"\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &bytes[0], n, nullptr, nullptr);
        DWORD written = 0;
        WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
    OutputDebugStringW(line.c_str());
}

std::wstring ExePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

struct Options {
    bool embedding = false, regServer = false, unregServer = false, check = false;
    std::wstring configPath;
    long flatSize = -1, lingerMs = -1;
    std::wstring keep;  // options to repeat in LocalServer32 when registering
};

bool IsSwitch(const wchar_t* arg, const wchar_t* name) {
    if (*arg != L'-' && *arg != L'/') return false;
    ++arg;
    if (*arg == L'-') ++arg;
    return _wcsicmp(arg, name) == 0;
}

bool ParseOptions(int argc, wchar_t** argv, Options* o, std::wstring* error) {
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        auto value = [&](std::wstring* out) {
            if (i + 1 >= argc) { *error = std::wstring(L"missing value after ") + a; return false; }
            *out = argv[++i];
            return true;
        };
        auto number = [&](long* out) {
            std::wstring v;
            if (!value(&v)) return false;
            wchar_t* end = nullptr;
            *out = std::wcstol(v.c_str(), &end, 10);
            if (v.empty() || *end || *out < 0) { *error = std::wstring(L"bad number after ") + a; return false; }
            return true;
        };
        if (IsSwitch(a, L"Embedding") || IsSwitch(a, L"Automation")) o->embedding = true;
        else if (IsSwitch(a, L"RegServer")) o->regServer = true;
        else if (IsSwitch(a, L"UnregServer")) o->unregServer = true;
        else if (IsSwitch(a, L"check")) o->check = true;
        else if (IsSwitch(a, L"config")) {
            if (!value(&o->configPath)) return false;
            wchar_t full[MAX_PATH];
            if (GetFullPathNameW(o->configPath.c_str(), MAX_PATH, full, nullptr)) o->configPath = full;
            o->keep += L" --config " + Quote(o->configPath);
        } else if (IsSwitch(a, L"flat-size")) {
            if (!number(&o->flatSize)) return false;
            o->keep += L" --flat-size " + std::to_wstring(o->flatSize);
        } else if (IsSwitch(a, L"linger")) {
            if (!number(&o->lingerMs)) return false;
            o->keep += L" --linger " + std::to_wstring(o->lingerMs);
        } else {
            *error = std::wstring(L"unknown argument ") + a;
            return false;
        }
    }
    return true;
}

bool LoadConfiguration(const Options& o, Config* config, std::wstring* error) {
    std::wstring path = o.configPath, text;
    if (path.empty()) {
        // The default file next to the executable, when there is one.
        std::wstring exe = ExePath();
        path = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"talvorn-sim.cfg";
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) path.clear();
    }
    if (!path.empty() && !ReadTextFile(path, &text)) {
        *error = L"cannot read " + path;
        return false;
    }
    if (!ParseConfig(text, config, error)) {
        *error = (path.empty() ? std::wstring(L"built-in configuration") : path) + L": " + *error;
        return false;
    }
    if (o.flatSize >= 0) config->settings.flatSize = static_cast<DWORD>(o.flatSize);
    if (o.lingerMs >= 0) config->settings.lingerMs = static_cast<DWORD>(o.lingerMs);
    return true;
}

ClassFactory g_factory;

struct Registrations {
    DWORD cookies[2] = {0, 0};
    HRESULT Register() {
        const CLSID* ids[2] = {&kClsidSimulation, &kClsidTalvorn};
        for (int i = 0; i < 2; ++i) {
            const HRESULT hr = CoRegisterClassObject(*ids[i], &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                                     &cookies[i]);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    void Revoke() {
        for (DWORD& c : cookies) {
            if (c) CoRevokeClassObject(c);
            c = 0;
        }
    }
};

int RunServer(const Options& o) {
    Lifetime::Initialize();
    StreamFormats::Register();
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        Report(L"CoInitializeEx failed");
        return 3;
    }
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                         EOAC_NONE, nullptr);
    Registrations reg;
    hr = reg.Register();
    if (FAILED(hr)) {
        Report(L"CoRegisterClassObject failed");
        reg.Revoke();
        CoUninitialize();
        return 3;
    }
    (void)o;
    const DWORD linger = AddressSpace::Instance().settings().lingerMs;
    // Before the first object, allow the activating client time to ask.
    constexpr DWORD kStartGrace = 10000;
    DWORD idleSince = GetTickCount();
    for (;;) {
        // The idle event wakes this loop when the last object goes, so the
        // linger time counts from then, however short the object lived.
        if (WaitForSingleObject(Lifetime::IdleEvent(), 250) == WAIT_OBJECT_0) idleSince = GetTickCount();
        UpdateStalledCount();
        Connection::CheckClientProcesses();
        if (Lifetime::Count() > 0) {
            idleSince = 0;
            continue;
        }
        const DWORD now = GetTickCount();
        if (idleSince == 0) idleSince = now;
        const DWORD wait = Lifetime::EverUsed() ? linger : (linger > kStartGrace ? linger : kStartGrace);
        if (now - idleSince < wait) continue;
        reg.Revoke();
        // An activation may have slipped in between the check and the
        // revocation: serve it.
        if (Lifetime::Count() == 0) break;
        if (FAILED(reg.Register())) break;
        idleSince = 0;
    }
    CoUninitialize();
    return 0;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    Options options;
    std::wstring error;
    if (!argv || !ParseOptions(argc, argv, &options, &error)) {
        Report(error.empty() ? L"cannot read the command line" : error);
        return 2;
    }
    LocalFree(argv);

    if (options.regServer || options.unregServer) {
        const bool ok = options.regServer ? RegisterServer(Quote(ExePath()) + options.keep, &error)
                                          : UnregisterServer(&error);
        if (!ok) Report(error);
        return ok ? 0 : 1;
    }

    Clock::Start();
    Config config;
    if (!LoadConfiguration(options, &config, &error)) {
        Report(error);
        return 2;
    }
    AddressSpace::Instance().Build(std::move(config));
    if (options.check) {
        const auto& s = AddressSpace::Instance().settings();
        Report(L"configuration OK: " + std::to_wstring(AddressSpace::Instance().ItemCount()) + L" items (flat branch " +
               s.flatBranch + L": " + std::to_wstring(s.flatSize) + L")");
        return 0;
    }
    return RunServer(options);
}
