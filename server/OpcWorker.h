// OpcWorker: the thread on which one server object's calls into the OPC
// server run, so that the client's thread can stop waiting for a server
// that stopped answering.
//
// Ownership: shared, counted (AddRef/Release). The server object and every
// bounded OPC interface made for its connection hold one reference; the
// thread holds none, but keeps the module loaded while it runs, so that an
// unload cannot pull code from under a thread still stuck in a call. The
// jobs a caller hands over are shared between the caller and the thread:
// whichever lets go last frees them, so a call the caller stopped waiting
// for can still finish safely later.
//
// Threading: the thread lives in the multithreaded apartment: the OPC
// interfaces, activation included, are made and called there, and the OPC
// server's notifications arrive on COM's threads of that apartment. Call and
// Post are used from any thread; Call run on the worker's own thread (a
// re-entrant call from inside an OPC call) runs the job in place.
//
// The bound: Call waits at most Timeout() milliseconds (0: no bound),
// dispatching messages as COM's own outgoing-call wait does, so client
// callbacks and re-entrancy behave as with a direct call to another
// process; before either side blocks, it looks for the other for some tens
// of microseconds (OpcWorker.cpp says why). When the bound passes, the
// connection is dead for good: the call answers RPC_E_TIMEOUT, later calls
// answer E_FAIL at once, and nothing more is waited for.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace talvorn {

class OpcWorker {
public:
    // A new worker with its thread started, or null without resources.
    static OpcWorker* Start(DWORD timeoutMs);

    ULONG AddRef();
    ULONG Release();

    // Runs job on the worker and waits for its result within the bound.
    // RPC_E_TIMEOUT when the bound passed (the connection is then dead),
    // E_FAIL at once on a dead connection. *ran tells whether the job ran
    // to its end before the return: only then may its results be read. The
    // job must own everything it touches: it may run after this returns.
    HRESULT Call(std::function<HRESULT()> job, bool* ran = nullptr);
    // Queues job without waiting (reference releases); a dead connection's
    // thread runs it only if the OPC server answers again. False when there
    // was no memory to queue it.
    bool Post(std::function<void()> job);
    // A call follows soon: a sleeping thread is woken now and looks for
    // work as after a job, so that the call finds it awake instead of
    // paying for the wake (tens of microseconds). Never blocks.
    void Nudge();

    bool Dead() const { return m_bDead != 0; }
    DWORD Timeout() const { return m_dwTimeout; }
    bool OnWorkerThread() const { return GetCurrentThreadId() == m_dwThreadId; }

private:
    explicit OpcWorker(DWORD timeoutMs);
    ~OpcWorker();
    static DWORD WINAPI ThreadMain(void* param);
    void Run();
    // The completion events of calls, reused: a new one only when none is
    // free (a first call, or calls nested by re-entrancy).
    HANDLE TakeEvent();
    void GiveBackEvent(HANDLE event, bool signalled);
    // Under m_lock, after a job or the end was queued: whether the thread
    // sleeps on m_wake and must be woken.
    bool MustWake() const { return m_bSleeping; }

    volatile LONG m_refs = 1;
    volatile LONG m_bDead = 0;
    volatile LONG m_nQueued = 0;       // jobs in m_queue, read without the lock
    const DWORD m_dwTimeout;
    DWORD m_dwThreadId = 0;
    // What the thread sleeps on while nothing is queued. A condition
    // variable, not an event: under Wine it waits and wakes in the process
    // (a futex), where setting an event is a round trip to the wine server
    // that cost a call after a pause 100 us and more.
    CONDITION_VARIABLE m_wake = CONDITION_VARIABLE_INIT;
    CRITICAL_SECTION m_lock;           // guards m_queue, m_bQuit, m_bSleeping and m_bNudged
    volatile bool m_bSleeping = false; // the thread waits on m_wake (read unlocked by Nudge)
    bool m_bNudged = false;            // Nudge woke the thread, no job for it yet
    std::deque<std::function<void()>> m_queue;
    std::vector<HANDLE> m_events;      // guarded by m_lock
    bool m_bQuit = false;
};

// Worker threads of this process that have not ended yet.
LONG OpcWorkersRunning();

// The bound for server objects made from now on in this process: the value
// set by SetCallTimeoutOverride if any, else the process's environment
// variable TALVORN_CALL_TIMEOUT (decimal milliseconds; the script companion
// sets it, being another module of the process), else the DWORD
// "CallTimeout" (milliseconds) under the class's registry key, else 60
// seconds.
DWORD CallTimeoutForNewServers(REFCLSID clsid);
// Sets (ms) or, with clear, forgets the process-wide override.
void SetCallTimeoutOverride(DWORD ms, bool clear = false);
// The override, or (DWORD)-1 when none is set.
DWORD CallTimeoutOverride();

}  // namespace talvorn
