// What talvorn-register writes and removes under a classes root, in each
// registry view it is given files for (the 32-bit view holds the x86 DLLs,
// the 64-bit view the x64 ones; class, ProgID and local server are the same
// in both, so a client of either bitness finds TALVORN):
//   - the server object's class (the module's type-library identifier) with
//     TALVORN.dll as in-process server (Apartment) and the OPC server's
//     executable as local server, and the ProgID "OPC.Corvalinte";
//   - the OPC proxy/stub, through the proxy DLL's own DllRegisterServer /
//     DllUnregisterServer;
//   - the type library, through TALVORN.dll's own DllRegisterServer (which
//     registers the library embedded in its file); it has no
//     DllUnregisterServer, so removal goes through UnRegisterTypeLib;
//   - when the local server is our simulation server, its own class and
//     ProgIDs.
// No DLL surrogate is offered for hosts that have only the x86 DLL: the
// class's LocalServer32 (the OPC server) is what COM starts for an
// out-of-process request, and without it TALVORN in the surrogate would
// create itself instead of the OPC server.
// The DLLs of the tool's own bitness register through their own entry
// points; those of the other bitness cannot be loaded here, so the same
// entries are written for them by hand.
// Install validates every input before the first write; bad input leaves
// the registry exactly as it was. A write that fails part-way is undone by
// running the removal, so the result is never half an installation.
// Threading: called once from the tool's main thread.
#pragma once
#include <string>
#include <vector>

namespace talvorn::tools {

enum class Scope { Machine, User };   // HKLM\Software\Classes or HKCU\Software\Classes

// Process exit codes of the tool.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailed = 1,     // a registration step failed (what was written is undone)
    kExitUsage = 2,      // bad command line
    kExitBadInput = 3,   // an input file is missing or of the wrong kind; nothing changed
};

struct InstallRequest {
    std::wstring dll;           // x86 TALVORN.dll, for the 32-bit view
    std::wstring proxy;         // x86 OPC proxy/stub DLL
    std::wstring dll64;         // x64 TALVORN.dll, for the 64-bit view
    std::wstring proxy64;       // x64 OPC proxy/stub DLL
    std::wstring localServer;   // optional: the OPC server's executable
    std::wstring localServer64; // optional: the 64-bit view's, when it differs
    bool simulation = false;    // register the simulation server's class for localServer
    Scope scope = Scope::Machine;
    bool verbose = false;
};

struct UninstallRequest {
    std::wstring proxy;         // optional: otherwise the registered proxy DLL
    Scope scope = Scope::Machine;
    bool verbose = false;
};

// Fills in absolute paths and the simulation flag (a local server named
// talvorn-sim.exe is our simulation server). Returns false with a message
// when any input is unusable.
bool ValidateInstall(InstallRequest* request, std::wstring* error);
bool ValidateUninstall(UninstallRequest* request, std::wstring* error);

// Both print their errors (and, verbose, their steps) and return an exit code.
int Install(const InstallRequest& request);
int Uninstall(const UninstallRequest& request);

}  // namespace talvorn::tools
