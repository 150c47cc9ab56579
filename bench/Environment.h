// What the scenarios stand on: message pumping, the process's memory, a
// guard against modal message boxes, and the simulation server's benchmark
// configuration.
//
// The simulation server is registered by ./run with its default
// configuration. SimConfiguration writes a configuration of the bench's own
// (the flat branch large enough for every scenario, every flat item
// changing every update, typed branches of strings and of mixed types
// counting the same way, the server's time item, a marker item with a
// number of this run) next to
// the bench, points both classes the server answers for (its own and
// TALVORN's) at it through their LocalServer32 command lines, and puts the
// registration back as it was when it goes. A server process still running
// with another configuration (one that lingers after an earlier client) is
// recognised by the marker and waited out.
// Threading: the bench's apartment thread; the box watcher runs a thread of
// its own.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace bench {

// Dispatches messages until done() or timeoutMs; returns done().
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);
void PumpFor(DWORD ms);

// Heap blocks in use (data and the heap's overhead), summed over every heap
// of the process, and the process's private bytes.
struct MemorySnapshot {
    uint64_t heapBytes = 0;
    uint64_t privateBytes = 0;
};
MemorySnapshot TakeMemorySnapshot();

// Closes any message box that appears in this process (nothing headless may
// wait on one) and remembers its text, so that the bench can fail loudly.
class BoxWatcher {
public:
    BoxWatcher();
    ~BoxWatcher();
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;
    // Texts of the boxes closed so far, one a line.
    std::wstring Seen();

private:
    static DWORD WINAPI Main(void* self);
    static BOOL CALLBACK CloseBox(HWND hwnd, LPARAM self);
    HANDLE m_thread = nullptr;
    HANDLE m_stop = nullptr;
    CRITICAL_SECTION m_lock;
    std::wstring m_seen;
};

class SimConfiguration {
public:
    SimConfiguration() = default;
    ~SimConfiguration() { Restore(); }
    SimConfiguration(const SimConfiguration&) = delete;
    SimConfiguration& operator=(const SimConfiguration&) = delete;

    // Writes the configuration and the two LocalServer32 entries; the
    // typed branches ("Strings", "Mixed") have typedSize items each.
    bool Apply(unsigned long flatSize, unsigned long typedSize, unsigned long flatPeriodMs, std::wstring* error);
    void Restore();
    // The marker item and the value a server of this configuration reports.
    static const wchar_t* MarkerItem() { return L"Bench.Marker"; }
    // The server's sampling instant of each update, ms since 1601 (R8).
    static const wchar_t* TimeItem() { return L"Bench.Time"; }
    LONG Marker() const { return m_marker; }

private:
    bool m_applied = false;
    std::wstring m_saved[2];
    LONG m_marker = 0;
};

// The directory of the running executable, with a trailing backslash.
std::wstring BinDir();

}  // namespace bench
