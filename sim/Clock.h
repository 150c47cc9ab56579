// The simulation's time base: the wall-clock FILETIME taken at start plus a
// monotonic counter since then, so timestamps never step backwards while the
// server runs and every client sees the same signal phase.
// Threading: Start() runs once on the main thread before any object exists;
// everything else is read-only and callable from any thread.
#pragma once
#include <windows.h>

#include <cstdint>

namespace talvorn::sim::Clock {

// 100-ns ticks, the FILETIME unit.
constexpr int64_t kTicksPerMs = 10000;

void Start();
// Ticks elapsed since Start().
int64_t Now();
// The FILETIME (UTC) of a point given in ticks since Start().
FILETIME ToFileTime(int64_t ticks);
FILETIME StartTime();
// FILETIME as one 64-bit number, for comparisons.
uint64_t ToUInt64(const FILETIME& ft);

}  // namespace talvorn::sim::Clock
