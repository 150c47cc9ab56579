// DateTime: an automation DATE with a validity status, the form in which
// every OPC timestamp is kept. Assigning a FILETIME (UTC) converts it to
// local time the way COleDateTime does (FileTimeToLocalFileTime: the bias in
// force now, whatever the bias was at that moment) and then to a DATE built
// from year, month, day, hour, minute and second; milliseconds are dropped.
// A failed conversion marks the value invalid and keeps its previous DATE.
// Threading: a plain value.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

class DateTime {
public:
    enum Status { valid = 0, invalid = 1 };

    DateTime() = default;
    explicit DateTime(DATE d) : m_dt(d) {}

    DateTime& operator=(const FILETIME& ft);

    DATE Date() const { return m_dt; }
    Status GetStatus() const { return m_status; }

    // Current local time, whole seconds.
    static DateTime Now();

private:
    DATE m_dt = 0.0;
    Status m_status = valid;
};

// FILETIME (UTC) -> local DATE to the whole second; false when any step
// fails (out of range of either representation), *out untouched then.
bool FileTimeToLocalDate(const FILETIME& ft, DATE* out);

}  // namespace talvorn
