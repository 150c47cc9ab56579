// Module context: the per-module state that every exported function and
// every interface member makes current for the duration of the call.
//
// Threading: the "current" pointer is per thread, so calls on different
// threads (the advise sink may run on an RPC thread) never see each other's
// context. A guard restores the caller's context on every way out.
//
// The thread's frame state also keeps the error-report bookkeeping of
// ErrorInfo, so a member's guard reaches both with one thread-local lookup.
// That lookup is a Win32 TLS slot: every member of every object makes it,
// and the compiler's thread_local (emulated TLS with this toolchain) costs
// several times as much per lookup.
// Ownership: the module owns the slot (allocated at process attach, or at
// the first lookup in a program that links the frame statically, freed at
// process detach); each thread's state is allocated at the thread's first
// lookup and freed when the thread detaches.
#pragma once
#include <windows.h>

namespace talvorn {

struct ModuleState {
    HINSTANCE hInstance = nullptr;   // the module's own instance handle
};

class TypeLibraryBatch;

// Per-thread state of the frame; one per thread, reached only on its thread.
struct FrameThreadState {
    ModuleState* pCurrent = nullptr;   // the current module context
    DWORD dwErrorReports = 0;          // reports made on this thread (ErrorInfo)
    bool bErrorPending = false;        // a report of ours may sit unread (ErrorInfo)
    TypeLibraryBatch* pTypeLibraryBatch = nullptr;   // the innermost batch (TypeInfo)
};
// Never null; GetLastError is left as it was.
FrameThreadState* ThisThreadFrame();

// The module's entry point reports these: the slot is allocated at process
// attach and freed at detach, and a thread's state goes with the thread.
void FrameProcessAttach();
void FrameThreadDetach();
void FrameProcessDetach();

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

protected:
    FrameThreadState* m_pThread;

private:
    ModuleState* m_pPrevious;
};

}  // namespace talvorn
