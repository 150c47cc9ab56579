// FILETIME (UTC) -> local DATE. The test program runs with a fixed time zone
// (TZ set by tests/frame/CMakeLists.txt: Central European time, daylight
// saving from the last Sunday of March 02:00 to the last Sunday of October
// 03:00), so the daylight-saving changes of 2024 fall on known instants.
//
// The conversion applies the bias in force now to every timestamp, as the
// class library's date type does: the seconds around each change convert
// into one continuous local sequence, with the offset of today, whichever
// half of the year today is in.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "frame/DateTime.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::DateTime;
using talvorn::FileTimeToLocalDate;

FILETIME Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
    SYSTEMTIME st{y, mo, 0, d, h, mi, s, ms};
    FILETIME ft{};
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

FILETIME AddSeconds(FILETIME ft, LONGLONG seconds) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    u.QuadPart += seconds * 10000000LL;
    return FILETIME{u.LowPart, u.HighPart};
}

DATE Date(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME st{y, mo, 0, d, h, mi, s, 0};
    DATE out = 0;
    SystemTimeToVariantTime(&st, &out);
    return out;
}

// Local minus UTC, in minutes, as it stands now.
LONG CurrentOffsetMinutes() {
    TIME_ZONE_INFORMATION tz;
    const DWORD id = GetTimeZoneInformation(&tz);
    return -(tz.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias));
}

class DateTimeTest : public talvorn::test::LeakCheckedTest {
protected:
    void SetUp() override {
        ::testing::Test::SetUp();
        TIME_ZONE_INFORMATION tz;
        const DWORD id = GetTimeZoneInformation(&tz);
        ASSERT_TRUE((id == TIME_ZONE_ID_STANDARD || id == TIME_ZONE_ID_DAYLIGHT) && tz.Bias == -60 &&
                    tz.StandardBias == 0 && tz.DaylightBias == -60 && tz.DaylightDate.wMonth == 3 &&
                    tz.StandardDate.wMonth == 10)
            << "the test zone is not in force (bias " << tz.Bias << ", zone id " << id
            << "): run test_frame through ctest, which sets TZ";
        offset = CurrentOffsetMinutes();
    }
    // The DATE of a UTC wall-clock time shifted by today's offset.
    DATE Expected(const FILETIME& utc) {
        FILETIME local = AddSeconds(utc, static_cast<LONGLONG>(offset) * 60);
        SYSTEMTIME st;
        FileTimeToSystemTime(&local, &st);
        return Date(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    }
    LONG offset = 0;
};

struct Instant {
    const char* label;
    FILETIME utc;
};

// Each pair straddles a change: the last second before it and the first
// after it.
TEST_F(DateTimeTest, BothSidesOfEachChangeUseTodaysOffset) {
    const Instant instants[] = {
        {"spring, last standard second", Utc(2024, 3, 31, 0, 59, 59)},
        {"spring, first daylight second", Utc(2024, 3, 31, 1, 0, 0)},
        {"autumn, last daylight second", Utc(2024, 10, 27, 0, 59, 59)},
        {"autumn, first standard second", Utc(2024, 10, 27, 1, 0, 0)},
        {"midsummer", Utc(2024, 7, 1, 12, 0, 0)},
        {"midwinter", Utc(2024, 1, 15, 12, 0, 0)},
    };
    for (const Instant& i : instants) {
        DATE d = -1;
        ASSERT_TRUE(FileTimeToLocalDate(i.utc, &d)) << i.label;
        EXPECT_DOUBLE_EQ(Expected(i.utc), d) << i.label;
    }
    // No gap at the spring change, no repeated hour at the autumn change.
    for (const FILETIME& before : {Utc(2024, 3, 31, 0, 59, 59), Utc(2024, 10, 27, 0, 59, 59)}) {
        DATE a = 0, b = 0;
        ASSERT_TRUE(FileTimeToLocalDate(before, &a));
        ASSERT_TRUE(FileTimeToLocalDate(AddSeconds(before, 1), &b));
        EXPECT_NEAR(1.0 / 86400, b - a, 1e-9);
    }
}

// Known values: one of the two offsets (+1 h in winter, +2 h in summer).
TEST_F(DateTimeTest, SpringChangeKnownValues) {
    DATE d = 0;
    ASSERT_TRUE(FileTimeToLocalDate(Utc(2024, 3, 31, 1, 0, 0), &d));
    if (offset == 60)
        EXPECT_DOUBLE_EQ(Date(2024, 3, 31, 2, 0, 0), d);   // no jump to 03:00
    else
        EXPECT_DOUBLE_EQ(Date(2024, 3, 31, 3, 0, 0), d);
}

// Milliseconds are dropped, never rounded up into the next second.
TEST_F(DateTimeTest, MillisecondsAreDropped) {
    const FILETIME ft = Utc(2024, 12, 31, 22, 59, 59, 999);
    DATE d = 0;
    ASSERT_TRUE(FileTimeToLocalDate(ft, &d));
    EXPECT_DOUBLE_EQ(Expected(Utc(2024, 12, 31, 22, 59, 59)), d);
}

// Out of range: a year past the DATE range, and a FILETIME past the system
// time range. The value keeps its previous DATE and becomes invalid; a later
// good assignment makes it valid again.
TEST_F(DateTimeTest, OutOfRangeKeepsThePreviousDateAndMarksInvalid) {
    const FILETIME good = Utc(2024, 5, 1, 10, 0, 0);
    const FILETIME year10000 = AddSeconds(Utc(9999, 12, 31, 23, 59, 59), 2 * 86400);
    const FILETIME beyondSystemTime{0xFFFFFFFF, 0xFFFFFFFF};
    for (const FILETIME& bad : {year10000, beyondSystemTime}) {
        DATE d = 123.5;
        EXPECT_FALSE(FileTimeToLocalDate(bad, &d));
        EXPECT_EQ(123.5, d) << "untouched on failure";

        DateTime t;
        t = good;
        ASSERT_EQ(DateTime::valid, t.GetStatus());
        const DATE before = t.Date();
        t = bad;
        EXPECT_EQ(DateTime::invalid, t.GetStatus());
        EXPECT_EQ(before, t.Date());
        t = good;
        EXPECT_EQ(DateTime::valid, t.GetStatus());
        EXPECT_EQ(before, t.Date());
    }
}

// A batch (the records of one stream, the results of one read) converts a
// repeated timestamp once; every assignment must still end exactly as
// DateTime's own would, failed ones included, in any order.
TEST_F(DateTimeTest, BatchAssignsAsDateTimeDoes) {
    const FILETIME a = Utc(2024, 5, 1, 10, 0, 0);
    const FILETIME b = Utc(2024, 11, 2, 3, 4, 5, 678);
    const FILETIME bad{0xFFFFFFFF, 0xFFFFFFFF};
    struct Row {
        const char* label;
        FILETIME ft;
    };
    const Row rows[] = {{"first", a}, {"repeated", a}, {"another", b}, {"failing", bad},
                        {"failing again", bad}, {"back to the first", a}, {"after a failure", b}};
    talvorn::FileTimeBatch batch;
    for (const Row& r : rows) {
        DateTime viaBatch(777.25), direct(777.25);
        batch.Assign(&viaBatch, r.ft);
        direct = r.ft;
        EXPECT_EQ(direct.GetStatus(), viaBatch.GetStatus()) << r.label;
        EXPECT_EQ(direct.Date(), viaBatch.Date()) << r.label;
    }
}

TEST_F(DateTimeTest, DefaultValueIsValidZero) {
    DateTime t;
    EXPECT_EQ(DateTime::valid, t.GetStatus());
    EXPECT_EQ(0.0, t.Date());
}

}  // namespace
