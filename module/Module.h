// Module-wide data and the module's activation services.
//
// g_clsidRequested: the class identifier of the most recent
// DllGetClassObject call, whichever it was; the factory hands it to each
// server object it makes, which connects to it. Written and read without a lock: the last call
// wins for every server object constructed after it.
//
// The module's in-use count is frame/ModuleLock.h's.
//
// Threading: the exported functions run on whatever thread COM calls them
// on; the counts are interlocked.
#pragma once
#include <windows.h>
#include <objbase.h>

#include "frame/ModuleLock.h"

extern CLSID g_clsidRequested;

namespace talvorn {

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
