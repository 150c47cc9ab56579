// Module context: the per-module state that every exported function and
// every interface member makes current for the duration of the call.
//
// Threading: the "current" pointer is per thread, so calls on different
// threads (the advise sink may run on an RPC thread) never see each other's
// context. A guard restores the caller's context on every way out.
#pragma once
#include <windows.h>

namespace talvorn {

struct ModuleState {
    HINSTANCE hInstance = nullptr;   // the module's own instance handle
};

// The one module state of TALVORN; hInstance is filled at process attach
// (or by a test program linking the core statically).
ModuleState* GetModuleState();

// The module state current on this thread, null outside any call.
ModuleState* CurrentModuleState();

class AutoModuleContext {
public:
    explicit AutoModuleContext(ModuleState* state);
    ~AutoModuleContext();
    AutoModuleContext(const AutoModuleContext&) = delete;
    AutoModuleContext& operator=(const AutoModuleContext&) = delete;

private:
    ModuleState* m_pPrevious;
};

}  // namespace talvorn
