// talvorn-register: writes and removes the registry entries TALVORN needs
// and does not write itself. See Registration.h for what is registered.
#include <windows.h>
#include <objbase.h>

#include <string>

#include "tools/common/ConsoleOut.h"
#include "tools/register/Registration.h"

using namespace talvorn::tools;

namespace {

// Usage prints this text alone on the error stream; Help joins it with kDetails on standard
// output.
const wchar_t kSynopsis[] =
    L"usage:\r\n"
    L"  talvorn-register.exe install --dll <TALVORN.dll> --proxy <opcproxy.dll>\r\n"
    L"                               [--dll64 <x64 TALVORN.dll> --proxy64 <x64 opcproxy.dll>]\r\n"
    L"                               [--local-server <OPC server exe>] [--local-server64 <exe>]\r\n"
    L"                               [--simulation] [--user] [--verbose]\r\n"
    L"  talvorn-register.exe uninstall [--proxy <opcproxy.dll>] [--user] [--verbose]\r\n"
    L"  talvorn-register.exe --help\r\n";

// The class identifiers, ProgIDs and exit code numbers are literals here, not built from the
// constants the code uses, so a change to those must be carried over by hand.
const wchar_t kDetails[] =
    L"\r\n"
    L"install registers, under HKEY_CLASSES_ROOT (HKLM\\Software\\Classes):\r\n"
    L"  - the class {3784CDD9-8BD1-4797-817B-32E9A687FA8C} with --dll as InprocServer32\r\n"
    L"    (ThreadingModel Apartment) and --local-server as LocalServer32, and the\r\n"
    L"    ProgID \"OPC.Corvalinte\";\r\n"
    L"  - the OPC proxy/stub, through the --proxy DLL's DllRegisterServer;\r\n"
    L"  - the type library embedded in --dll, through its DllRegisterServer;\r\n"
    L"  - with --simulation, or when --local-server is talvorn-sim.exe: the simulation\r\n"
    L"    server's class {C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C} (LocalServer32 = the\r\n"
    L"    same executable), ProgIDs \"TALVORN.Simulation.1\" and \"TALVORN.Simulation\".\r\n"
    L"The x86 DLLs (--dll, --proxy) go to the 32-bit registry view, the x64 ones\r\n"
    L"(--dll64, --proxy64) to the 64-bit view, under the same class and ProgID, so\r\n"
    L"32-bit and 64-bit clients each load their own; either pair may be left out.\r\n"
    L"The local server is the same in both views unless --local-server64 names\r\n"
    L"another one for the 64-bit view.\r\n"
    L"uninstall removes all of it from both views; the proxy/stub DLL is the one\r\n"
    L"registered, or --proxy.\r\n"
    L"\r\n"
    L"  --user     use HKEY_CURRENT_USER\\Software\\Classes instead (no administrator\r\n"
    L"             rights needed; the DLLs' own registration is redirected there too;\r\n"
    L"             Wine's COM reads classes from HKLM only, so under Wine these\r\n"
    L"             entries do not take part in activation)\r\n"
    L"  --verbose  print each step\r\n"
    L"\r\n"
    L"Paths are Windows paths (under Wine: Z:\\...). Every input is checked before\r\n"
    L"anything is written (existing file; an x86 DLL for the 32-bit view and an x64\r\n"
    L"one for the 64-bit view; TALVORN.dll carries its type\r\n"
    L"library; the proxy exports DllRegisterServer and DllUnregisterServer; the local\r\n"
    L"server is an executable): bad input changes nothing.\r\n"
    L"\r\n"
    L"exit codes: 0 done, 1 a registration step failed (what was written is removed),\r\n"
    L"            2 bad command line, 3 bad input file (nothing changed)\r\n";

// Returns the exit code so that wmain can report and leave in one statement; every call comes
// before an input file is checked or the registry is written.
int Usage(const std::wstring& error) {
    WriteLine(Stream::Err, L"talvorn-register: " + error);
    Write(Stream::Err, kSynopsis);
    return kExitUsage;
}

// Help that was asked for counts as success, hence standard output and exit code 0.
int Help() {
    Write(Stream::Out, std::wstring(kSynopsis) + kDetails);
    return kExitOk;
}

}  // namespace

// Parsing only fills the request structures, then the option combinations are checked, then the
// files; Install or Uninstall comes last, so an earlier failure leaves the registry alone.
int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Usage(L"no command given");
    std::wstring command = argv[1];
    if (command == L"--help" || command == L"-h" || command == L"/?") {
        return Help();
    }
    // Later code relies on this check: whatever is not install is treated as uninstall.
    if (command != L"install" && command != L"uninstall") return Usage(L"unknown command '" + command + L"'");
    bool install = command == L"install";

    // Both requests exist whichever command runs, so shared options are set in both and only the
    // matching one is used.
    InstallRequest in;
    UninstallRequest un;
    for (int i = 2; i < argc; ++i) {
        std::wstring a = argv[i];
        // Captures i by reference and moves it onto the value, so the loop's own ++i goes on
        // behind it. With "install --dll a.dll --user", i goes from 2 to 3 here and the loop
        // continues at 4. On failure neither i nor *out changes. A repeated option overwrites the
        // earlier value.
        auto value = [&](std::wstring* out) {
            // No path starts with "--": that is the next option, not a value.
            if (i + 1 >= argc || wcsncmp(argv[i + 1], L"--", 2) == 0) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        // Arguments are read left to right, so an unknown option before --help still ends in the
        // usage error.
        if (a == L"--help" || a == L"-h") {
            return Help();
        } else if (a == L"--user") {
            in.scope = un.scope = Scope::User;
        } else if (a == L"--verbose") {
            in.verbose = un.verbose = true;
        } else if (a == L"--proxy") {
            ok = value(install ? &in.proxy : &un.proxy);
        } else if (install && a == L"--dll") {
            // The install test in these branches sends "uninstall --dll" on to the unknown-option
            // error.
            ok = value(&in.dll);
        } else if (install && a == L"--local-server") {
            ok = value(&in.localServer);
        } else if (install && a == L"--dll64") {
            ok = value(&in.dll64);
        } else if (install && a == L"--proxy64") {
            ok = value(&in.proxy64);
        } else if (install && a == L"--local-server64") {
            ok = value(&in.localServer64);
        } else if (install && a == L"--simulation") {
            // ValidateInstall may also set this flag from the server's file name, but it never
            // clears it.
            in.simulation = true;
        } else {
            return Usage(L"unknown option '" + a + L"' for " + command);
        }
        if (!ok) return Usage(a + L" needs a value");
    }

    // Type library registration and the DLLs' own entry points want COM.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int rc;
    std::wstring error;
    if (install) {
        // Either pair alone is enough: with only --dll64 and --proxy64, Install skips the 32-bit
        // view.
        if (in.dll.empty() && in.dll64.empty()) return Usage(L"install needs --dll");
        if (!in.dll.empty() && in.proxy.empty()) return Usage(L"install needs --proxy");
        // Reached with --dll empty only when --dll64 was given, as the first check catches the
        // rest; it stops a stray --proxy from being silently ignored.
        if (in.dll.empty() && !in.proxy.empty()) return Usage(L"install needs --dll");
        if (!in.dll64.empty() && in.proxy64.empty()) return Usage(L"--dll64 needs --proxy64");
        if (in.dll64.empty() && !in.proxy64.empty()) return Usage(L"--proxy64 needs --dll64");
        // Only the 64-bit view reads this path, and Install skips that view when --dll64 is empty.
        if (!in.localServer64.empty() && in.dll64.empty()) return Usage(L"--local-server64 needs --dll64");
        // The simulation class gets its LocalServer32 from this path, so an empty one would
        // register an empty command line.
        if (in.simulation && in.localServer.empty()) return Usage(L"--simulation needs --local-server");
        // Validation must run first: it turns the paths in the request into absolute ones, and
        // Install takes them as they are.
        rc = ValidateInstall(&in, &error) ? Install(in) : kExitBadInput;
    } else {
        rc = ValidateUninstall(&un, &error) ? Uninstall(un) : kExitBadInput;
    }
    // Install and Uninstall print their own errors and return only 0 or 1, so this code always
    // comes from validation, which has filled in error.
    if (rc == kExitBadInput) WriteLine(Stream::Err, L"talvorn-register: " + error + L" (nothing was changed)");
    // S_FALSE (COM already initialized on this thread) also needs a matching CoUninitialize; a
    // failed call must not get one.
    if (SUCCEEDED(hr)) CoUninitialize();
    return rc;
}
