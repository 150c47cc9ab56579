#include "frame/ModuleContext.h"

#include <new>

namespace talvorn {

namespace {
ModuleState g_moduleState;
volatile LONG g_slot = static_cast<LONG>(TLS_OUT_OF_INDEXES);
// Shared by threads whose own state could not be allocated (out of memory
// or out of slots): the bookkeeping of those threads mixes, nothing breaks.
FrameThreadState g_fallback;

DWORD Slot() {
    const DWORD slot = static_cast<DWORD>(g_slot);
    if (slot != TLS_OUT_OF_INDEXES) return slot;
    // A program that links the frame statically has no process attach of
    // ours: the first lookup allocates the slot, once.
    const DWORD mine = TlsAlloc();
    if (mine == TLS_OUT_OF_INDEXES) return mine;
    const LONG before = InterlockedCompareExchange(&g_slot, static_cast<LONG>(mine), static_cast<LONG>(TLS_OUT_OF_INDEXES));
    if (before == static_cast<LONG>(TLS_OUT_OF_INDEXES)) return mine;
    TlsFree(mine);
    return static_cast<DWORD>(before);
}

FrameThreadState* NewThreadFrame() {
    const DWORD slot = Slot();
    if (slot == TLS_OUT_OF_INDEXES) return &g_fallback;
    if (void* p = TlsGetValue(slot)) return static_cast<FrameThreadState*>(p);
    FrameThreadState* state = new (std::nothrow) FrameThreadState();
    if (!state) return &g_fallback;
    if (!TlsSetValue(slot, state)) {
        delete state;
        return &g_fallback;
    }
    return state;
}
}  // namespace

ModuleState* GetModuleState() { return &g_moduleState; }

FrameThreadState* ThisThreadFrame() {
    // TlsGetValue clears the thread's last error; a member's guard must not.
    const DWORD error = GetLastError();
    const DWORD slot = static_cast<DWORD>(g_slot);
    void* p = slot != TLS_OUT_OF_INDEXES ? TlsGetValue(slot) : nullptr;
    FrameThreadState* state = p ? static_cast<FrameThreadState*>(p) : NewThreadFrame();
    SetLastError(error);
    return state;
}

ModuleState* CurrentModuleState() { return ThisThreadFrame()->pCurrent; }

void FrameProcessAttach() { Slot(); }

void FrameThreadDetach() {
    const DWORD slot = static_cast<DWORD>(g_slot);
    if (slot == TLS_OUT_OF_INDEXES) return;
    delete static_cast<FrameThreadState*>(TlsGetValue(slot));
    TlsSetValue(slot, nullptr);
}

void FrameProcessDetach() {
    FrameThreadDetach();
    const DWORD slot = static_cast<DWORD>(InterlockedExchange(&g_slot, static_cast<LONG>(TLS_OUT_OF_INDEXES)));
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}

AutoModuleContext::AutoModuleContext(ModuleState* state)
    : m_pThread(ThisThreadFrame()), m_pPrevious(m_pThread->pCurrent) {
    m_pThread->pCurrent = state;
}

// The guard's own thread: the frame state found at construction is this
// thread's.
AutoModuleContext::~AutoModuleContext() { m_pThread->pCurrent = m_pPrevious; }

}  // namespace talvorn
