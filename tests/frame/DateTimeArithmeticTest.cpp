// The FILETIME -> local DATE conversion computed by arithmetic against the
// system's own steps (FileTimeToLocalFileTime, FileTimeToSystemTime,
// SystemTimeToVariantTime), which it replaces: bit for bit the same DATE and
// the same failures, over a table of edges (the ends of both ranges, day 0
// of a DATE, leap days, the daylight-saving changes of the test's zone) and
// a random sample over the whole range, one by one and through a batch.
// Runs in the zone tests/frame/CMakeLists.txt sets (Central European time
// with daylight saving).
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "frame/DateTime.h"

namespace {

using talvorn::DateTime;
using talvorn::FileTimeToLocalDate;

const ULONGLONG kTicksPerSecond = 10000000ULL;

FILETIME Ft(ULONGLONG t) { return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)}; }

ULONGLONG Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
    SYSTEMTIME st{y, mo, 0, d, h, mi, s, ms};
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << y << "-" << mo << "-" << d;
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The system's steps, as the layer took them before.
bool Reference(const FILETIME& ft, DATE* out) {
    SYSTEMTIME utc, local;
    FILETIME localFt;
    if (!FileTimeToSystemTime(&ft, &utc) || !FileTimeToLocalFileTime(&ft, &localFt) ||
        !FileTimeToSystemTime(&localFt, &local))
        return false;
    local.wMilliseconds = 0;
    return SystemTimeToVariantTime(&local, out) != FALSE;
}

uint64_t Bits(DATE d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// One value both ways; a failure message names it.
void ExpectSame(ULONGLONG t, const char* label) {
    const FILETIME ft = Ft(t);
    DATE expected = -12345.5, actual = -12345.5;
    const bool okExpected = Reference(ft, &expected);
    const bool okActual = FileTimeToLocalDate(ft, &actual);
    ASSERT_EQ(okExpected, okActual) << label << " ticks " << t;
    EXPECT_EQ(Bits(expected), Bits(actual)) << label << " ticks " << t << ": " << expected << " / " << actual;
}

TEST(DateTimeArithmetic, EdgesMatchTheSystemSteps) {
    struct Edge {
        const char* label;
        ULONGLONG ticks;
    };
    const ULONGLONG day = 86400 * kTicksPerSecond;
    const Edge edges[] = {
        {"the FILETIME epoch", 0},
        {"the first second", kTicksPerSecond},
        {"a day after the epoch", day},
        {"two days after the epoch", 2 * day},
        {"two days after the epoch, less a tick", 2 * day - 1},
        {"day 0 of a DATE, midnight local", Utc(1899, 12, 29, 23, 0, 0)},
        {"day 0, midnight UTC", Utc(1899, 12, 30, 0, 0, 0)},
        {"the last second before day 0", Utc(1899, 12, 29, 22, 59, 59)},
        {"noon of day -1", Utc(1899, 12, 29, 11, 0, 0)},
        {"06:00 of day -1", Utc(1899, 12, 29, 5, 0, 0)},
        {"1900-02-28, no leap day", Utc(1900, 2, 28, 23, 30, 0)},
        {"2000-02-29", Utc(2000, 2, 29, 12, 34, 56, 789)},
        {"spring change, last standard second", Utc(2024, 3, 31, 0, 59, 59)},
        {"spring change, first daylight second", Utc(2024, 3, 31, 1, 0, 0)},
        {"autumn change, last daylight second", Utc(2024, 10, 27, 0, 59, 59)},
        {"autumn change, first standard second", Utc(2024, 10, 27, 1, 0, 0)},
        {"the end of a year, 999 ms", Utc(2024, 12, 31, 22, 59, 59, 999)},
        {"2038", Utc(2038, 1, 19, 3, 14, 8)},
        {"the last day of DATE, UTC", Utc(9999, 12, 31, 0, 0, 0)},
        {"the last second of DATE, local", Utc(9999, 12, 31, 22, 59, 59)},
        {"the last second of DATE, UTC", Utc(9999, 12, 31, 23, 59, 59)},
        {"two days before the end of DATE", Utc(9999, 12, 29, 23, 59, 59)},
        {"past DATE", Utc(9999, 12, 31, 23, 59, 59) + 2 * day},
        {"the last FILETIME the system takes", 0x7FFFFFFFFFFFFFFFULL},
        {"past the system time range", 0x8000000000000000ULL},
        {"all ones", 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const Edge& e : edges) ExpectSame(e.ticks, e.label);
}

// Every second around each change and around day 0, where the sign of the
// day turns.
TEST(DateTimeArithmetic, RunsOfSecondsMatchTheSystemSteps) {
    for (ULONGLONG start : {Utc(2024, 3, 31, 0, 0, 0), Utc(2024, 10, 27, 0, 0, 0), Utc(1899, 12, 29, 21, 0, 0)})
        for (ULONGLONG s = 0; s < 4 * 3600 && !HasFailure(); ++s)
            ExpectSame(start + s * kTicksPerSecond + s * 7919 % kTicksPerSecond, "run");
}

TEST(DateTimeArithmetic, RandomSampleMatchesTheSystemSteps) {
    std::mt19937_64 random(20240331);
    const ULONGLONG lo = 0, hi = Utc(9999, 12, 31, 23, 59, 59) + 3 * 86400 * kTicksPerSecond;
    std::uniform_int_distribution<ULONGLONG> inRange(lo, hi), any;
    for (int i = 0; i < 200000 && !HasFailure(); ++i) ExpectSame(inRange(random), "in range");
    for (int i = 0; i < 2000 && !HasFailure(); ++i) ExpectSame(any(random), "any 64 bits");
}

// A batch takes the bias once; every assignment still ends as DateTime's
// own assignment through the system steps would, failures included.
TEST(DateTimeArithmetic, BatchMatchesTheSystemSteps) {
    std::mt19937_64 random(7);
    const ULONGLONG hi = Utc(9999, 12, 31, 23, 59, 59) + 3 * 86400 * kTicksPerSecond;
    std::uniform_int_distribution<ULONGLONG> inRange(0, hi);
    for (int batchNo = 0; batchNo < 200 && !HasFailure(); ++batchNo) {
        talvorn::FileTimeBatch batch;
        // Some batches start with a failing timestamp, some repeat values.
        std::vector<ULONGLONG> stamps;
        if (batchNo % 4 == 0) stamps.push_back(0xFFFFFFFFFFFFFFFFULL);
        for (int i = 0; i < 200; ++i) stamps.push_back(i % 3 == 2 ? stamps.back() : inRange(random));
        for (ULONGLONG t : stamps) {
            if (HasFailure()) return;
            DateTime viaBatch(777.25);
            batch.Assign(&viaBatch, Ft(t));
            DATE expected = 777.25;
            const bool ok = Reference(Ft(t), &expected);
            ASSERT_EQ(ok ? DateTime::valid : DateTime::invalid, viaBatch.GetStatus()) << "ticks " << t;
            EXPECT_EQ(Bits(expected), Bits(viaBatch.Date())) << "ticks " << t;
        }
    }
}

// Timestamps close together in one batch, as the items of one read carry
// them: runs that step forward and backward by a tick, a millisecond, most
// of a second and a whole one, across second and day boundaries, the
// daylight-saving changes, day 0, and the ends of the range the arithmetic
// covers (where a run passes from the system's steps to the arithmetic
// and back within one second).
TEST(DateTimeArithmetic, BatchOfCloseTimestampsMatchesTheSystemSteps) {
    const ULONGLONG day = 86400 * kTicksPerSecond;
    const ULONGLONG lastOfDate = Utc(9999, 12, 31, 23, 59, 59);
    const ULONGLONG starts[] = {Utc(2024, 6, 1, 21, 59, 58),  Utc(2024, 3, 31, 0, 59, 58), Utc(2024, 10, 27, 0, 59, 58),
                                Utc(1899, 12, 29, 22, 59, 58), Utc(1899, 12, 29, 23, 0, 0), 2 * day - 2 * kTicksPerSecond,
                                2 * day - 1,                   lastOfDate - 2 * day - 2 * kTicksPerSecond,
                                lastOfDate - 2 * day + 1,      lastOfDate - 2 * kTicksPerSecond};
    const LONGLONG steps[] = {1, 10000, 10000 * 333, 10000 * 999, static_cast<LONGLONG>(kTicksPerSecond),
                              -10000, -10000 * 999, -1};
    for (ULONGLONG start : starts) {
        for (LONGLONG step : steps) {
            talvorn::FileTimeBatch batch;
            for (int k = 0; k < 4000 && !HasFailure(); ++k) {
                const ULONGLONG t = start + static_cast<ULONGLONG>(step * (k < 2000 ? k : 3000 - k));
                DateTime viaBatch(777.25);
                batch.Assign(&viaBatch, Ft(t));
                DATE expected = 777.25;
                const bool ok = Reference(Ft(t), &expected);
                ASSERT_EQ(ok ? DateTime::valid : DateTime::invalid, viaBatch.GetStatus()) << "ticks " << t;
                EXPECT_EQ(Bits(expected), Bits(viaBatch.Date())) << "ticks " << t << " step " << step << " k " << k;
            }
        }
    }
}

}  // namespace
