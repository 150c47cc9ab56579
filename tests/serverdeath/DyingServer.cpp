/*
 * Gives tests the means to end the server process at a chosen moment and to survive what follows.
 * A test finds the process, may park a Killer on its id, and pumps messages so that callbacks
 * arrive and are counted; a Watchdog ends the whole run if a step hangs. Every time limit of the
 * pumps and the Watchdog is measured with NowMs. The held-object helpers drop interfaces and
 * enumerators separately, so either set can outlive the other.
 */
#include "DyingServer.h"

#include <tlhelp32.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

namespace talvorn::serverdeath {

namespace {

Layer g_layer = Layer::Dll;
std::atomic<long> g_totalCalls{0};

const DISPID kOnDataChange = CountingCallback::kDispOnDataChange;
const DISPID kOnAsyncWriteComplete = CountingCallback::kDispOnAsyncWriteComplete;

}  // namespace

Layer ActiveLayer() { return g_layer; }
void SetActiveLayer(Layer layer) { g_layer = layer; }
const char* LayerName() { return g_layer == Layer::Dll ? "dll" : "core"; }

double NowMs() {
    static const LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Both values become double before the arithmetic, so the multiplication cannot overflow 64
    // bits: 25,000,000 counts at 10,000,000 per second give 2500 ms.
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(freq.QuadPart);
}

namespace {

// Dispatches what is queued; the number of messages dispatched.
int DispatchQueued() {
    int n = 0;
    MSG msg;
    // The null window takes messages for every window of this thread, and those a handler posts
    // meanwhile are dispatched in the same call.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++n;
    }
    return n;
}

void WaitForInput(double ms) {
    if (ms <= 0) return;
    // The added 1 makes up for the cut fraction, so 0.4 ms waits 1 ms instead of spinning with 0.
    // MWMO_INPUTAVAILABLE also returns for input that was already seen but left in the queue.
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(ms) + 1, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

}  // namespace

// Dispatches at least once, even for 0 ms.
void PumpFor(DWORD ms) {
    const double end = NowMs() + ms;
    for (;;) {
        DispatchQueued();
        const double left = end - NowMs();
        if (left <= 0) return;
        WaitForInput(left < 10 ? left : 10);
    }
}

void PumpUntilQuiet(DWORD quietMs, DWORD maxMs) {
    const double start = NowMs();
    double lastMessage = start;
    for (;;) {
        if (DispatchQueued() > 0) lastMessage = NowMs();
        const double now = NowMs();
        // Quiet time counts from the last round that dispatched something: with quietMs 50 and a
        // last message at 120 ms, it returns at about 170 ms. maxMs ends the wait when messages
        // keep coming.
        if (now - lastMessage >= quietMs || now - start >= maxMs) return;
        WaitForInput(10);
    }
}

// ---- CountingCallback ----

ComPtr<CountingCallback> CountingCallback::Create() { return ComPtr<CountingCallback>::Attach(new CountingCallback()); }

long CountingCallback::TotalCalls() { return g_totalCalls.load(); }

HRESULT CountingCallback::OnCall(DISPID id, WORD, DISPPARAMS*) {
    if (id == kOnDataChange)
        ++m_dataChanges;
    else if (id == kOnAsyncWriteComplete)
        ++m_writeCompletions;
    else
        return DISP_E_MEMBERNOTFOUND;
    ++g_totalCalls;
    return S_OK;
}

// ---- the server process ----

DWORD FindSimProcess() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    DWORD pid = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
        // The image name, with or without a path before it.
        const wchar_t* name = entry.szExeFile;
        for (const wchar_t* p = entry.szExeFile; *p; ++p)
            if (*p == L'\\' || *p == L'/') name = p + 1;
        if (_wcsicmp(name, L"talvorn-sim.exe") == 0) {
            pid = entry.th32ProcessID;
            break;
        }
    }
    CloseHandle(snap);
    return pid;
}

bool KillProcess(DWORD pid, DWORD waitMs) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    bool ok = TerminateProcess(h, 9) != FALSE;
    // TerminateProcess only starts the ending, so success means the process was gone within
    // waitMs; with waitMs 0 it means only that the request was accepted.
    if (ok && waitMs) ok = WaitForSingleObject(h, waitMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ok;
}

Killer::Killer(DWORD pid) : m_pid(pid) {
    m_thread = std::thread([this] {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // The flag is tested under the lock, so a Fire that comes before this thread waits is
            // not lost.
            m_wake.wait(lock, [this] { return m_signalled; });
        }
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, m_pid);
        if (!h) return;
        const bool terminated = TerminateProcess(h, 9) != FALSE;
        m_firedAt = NowMs();
        // Set once termination was requested, even if that failed; m_ok tells whether the process
        // really ended within 10 seconds.
        m_done = true;
        m_ok = terminated && WaitForSingleObject(h, 10000) == WAIT_OBJECT_0;
        CloseHandle(h);
    });
}

// Destroying a Killer that was never fired still kills the process, because the thread must be
// woken before it can be joined.
Killer::~Killer() {
    Fire();
    if (m_thread.joinable()) m_thread.join();
}

void Killer::Fire() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_signalled = true;
    m_wake.notify_all();
}

bool Killer::Join() {
    Fire();
    if (m_thread.joinable()) m_thread.join();
    return m_ok;
}

// ---- Watchdog ----

Watchdog::Watchdog() {
    m_thread = std::thread([this] {
        std::unique_lock<std::mutex> lock(m_lock);
        // A deadline of 0 means disarmed. Each wake goes round the loop and reads the deadline
        // afresh, so rearming, disarming and spurious wakes need no special handling.
        while (!m_stop) {
            if (m_deadline == 0) {
                m_wake.wait(lock);
                continue;
            }
            const double left = m_deadline - NowMs();
            if (left <= 0) {
                std::fprintf(stderr, "serverdeath: hung in %s; ending the run\n", m_what.c_str());
                // TerminateProcess runs no exit handlers and flushes no streams, so the output is
                // flushed by hand first.
                std::fflush(stderr);
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 3);
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(static_cast<long long>(left) + 1));
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stop = true;
        m_wake.notify_all();
    }
    // Joined outside the block above, since the thread needs the lock to leave its wait.
    m_thread.join();
}

// Replaces any earlier deadline; calls do not nest, and a single Disarm clears it.
void Watchdog::Arm(const std::string& what, DWORD limitMs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_what = what;
    m_deadline = NowMs() + limitMs;
    m_wake.notify_all();
}

void Watchdog::Disarm() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_deadline = 0;
    m_wake.notify_all();
}

// ---- arrays ----

OwnedVariant I4Array(const std::vector<LONG>& values) {
    OwnedVariant v = NewArray(VT_I4, static_cast<LONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        LONG value = values[static_cast<size_t>(i)];
        SafeArrayPutElement(v.get()->parray, &i, &value);
    }
    return v;
}

// ---- held objects ----

void HeldGroup::ReleaseInterfaces() {
    itemMgt.reset();
    state.reset();
    sync.reset();
    async.reset();
    publicState.reset();
}

void HeldGroup::ReleaseEnumerators() {
    itemEnum.reset();
    itemEnumClone.reset();
}

void HeldClient::ReleaseServerInterfaces() {
    server.reset();
    publicGroups.reset();
    browse.reset();
}

void HeldClient::ReleaseServerEnumerators() {
    groupEnum.reset();
    groupEnumClone.reset();
    browseEnum.reset();
}

}  // namespace talvorn::serverdeath
