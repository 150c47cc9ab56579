#include "bench/Environment.h"

#include <psapi.h>

#include <cstdio>
#include <vector>

#include "bench/Measure.h"

namespace bench {

namespace {

// TALVORN's class and the simulation server's own: the two LocalServer32
// entries the benchmark configuration replaces.
const wchar_t* const kClassKeys[2] = {
    L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\LocalServer32",
    L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32",
};

bool ReadDefault(const wchar_t* key, std::wstring* value) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    wchar_t buf[2048];
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    buf[size / sizeof(wchar_t)] = 0;
    *value = buf;
    return true;
}

bool WriteDefault(const wchar_t* key, const std::wstring& value) {
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr) != ERROR_SUCCESS)
        return false;
    const LONG rc = RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

// The executable of a command line: quoted, or up to the first blank.
std::wstring ExecutableOf(const std::wstring& commandLine) {
    if (!commandLine.empty() && commandLine[0] == L'"') {
        const size_t end = commandLine.find(L'"', 1);
        return commandLine.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find(L' '));
}

}  // namespace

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
    std::vector<HANDLE> heaps(64);
    DWORD n = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (n > heaps.size()) {
        heaps.resize(n);
        n = GetProcessHeaps(n, heaps.data());
    }
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e = {};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) s.heapBytes += e.cbData + e.cbOverhead;
        HeapUnlock(heaps[i]);
    }
    return s;
}

// ---- message boxes ----

BoxWatcher::BoxWatcher() {
    InitializeCriticalSection(&m_lock);
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_thread = CreateThread(nullptr, 0, &BoxWatcher::Main, this, 0, nullptr);
}

BoxWatcher::~BoxWatcher() {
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
    if (pid != GetCurrentProcessId() || !GetClassNameW(hwnd, cls, 16) || wcscmp(cls, L"#32770") != 0) return TRUE;
    auto* self = reinterpret_cast<BoxWatcher*>(lp);
    wchar_t text[512] = {};
    HWND label = FindWindowExW(hwnd, nullptr, L"Static", nullptr);
    while (label && !GetWindowTextW(label, text, 512)) label = FindWindowExW(hwnd, label, L"Static", nullptr);
    EnterCriticalSection(&self->m_lock);
    self->m_seen += text;
    self->m_seen += L"\n";
    LeaveCriticalSection(&self->m_lock);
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
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

bool SimConfiguration::Apply(unsigned long flatSize, unsigned long flatPeriodMs, std::wstring* error) {
    for (int i = 0; i < 2; ++i) {
        if (!ReadDefault(kClassKeys[i], &m_saved[i])) {
            *error = std::wstring(L"no HKCR\\") + kClassKeys[i] +
                     L": register TALVORN and the simulation server first (./run bench does)";
            return false;
        }
    }
    const std::wstring exe = ExecutableOf(m_saved[1]);
    m_marker = static_cast<LONG>((GetTickCount() ^ (GetCurrentProcessId() << 16)) & 0x7FFFFFFF);
    const std::wstring path = BinDir() + L"talvorn-bench-sim.cfg";
    char text[512];
    // linger 0: the server ends as soon as the bench lets go of it, so the
    // next client of the normal registration gets a server of its own.
    const int len = std::snprintf(text, sizeof text,
                                  "# Written by talvorn-bench for one run.\n"
                                  "flat.size = %lu\nflat.period = %lu\nupdate.min = 50\nlinger = 0\n"
                                  "item Bench.Marker I4 constant value=%ld\n",
                                  flatSize, flatPeriodMs, static_cast<long>(m_marker));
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
    m_applied = true;
    for (const wchar_t* key : kClassKeys) {
        if (!WriteDefault(key, commandLine)) {
            *error = std::wstring(L"cannot write HKCR\\") + key;
            return false;
        }
    }
    return true;
}

void SimConfiguration::Restore() {
    if (!m_applied) return;
    for (int i = 0; i < 2; ++i) WriteDefault(kClassKeys[i], m_saved[i]);
    m_applied = false;
}

}  // namespace bench
