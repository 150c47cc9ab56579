#include "tools/scripthost/Watchdog.h"

#include "tools/common/ConsoleOut.h"

namespace talvorn::tools {
namespace {

// How long a stopped script gets to unwind before the process is ended.
const DWORD kGraceMs = 1000;

std::wstring Seconds(DWORD ms) {
    wchar_t buf[32];
    swprintf(buf, 32, L"%g", ms / 1000.0);
    return buf;
}

}  // namespace

Watchdog::Watchdog(HostState* state, DWORD timeoutMs, const std::wstring& scriptPath)
    : m_state(state), m_timeoutMs(timeoutMs), m_scriptPath(scriptPath),
      m_finished(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&m_engineLock);
    m_thread = CreateThread(nullptr, 0, &Watchdog::ThreadMain, this, 0, nullptr);
}

Watchdog::~Watchdog() {
    Finish();
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    CloseHandle(m_finished);
    DeleteCriticalSection(&m_engineLock);
}

void Watchdog::SetEngine(IActiveScript* engine) {
    EnterCriticalSection(&m_engineLock);
    m_engine = engine;
    LeaveCriticalSection(&m_engineLock);
}

void Watchdog::Finish() { SetEvent(m_finished); }

DWORD WINAPI Watchdog::ThreadMain(void* self) {
    static_cast<Watchdog*>(self)->Watch();
    return 0;
}

void Watchdog::Interrupt() {
    EnterCriticalSection(&m_engineLock);
    if (m_engine) {
        EXCEPINFO info = {};
        info.scode = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        m_engine->InterruptScriptThread(SCRIPTTHREADID_ALL, &info, 0);
    }
    LeaveCriticalSection(&m_engineLock);
}

void Watchdog::Watch() {
    HANDLE waits[2] = {m_finished, m_state->stopEvent()};
    DWORD limit = m_timeoutMs ? m_timeoutMs : INFINITE;
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, limit);
    if (w == WAIT_OBJECT_0) return;   // finished in time
    if (w == WAIT_TIMEOUT && m_state->RequestTimeout()) {
        WriteLine(Stream::Err, m_scriptPath + L": timed out after " + Seconds(m_timeoutMs) + L" s; stopping the script");
        Interrupt();
    }
    // Stopping (time limit or Quit): the script has the grace period to
    // unwind; one that runs on (an endless loop, a caught Quit) is ended.
    if (WaitForSingleObject(m_finished, kGraceMs) == WAIT_OBJECT_0) return;
    if (m_state->timedOut())
        WriteLine(Stream::Err, m_scriptPath + L": the script did not stop; ending the process");
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(m_state->exitCode()));
}

}  // namespace talvorn::tools
