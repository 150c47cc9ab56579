/*
 * Gives the bench its surroundings: a message loop with a time limit, memory figures, a thread
 * that closes dialog boxes, and a temporary configuration for the simulation server. BoxWatcher
 * shares m_seen between its own thread and the callers of Seen() under m_lock. SimConfiguration
 * goes from Apply, which saves two registry values before it replaces them, to Restore, which
 * writes them back.
 */
#include "bench/Environment.h"

#include <psapi.h>

#include <cstdio>

#include "bench/Measure.h"
#include "tools/common/HeapBytes.h"
#include "tools/common/LocalServerCommand.h"

namespace bench {

// done() runs after each dispatched message and again when the queue is empty, so it must be cheap
// and bear repeated calls. A timeout of 0 still dispatches what is queued before it gives up.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const double end = NowSec() + timeoutMs / 1000.0;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (done()) return true;
        }
        if (done()) return true;
        const double left = end - NowSec();
        if (left <= 0) return done();
        // Waits at most 50 ms, so that a condition which changes without a message is noticed too.
        // Near the end the rest is rounded up: 0.0123 s left gives 12 + 1 = 13 ms, and the + 1
        // avoids spinning on waits of 0.
        const DWORD wait = left < 0.05 ? static_cast<DWORD>(left * 1000) + 1 : 50;
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

void PumpFor(DWORD ms) {
    PumpUntil([] { return false; }, ms);
}

MemorySnapshot TakeMemorySnapshot() {
    MemorySnapshot s;
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        // Wine reports the private commit as PagefileUsage only (PrivateUsage
        // stays 0); on Windows the two are the same figure.
        s.privateBytes = pmc.PrivateUsage ? pmc.PrivateUsage : pmc.PagefileUsage;
    s.heapBytes = talvorn::tools::ProcessHeapBytesInUse();
    return s;
}

// ---- message boxes ----

BoxWatcher::BoxWatcher() {
    // The lock and the stop event must exist before the thread starts, as it uses both.
    InitializeCriticalSection(&m_lock);
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = CreateThread(nullptr, 0, &BoxWatcher::Main, this, 0, nullptr);
}

BoxWatcher::~BoxWatcher() {
    // The thread has to be gone before the event is closed and the lock deleted.
    SetEvent(m_stop);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    CloseHandle(m_stop);
    DeleteCriticalSection(&m_lock);
}

std::wstring BoxWatcher::Seen() {
    EnterCriticalSection(&m_lock);
    std::wstring s = m_seen;
    LeaveCriticalSection(&m_lock);
    return s;
}

BOOL CALLBACK BoxWatcher::CloseBox(HWND hwnd, LPARAM lp) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    wchar_t cls[16] = {};
    // #32770 is the window class of system dialogs, message boxes among them. TRUE lets
    // EnumWindows go on to the next window.
    if (pid != GetCurrentProcessId() || !GetClassNameW(hwnd, cls, 16) || wcscmp(cls, L"#32770") != 0) return TRUE;
    auto* self = reinterpret_cast<BoxWatcher*>(lp);
    wchar_t text[512] = {};
    // A message box's icon is a Static control as well and has no text, so the search goes on to
    // the first label that has some.
    HWND label = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
    while (label && !GetWindowTextW(label, text, 512)) label = FindWindowExW(hwnd, label, L"Static", nullptr);
    EnterCriticalSection(&self->m_lock);
    self->m_seen += text;
    self->m_seen += L"\n";
    LeaveCriticalSection(&self->m_lock);
    // Posted rather than sent, so that the watcher does not wait for the thread that shows the
    // box.
    PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
    return TRUE;
}

DWORD WINAPI BoxWatcher::Main(void* param) {
    auto* self = static_cast<BoxWatcher*>(param);
    while (WaitForSingleObject(self->m_stop, 100) == WAIT_TIMEOUT)
        EnumWindows(&BoxWatcher::CloseBox, reinterpret_cast<LPARAM>(self));
    return 0;
}

// ---- the simulation server's configuration ----

std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    // The + 1 keeps the separator: C:\Tools\bench.exe gives C:\Tools\.
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

bool SimConfiguration::Apply(unsigned long flatSize, unsigned long typedSize, unsigned long flatPeriodMs,
                             std::wstring* error) {
    // Both values are read before anything is changed, so a missing one leaves the registry as it
    // was. Call Restore before applying again, or the bench's own command lines would be saved as
    // the originals.
    for (int i = 0; i < 2; ++i) {
        if (!talvorn::tools::ReadClassesRootDefault(talvorn::tools::kLocalServerKeys[i], &m_saved[i])) {
            *error = std::wstring(L"no HKCR\\") + talvorn::tools::kLocalServerKeys[i] +
                     L": register TALVORN and the simulation server first (./run bench does)";
            return false;
        }
    }
    const std::wstring exe = talvorn::tools::ExecutableOf(m_saved[1]);
    // Mixes the tick count with the process ID so that runs differ, and clears the top bit to keep
    // the I4 value from being negative: ticks 0x00012345 and ID 0x10 give 0x00112345.
    m_marker = static_cast<LONG>((GetTickCount() ^ (GetCurrentProcessId() << 16)) & 0x7FFFFFFF);
    const std::wstring path = BinDir() + L"talvorn-bench-sim.cfg";
    // Enlarge this buffer along with the text: snprintf returns the full length even when it cuts,
    // and that length is what gets written.
    char text[512];
    // linger 0: the server ends as soon as the bench lets go of it, so the
    // next client of the normal registration gets a server of its own.
    const int len = std::snprintf(text, sizeof text,
                                  "# Written by talvorn-bench for one run.\n"
                                  "flat.size = %lu\nflat.period = %lu\nupdate.min = 50\nlinger = 0\n"
                                  "item Bench.Marker I4 constant value=%ld\n"
                                  "item Bench.Time R8 stat what=time\n"
                                  "typed-branch Strings %lu BSTR\n"
                                  "typed-branch Mixed %lu I2,I4,R8,BOOL,BSTR,DATE,I2[]\n",
                                  flatSize, flatPeriodMs, static_cast<long>(m_marker), typedSize, typedSize);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, text, static_cast<DWORD>(len), &written, nullptr) &&
                    written == static_cast<DWORD>(len);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    if (!ok) {
        *error = L"cannot write " + path;
        return false;
    }
    const std::wstring commandLine = L"\"" + exe + L"\" --config \"" + path + L"\"";
    // Set before the first write, so that Restore also puts things back when only one of the two
    // keys could be changed.
    m_applied = true;
    for (const wchar_t* key : talvorn::tools::kLocalServerKeys) {
        if (!talvorn::tools::WriteClassesRootDefault(key, commandLine)) {
            *error = std::wstring(L"cannot write HKCR\\") + key;
            return false;
        }
    }
    return true;
}

void SimConfiguration::Restore() {
    if (!m_applied) return;
    for (int i = 0; i < 2; ++i) talvorn::tools::WriteClassesRootDefault(talvorn::tools::kLocalServerKeys[i], m_saved[i]);
    m_applied = false;
}

}  // namespace bench
