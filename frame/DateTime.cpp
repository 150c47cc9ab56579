#include "frame/DateTime.h"

#include <oleauto.h>

namespace talvorn {

namespace {
bool SystemTimeToDate(SYSTEMTIME st, DATE* out) {
    st.wMilliseconds = 0;
    DATE d = 0;
    if (!SystemTimeToVariantTime(&st, &d)) return false;
    *out = d;
    return true;
}
}  // namespace

bool FileTimeToLocalDate(const FILETIME& ft, DATE* out) {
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
    if (!m_bHave || ft.dwLowDateTime != m_ft.dwLowDateTime || ft.dwHighDateTime != m_ft.dwHighDateTime) {
        DATE d;
        if (!FileTimeToLocalDate(ft, &d)) {
            // Not remembered: the target keeps its DATE and turns invalid.
            *target = ft;
            return;
        }
        m_ft = ft;
        m_date = d;
        m_bHave = true;
    }
    *target = DateTime(m_date);
}

DateTime DateTime::Now() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    DateTime t;
    if (!SystemTimeToDate(st, &t.m_dt)) t.m_status = invalid;
    return t;
}

}  // namespace talvorn
