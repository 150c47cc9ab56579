// The main of the dying-server test: the apartment, the malloc spy with the
// BSTR cache off, the message-box watcher, the registrations of this Wine
// prefix, then googletest.
//
//   test_serverdeath.exe [--layer=dll|core] [gtest options]
//
// Registration: talvorn-register.exe installs TALVORN.dll (class, ProgID
// "OPC.Corvalinte", type library), the proxy/stub and talvorn-sim.exe as
// TALVORN's local server, as ./run does in the build's prefix; then the
// local server's command line gets the configuration written here, whose
// asynchronous completions come long after every scenario has ended, so
// the reads and writes a scenario starts are still pending when the server
// dies. Skipped when the prefix already holds exactly these entries.
//
// --layer=core registers this program's own copy of the layer's class
// object for in-process activation of TALVORN's class (see DyingServer.h).
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "DyingServer.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "support/TestProcess.h"

namespace {

using talvorn::serverdeath::Layer;

const char kSimConfig[] =
    "# test_serverdeath.exe: the default address space; asynchronous\n"
    "# completions come long after a scenario has ended.\n"
    "async.delay = 600000\n";

std::wstring BinDir() {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring path(buf, n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring ReadClassesDefault(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"";
    wchar_t value[2048] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    const LONG rc = RegQueryValueExW(h, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? std::wstring(value) : L"";
}

bool WriteClassesDefault(const std::wstring& key, const std::wstring& value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

DWORD RunAndWait(std::wstring commandLine) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 0xFFFFFFFF;
    DWORD code = 0xFFFFFFFE;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

bool WriteConfig(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, kSimConfig, sizeof kSimConfig - 1, &written, nullptr);
    CloseHandle(h);
    return ok && written == sizeof kSimConfig - 1;
}

bool Register() {
    const std::wstring bin = BinDir();
    const std::wstring config = bin + L"serverdeath-sim.cfg";
    if (!WriteConfig(config)) {
        std::fprintf(stderr, "cannot write %ls\n", config.c_str());
        return false;
    }
    const std::wstring clsid = L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}";
    const std::wstring dll = bin + L"TALVORN.dll";
    const std::wstring local = L"\"" + bin + L"talvorn-sim.exe\" --config \"" + config + L"\"";
    if (ReadClassesDefault(clsid + L"\\InprocServer32") == dll &&
        ReadClassesDefault(clsid + L"\\LocalServer32") == local &&
        !ReadClassesDefault(L"OPC.Corvalinte\\CLSID").empty())
        return true;
    // The tool puts each DLL in the registry view of its bitness: an x64
    // build's DLLs are its 64-bit pair.
    const bool x64 = sizeof(void*) == 8;
    const DWORD rc = RunAndWait(L"\"" + bin + L"talvorn-register.exe\" install " + (x64 ? L"--dll64" : L"--dll") +
                                L" \"" + dll + L"\" " + (x64 ? L"--proxy64" : L"--proxy") + L" \"" + bin +
                                L"opcproxy.dll\" --local-server \"" + bin + L"talvorn-sim.exe\"");
    if (rc != 0) {
        std::fprintf(stderr, "talvorn-register.exe install failed: %lu\n", static_cast<unsigned long>(rc));
        return false;
    }
    if (!WriteClassesDefault(clsid + L"\\LocalServer32", local)) {
        std::fprintf(stderr, "cannot write TALVORN's LocalServer32\n");
        return false;
    }
    return true;
}

// This program's copy of the layer answers in-process activations of
// TALVORN's class; its local-server activation (the OPC server) is not
// touched by an in-process registration and still starts talvorn-sim.exe.
bool RegisterCoreClassObject() {
    talvorn::InitInstance();
    IClassFactory* factory = nullptr;
    HRESULT hr = talvorn::ModuleGetClassObject(talvorn::ModuleClassId(), IID_IClassFactory,
                                               reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        std::fprintf(stderr, "ModuleGetClassObject failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return false;
    }
    DWORD cookie = 0;
    hr = CoRegisterClassObject(talvorn::ModuleClassId(), factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) {
        std::fprintf(stderr, "CoRegisterClassObject failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int rc = talvorn::test::BeginTestProcess()) return rc;

    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--layer=core") == 0) {
            talvorn::serverdeath::SetActiveLayer(Layer::Core);
        } else if (std::strcmp(argv[i], "--layer=dll") == 0) {
            talvorn::serverdeath::SetActiveLayer(Layer::Dll);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!GTEST_FLAG_GET(list_tests)) {
        if (!Register()) return 1;
        if (talvorn::serverdeath::ActiveLayer() == Layer::Core && !RegisterCoreClassObject()) return 1;
    }

    const int rc = RUN_ALL_TESTS();
    talvorn::test::EndTestProcess();
    return rc;
}
