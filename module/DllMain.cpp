// TALVORN.dll entry points. The module exports exactly DllGetClassObject,
// DllCanUnloadNow and DllRegisterServer (see TALVORN.def); each runs inside
// the module's own context.
#include <windows.h>

#include "frame/ModuleContext.h"
#include "frame/Result.h"
#include "module/Module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        talvorn::GetModuleState()->hInstance = hInstance;
        DisableThreadLibraryCalls(hInstance);
        talvorn::InitInstance();   // never fails the load
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) try {
    return talvorn::ModuleGetClassObject(rclsid, riid, ppv);
} TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllCanUnloadNow() try { return talvorn::ModuleCanUnloadNow(); } TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllRegisterServer() try { return talvorn::ModuleRegisterServer(); } TALVORN_CATCH_ALL
