/*
 * Turns performance-counter readings into 100-ns ticks since Start, and those ticks into
 * FILETIMEs, using a base that Start stores and nothing else changes.
 */
#include "Clock.h"

namespace talvorn::sim::Clock {
namespace {
LARGE_INTEGER g_frequency;
LARGE_INTEGER g_startCounter;
uint64_t g_startTime;
}  // namespace

void Start() {
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_startCounter);
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    g_startTime = ToUInt64(ft);
}

int64_t Now() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t delta = c.QuadPart - g_startCounter.QuadPart;
    // Before Start the frequency is 0; the 1 avoids a division by zero.
    const int64_t freq = g_frequency.QuadPart ? g_frequency.QuadPart : 1;
    // Split to keep the multiplication inside 64 bits for long uptimes.
    const int64_t seconds = delta / freq;
    // With 3,000,000 counts a second, a delta of 7,500,000 is 2 whole seconds and a rest of
    // 1,500,000, giving 20,000,000 + 5,000,000 ticks.
    const int64_t rest = delta % freq;
    return seconds * 10000000 + rest * 10000000 / freq;
}

FILETIME ToFileTime(int64_t ticks) {
    const uint64_t t = g_startTime + static_cast<uint64_t>(ticks);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

FILETIME StartTime() { return ToFileTime(0); }

uint64_t ToUInt64(const FILETIME& ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

}  // namespace talvorn::sim::Clock
