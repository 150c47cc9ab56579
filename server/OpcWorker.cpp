// OpcWorker: the call thread of one connection and the bound on its calls.
#include "server/OpcWorker.h"

#include <objbase.h>

#include <cwchar>
#include <new>

#include "frame/ModuleContext.h"
#include "server/CallTimeoutSetting.h"


namespace talvorn {

namespace {

const DWORD kNoOverride = static_cast<DWORD>(-1);
volatile LONG g_dwTimeoutOverride = static_cast<LONG>(kNoOverride);
volatile LONG g_nRunning = 0;

// What a waiting caller and the thread share for one call: whichever side
// lets go last frees it, so a caller that stopped waiting leaves nothing
// behind that the thread still writes to.
struct CallState {
    std::function<HRESULT()> job;
    HRESULT hr = E_FAIL;
    HANDLE done = nullptr;
    // kRunning, then kFinished set by the thread; kWaited set by the caller
    // before it blocks on `done`, which the thread then sets. Whoever moves
    // it first decides whether the event is used at all.
    volatile LONG phase = 0;
    ~CallState() {
        if (done) CloseHandle(done);
    }
};
const LONG kRunning = 0, kFinished = 1, kWaited = 2;

// How long each side looks for the other before it blocks in the kernel.
// Under Wine every event set and wait is a round trip to the wine server,
// and each wakes a thread: a call handed over and answered through events
// costs far more than the call to an in-process server itself. A caller
// making calls in a row finds the thread still looking for work, and a
// short call is answered while the caller still looks: neither enters the
// kernel. On one processor looking only delays the other side. The caller
// looks about as long as blocking would cost it (the message-dispatching
// wait and the event set by the thread, several round trips to the wine
// server): a call that woke the thread is answered some tens of
// microseconds later, and a caller that blocked on it came back so late
// that the thread had gone to sleep again before the next call.
const double kCallerSpinSeconds = 250e-6;
const double kThreadSpinSeconds = 200e-6;

double SpinBudget(double seconds) {
    static const bool several = [] {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return si.dwNumberOfProcessors > 1;
    }();
    return several ? seconds : 0;
}

// True as soon as ready() is, false when the time ran out first.
template <class Ready>
bool SpinUntil(Ready ready, double seconds) {
    if (ready()) return true;
    if (seconds <= 0) return false;
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER start, now;
    QueryPerformanceCounter(&start);
    const LONGLONG ticks = static_cast<LONGLONG>(seconds * static_cast<double>(frequency));
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            YieldProcessor();
        }
        QueryPerformanceCounter(&now);
        if (now.QuadPart - start.QuadPart >= ticks) return ready();
    }
}

}  // namespace

OpcWorker::OpcWorker(DWORD timeoutMs) : m_dwTimeout(timeoutMs) { InitializeCriticalSection(&m_lock); }

OpcWorker::~OpcWorker() {
    for (HANDLE event : m_events) CloseHandle(event);
    DeleteCriticalSection(&m_lock);
}

OpcWorker* OpcWorker::Start(DWORD timeoutMs) {
    // The queue allocates as it is made: out of memory there is no worker.
    OpcWorker* worker = nullptr;
    try {
        worker = new OpcWorker(timeoutMs);
    } catch (...) {
        return nullptr;
    }
    // The thread's own reference on the module: given back by
    // FreeLibraryAndExitThread, the last thing the thread does.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&OpcWorker::ThreadMain),
                            &self)) {
        delete worker;
        return nullptr;
    }
    InterlockedIncrement(&g_nRunning);
    HANDLE thread = CreateThread(nullptr, 0, &OpcWorker::ThreadMain, worker, 0, &worker->m_dwThreadId);
    if (!thread) {
        InterlockedDecrement(&g_nRunning);
        FreeLibrary(self);
        delete worker;
        return nullptr;
    }
    CloseHandle(thread);
    return worker;
}

ULONG OpcWorker::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

ULONG OpcWorker::Release() {
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) {
        // The thread finishes what is queued (releases of the OPC
        // interfaces), then ends and frees this object. Nobody waits for
        // it: a thread stuck in a hung server ends with the process.
        // Woken under the lock: once the thread sees m_bQuit it may end
        // and free this object.
        EnterCriticalSection(&m_lock);
        m_bQuit = true;
        if (MustWake()) WakeConditionVariable(&m_wake);
        LeaveCriticalSection(&m_lock);
    }
    return static_cast<ULONG>(refs);
}

bool OpcWorker::Post(std::function<void()> job) {
    bool queued = false, wake = false;
    EnterCriticalSection(&m_lock);
    try {
        m_queue.push_back(std::move(job));
        InterlockedIncrement(&m_nQueued);
        queued = true;
        wake = MustWake();
    } catch (...) {
    }
    LeaveCriticalSection(&m_lock);
    if (wake) WakeConditionVariable(&m_wake);
    return queued;
}

void OpcWorker::Nudge() {
    // Looked at without the lock first: a thread awake needs nothing, and
    // the lock would cost the caller more than the look.
    if (!m_bSleeping) return;
    bool wake = false;
    EnterCriticalSection(&m_lock);
    if (m_bSleeping && !m_bNudged) {
        m_bNudged = true;
        wake = true;
    }
    LeaveCriticalSection(&m_lock);
    if (wake) WakeConditionVariable(&m_wake);
}

HRESULT OpcWorker::Call(std::function<HRESULT()> job, bool* ran) {
    if (ran) *ran = false;
    if (Dead()) return E_FAIL;
    if (OnWorkerThread()) {
        const HRESULT hr = job();
        if (ran) *ran = true;
        return hr;
    }
    std::shared_ptr<CallState> state;
    try {
        state = std::make_shared<CallState>();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    state->done = TakeEvent();
    if (!state->done) return E_OUTOFMEMORY;
    state->job = std::move(job);
    bool queued = false, wake = false;
    EnterCriticalSection(&m_lock);
    try {
        m_queue.push_back([state] {
            state->hr = state->job();
            // What the job holds goes here, on the thread it belongs to.
            state->job = nullptr;
            if (InterlockedExchange(&state->phase, kFinished) == kWaited) SetEvent(state->done);
        });
        InterlockedIncrement(&m_nQueued);
        queued = true;
        wake = MustWake();
    } catch (...) {
    }
    LeaveCriticalSection(&m_lock);
    if (!queued) return E_OUTOFMEMORY;
    if (wake) WakeConditionVariable(&m_wake);

    auto finished = [&] { return InterlockedCompareExchange(&state->phase, kRunning, kRunning) == kFinished; };
    HRESULT hrWait = S_OK;
    bool waited = false;
    if (!SpinUntil(finished, SpinBudget(kCallerSpinSeconds)) &&
        InterlockedCompareExchange(&state->phase, kWaited, kRunning) == kRunning) {
        waited = true;
        const DWORD bound = m_dwTimeout ? m_dwTimeout : INFINITE;
        DWORD index = 0;
        hrWait = CoWaitForMultipleHandles(0, bound, 1, &state->done, &index);
        if (hrWait == CO_E_NOTINITIALIZED) {
            // A caller outside COM has no messages to dispatch for COM.
            const DWORD w = WaitForSingleObject(state->done, bound);
            hrWait = w == WAIT_OBJECT_0 ? S_OK : RPC_S_CALLPENDING;
        }
    }
    if (hrWait == RPC_S_CALLPENDING) {
        InterlockedExchange(&m_bDead, 1);
        return RPC_E_TIMEOUT;
    }
    if (FAILED(hrWait)) {
        // The wait itself failed (a message filter cancelled it): the call
        // may still run; the connection cannot be trusted any more.
        InterlockedExchange(&m_bDead, 1);
        return hrWait;
    }
    if (ran) *ran = true;
    // The job has ended (it set the event last, if at all): the event
    // serves the next call, so that a connection in steady use keeps a
    // steady handle count.
    GiveBackEvent(state->done, waited);
    state->done = nullptr;
    return state->hr;
}

HANDLE OpcWorker::TakeEvent() {
    HANDLE event = nullptr;
    EnterCriticalSection(&m_lock);
    if (!m_events.empty()) {
        event = m_events.back();
        m_events.pop_back();
    }
    LeaveCriticalSection(&m_lock);
    return event ? event : CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

void OpcWorker::GiveBackEvent(HANDLE event, bool signalled) {
    if (signalled) ResetEvent(event);
    bool kept = false;
    EnterCriticalSection(&m_lock);
    try {
        m_events.push_back(event);
        kept = true;
    } catch (...) {
    }
    LeaveCriticalSection(&m_lock);
    if (!kept) CloseHandle(event);
}

DWORD WINAPI OpcWorker::ThreadMain(void* param) {
    auto* worker = static_cast<OpcWorker*>(param);
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OpcWorker::ThreadMain), &self);
    const HRESULT hrInit = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    worker->Run();
    delete worker;
    if (SUCCEEDED(hrInit)) CoUninitialize();
    InterlockedDecrement(&g_nRunning);
    FreeLibraryAndExitThread(self, 0);
    return 0;
}

void OpcWorker::Run() {
    for (;;) {
        std::function<void()> job;
        bool quit = false;
        EnterCriticalSection(&m_lock);
        if (!m_queue.empty()) {
            job = std::move(m_queue.front());
            m_queue.pop_front();
            InterlockedDecrement(&m_nQueued);
        } else {
            quit = m_bQuit;
        }
        LeaveCriticalSection(&m_lock);
        if (job) {
            // The calls run in the module's context, as they did on the
            // client's thread inside each member.
            AutoModuleContext ctx(GetModuleState());
            job();
            continue;
        }
        if (quit) return;
        auto queued = [this] { return InterlockedCompareExchange(&m_nQueued, 0, 0) != 0; };
        if (SpinUntil(queued, SpinBudget(kThreadSpinSeconds))) continue;
        // Whoever queues looks at m_bSleeping under the lock after queueing,
        // and the thread looks at the queue under the lock before it sleeps:
        // no job waits for a wake that never comes.
        EnterCriticalSection(&m_lock);
        m_bSleeping = true;
        while (m_queue.empty() && !m_bQuit && !m_bNudged) SleepConditionVariableCS(&m_wake, &m_lock, INFINITE);
        m_bSleeping = false;
        m_bNudged = false;
        LeaveCriticalSection(&m_lock);
    }
}

LONG OpcWorkersRunning() { return InterlockedCompareExchange(&g_nRunning, 0, 0); }

DWORD CallTimeoutOverride() { return static_cast<DWORD>(InterlockedCompareExchange(&g_dwTimeoutOverride, 0, 0)); }

void SetCallTimeoutOverride(DWORD ms, bool clear) {
    InterlockedExchange(&g_dwTimeoutOverride, static_cast<LONG>(clear ? kNoOverride : ms));
}

DWORD CallTimeoutForNewServers(REFCLSID clsid) {
    const DWORD override = CallTimeoutOverride();
    if (override != kNoOverride) return override;
    return ReadCallTimeoutSetting(clsid);
}

}  // namespace talvorn
