// Ends a run that does not end by itself:
//   - at the time limit (--timeout): prints a message, stops the script
//     (the stop event wakes a waiting Sleep, and the engine is asked to
//     interrupt the script thread), and when the script is still running a
//     grace period later, ends the process with kExitTimeout;
//   - after WScript.Quit, when the script caught the error that unwinds it
//     and runs on without calling WScript again: ends the process with the
//     Quit code after the same grace period.
// Ownership: owns its thread; Finish() (or the destructor) stops it.
// Threading: the watchdog thread reads HostState and calls only
// IActiveScript::InterruptScriptThread, which engines accept from any thread.
#pragma once
#include <activscp.h>

#include <string>

#include "tools/scripthost/HostState.h"

namespace talvorn::tools {

class Watchdog {
public:
    // timeoutMs 0: no time limit (Quit is still watched).
    Watchdog(HostState* state, DWORD timeoutMs, const std::wstring& scriptPath);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // The engine to interrupt; null once it is closed.
    void SetEngine(IActiveScript* engine);
    // The script has returned: nothing more to watch.
    void Finish();

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Watch();
    void Interrupt();

    HostState* m_state;
    DWORD m_timeoutMs;
    std::wstring m_scriptPath;
    HANDLE m_finished;
    HANDLE m_thread;
    CRITICAL_SECTION m_engineLock;
    IActiveScript* m_engine = nullptr;   // not owned; guarded by m_engineLock
};

}  // namespace talvorn::tools
