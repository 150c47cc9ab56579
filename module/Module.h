// Module-wide data and the module's activation services.
//
// g_clsidRequested: the class identifier of the most recent
// DllGetClassObject call, whichever it was; read by the server object's
// construction to connect. Written and read without a lock: the last call
// wins for every server object constructed after it.
//
// The module's in-use count is raised by every server object and browse
// enumerator construction and by LockServer(TRUE); destroying those objects
// does not lower it, so once one was made DllCanUnloadNow answers S_FALSE
// for the rest of the process.
//
// Threading: the exported functions run on whatever thread COM calls them
// on; the counts are interlocked.
#pragma once
#include <windows.h>
#include <objbase.h>

extern CLSID g_clsidRequested;

namespace talvorn {

void ModuleLock();     // raise the in-use count
void ModuleUnlock();   // lower it (LockServer(FALSE) only)
LONG ModuleLockCount();

// The application object's start: registers the module's factories; until
// it ran, DllGetClassObject serves no class. Runs at process attach
// (DllMain); a program linking the core statically calls it itself. Returns
// TRUE whatever the registration reports.
BOOL InitInstance();

// The bodies of the three exports, each inside the module's own context.
HRESULT ModuleGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT ModuleCanUnloadNow();
HRESULT ModuleRegisterServer();

// The server object's factory, for tests that look at its references.
IClassFactory* ServerFactory();

}  // namespace talvorn
