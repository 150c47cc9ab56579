#include "frame/DateTime.h"

#include <oleauto.h>

namespace talvorn {

namespace {

const ULONGLONG kTicksPerSecond = 10000000ULL;
const ULONGLONG kSecondsPerDay = 86400ULL;
const ULONGLONG kTicksPerDay = kTicksPerSecond * kSecondsPerDay;
// Day 0 of a DATE, 1899-12-30, counted from the FILETIME epoch 1601-01-01.
const LONGLONG kDateEpochDay = 109205;
// 10000-01-01, the day after the last one a DATE represents.
const ULONGLONG kEndDay = 3067671;
// UTC timestamps converted by arithmetic: two days inside each end, so that
// any bias (at most a day either way) keeps the local time inside both the
// system time range and the DATE range, where every system step succeeds.
// Outside it the system path decides, failures included.
const ULONGLONG kArithmeticLow = 2 * kTicksPerDay;
const ULONGLONG kArithmeticHigh = (kEndDay - 2) * kTicksPerDay;
const LONGLONG kMaxBias = static_cast<LONGLONG>(kTicksPerDay);

ULONGLONG Ticks(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool SystemTimeToDate(SYSTEMTIME st, DATE* out) {
    st.wMilliseconds = 0;
    DATE d = 0;
    if (!SystemTimeToVariantTime(&st, &d)) return false;
    *out = d;
    return true;
}

// The conversion through the system, step by step: what the arithmetic
// below reproduces, and what decides outside its range.
bool SystemFileTimeToLocalDate(const FILETIME& ft, DATE* out) {
    // The current bias, as COleDateTime applies it: a summer timestamp read
    // in winter gets the winter offset, so timestamps on both sides of a
    // daylight-saving change stay one continuous, monotonic sequence.
    // Checked as UTC first: a FILETIME past the system time range would wrap
    // round to 1601 when the bias is added.
    SYSTEMTIME utc;
    if (!FileTimeToSystemTime(&ft, &utc)) return false;
    FILETIME localFt;
    SYSTEMTIME local;
    if (!FileTimeToLocalFileTime(&ft, &localFt)) return false;
    if (!FileTimeToSystemTime(&localFt, &local)) return false;
    return SystemTimeToDate(local, out);
}

// Local minus UTC in ticks, as the system applies it now; false when the
// system gives none or one no zone has.
bool CurrentBias(const FILETIME& ft, LONGLONG* bias) {
    FILETIME local;
    if (!FileTimeToLocalFileTime(&ft, &local)) return false;
    const LONGLONG b = static_cast<LONGLONG>(Ticks(local) - Ticks(ft));
    if (b > kMaxBias || b < -kMaxBias) return false;
    *bias = b;
    return true;
}

bool InArithmeticRange(const FILETIME& ft) {
    const ULONGLONG t = Ticks(ft);
    return t >= kArithmeticLow && t <= kArithmeticHigh;
}

// Whole seconds of a local FILETIME as the DATE the system builds from its
// year, month, day, hour, minute and second: the day number, then the time
// of day added part by part in the same order and rounding, away from zero
// before day 0 (a DATE's fraction counts forward from the day's midnight
// whatever the sign of its day).
DATE LocalSecondsToDate(ULONGLONG seconds) {
    const LONGLONG day = static_cast<LONGLONG>(seconds / kSecondsPerDay) - kDateEpochDay;
    const unsigned secondOfDay = static_cast<unsigned>(seconds % kSecondsPerDay);
    const unsigned hour = secondOfDay / 3600, minute = secondOfDay / 60 % 60, second = secondOfDay % 60;
    const double sign = day < 0 ? -1.0 : 1.0;
    DATE d = static_cast<double>(day);
    d += hour / 24.0 * sign;
    d += minute / 1440.0 * sign;
    d += second / 86400.0 * sign;
    return d;
}

DATE LocalTicksToDate(ULONGLONG local) { return LocalSecondsToDate(local / kTicksPerSecond); }

}  // namespace

bool FileTimeToLocalDate(const FILETIME& ft, DATE* out) {
    LONGLONG bias;
    if (!InArithmeticRange(ft) || !CurrentBias(ft, &bias)) return SystemFileTimeToLocalDate(ft, out);
    *out = LocalTicksToDate(Ticks(ft) + static_cast<ULONGLONG>(bias));
    return true;
}

DateTime& DateTime::operator=(const FILETIME& ft) {
    DATE d;
    if (FileTimeToLocalDate(ft, &d)) {
        m_dt = d;
        m_status = valid;
    } else {
        m_status = invalid;
    }
    return *this;
}

void FileTimeBatch::Assign(DateTime* target, const FILETIME& ft) {
    if (m_bHave && ft.dwLowDateTime == m_ft.dwLowDateTime && ft.dwHighDateTime == m_ft.dwHighDateTime) {
        *target = DateTime(m_date);
        return;
    }
    if (InArithmeticRange(ft)) {
        if (!m_bHaveBias) m_bHaveBias = CurrentBias(ft, &m_bias);
        if (m_bHaveBias) {
            const ULONGLONG local = Ticks(ft) + static_cast<ULONGLONG>(m_bias);
            // Milliseconds are dropped: a timestamp in the same local second
            // as the last one converted has its DATE, and the items of a
            // read taken one after the other mostly fall in one second.
            if (!m_bHaveSecond || local - m_secondStart >= kTicksPerSecond) {
                const ULONGLONG seconds = local / kTicksPerSecond;
                m_secondStart = seconds * kTicksPerSecond;
                m_secondDate = LocalSecondsToDate(seconds);
                m_bHaveSecond = true;
            }
            Remember(ft, m_secondDate);
            *target = DateTime(m_secondDate);
            return;
        }
    }
    // Outside the range of the arithmetic, or without a bias: the system's
    // steps decide.
    DATE d;
    if (!FileTimeToLocalDate(ft, &d)) {
        // Not remembered: the target keeps its DATE and turns invalid.
        *target = ft;
        return;
    }
    Remember(ft, d);
    *target = DateTime(d);
}

void FileTimeBatch::Remember(const FILETIME& ft, DATE d) {
    m_ft = ft;
    m_date = d;
    m_bHave = true;
}

DateTime DateTime::Now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    DateTime t;
    if (!SystemTimeToDate(st, &t.m_dt)) t.m_status = invalid;
    return t;
}

}  // namespace talvorn
