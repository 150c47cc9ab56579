// TALVORN.dll entry points. The module exports exactly DllGetClassObject,
// DllCanUnloadNow and DllRegisterServer (see TALVORN.def); each runs inside
// the module's own context.
#include <windows.h>

#include "frame/ModuleContext.h"
#include "module/Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        talvorn::GetModuleState()->hInstance = hInstance;
        DisableThreadLibraryCalls(hInstance);
        talvorn::InitInstance();   // never fails the load
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return talvorn::ModuleGetClassObject(rclsid, riid, ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return talvorn::ModuleCanUnloadNow(); }

extern "C" HRESULT WINAPI DllRegisterServer() { return talvorn::ModuleRegisterServer(); }
