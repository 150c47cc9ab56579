// What the script thread, the watchdog and the message-box watcher share
// about one run: why it is ending, and the exit code.
// Ownership: one instance, owned by main, outlives every thread using it.
// Threading: the flags are read and written from any thread (interlocked);
// the stop event is manual-reset and is set once, when the run must end
// (WScript.Quit or the time limit), so that a waiting Sleep returns at once.
#pragma once
#include <windows.h>

namespace talvorn::tools {

enum HostExitCode : int {
    kExitScriptError = 1,   // a compilation or runtime error was reported
    kExitUsage = 2,         // bad command line or unreadable script file
    kExitTimeout = 3,       // the --timeout limit was reached
    kExitHostFailure = 4,   // the script engine could not be started
};

class HostState {
public:
    HostState() : m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~HostState() { CloseHandle(m_stop); }
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;

    HANDLE stopEvent() const { return m_stop; }
    bool stopping() const { return WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0; }

    // First caller wins: a Quit after the time limit does not change the
    // outcome, nor the other way round.
    bool RequestQuit(int code) { return Settle(kQuit, code); }
    bool RequestTimeout() { return Settle(kTimedOut, kExitTimeout); }
    void NoteScriptError() { InterlockedExchange(&m_scriptError, 1); }

    bool quitRequested() const { return m_reason == kQuit; }
    bool timedOut() const { return m_reason == kTimedOut; }
    bool scriptError() const { return m_scriptError != 0; }
    int exitCode() const { return m_exitCode; }

private:
    enum : LONG { kRunning = 0, kQuit = 1, kTimedOut = 2 };
    bool Settle(LONG reason, int code) {
        if (InterlockedCompareExchange(&m_reason, reason, kRunning) != kRunning) return false;
        m_exitCode = code;
        SetEvent(m_stop);
        return true;
    }

    HANDLE m_stop;
    volatile LONG m_reason = kRunning;
    volatile LONG m_scriptError = 0;
    volatile int m_exitCode = 0;
};

}  // namespace talvorn::tools
