// TALVORN.dll entry points. The module exports exactly DllGetClassObject,
// DllCanUnloadNow and DllRegisterServer (see TALVORN.def); each runs inside
// the module's own context.
#include <windows.h>

#include "frame/ModuleContext.h"
#include "frame/Result.h"
#include "module/Module.h"

// Thread notifications stay on: a thread that called into the module
// leaves its frame state behind otherwise.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        talvorn::GetModuleState()->hInstance = hInstance;
        talvorn::FrameProcessAttach();
        talvorn::InitInstance();   // never fails the load
    } else if (reason == DLL_THREAD_DETACH) {
        talvorn::FrameThreadDetach();
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        // Unloaded by FreeLibrary; at process exit the memory goes anyway.
        talvorn::FrameProcessDetach();
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) try {
    return talvorn::ModuleGetClassObject(rclsid, riid, ppv);
} TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllCanUnloadNow() try { return talvorn::ModuleCanUnloadNow(); } TALVORN_CATCH_ALL

extern "C" HRESULT WINAPI DllRegisterServer() try { return talvorn::ModuleRegisterServer(); } TALVORN_CATCH_ALL
