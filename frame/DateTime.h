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
// Computed from the bias in force and the calendar arithmetic of the FILETIME
// and DATE epochs, bit for bit the DATE the system's own steps
// (FileTimeToLocalFileTime, FileTimeToSystemTime, SystemTimeToVariantTime)
// give; near either end of the ranges those steps decide. The system steps
// cost about 300 ns a timestamp under Wine, most of a decoded item.
bool FileTimeToLocalDate(const FILETIME& ft, DATE* out);

// Assigns the timestamps of one batch (the records of one decoded stream,
// the results of one read) exactly as DateTime's own assignment does, but
// converts a FILETIME equal to the one before it only once: the items of an
// update mostly carry the same timestamp, and the conversion through the
// local-time bias costs more than all the rest of decoding an item. The bias
// in force is the one of the moment the batch runs, as for every conversion:
// it is asked of the system once, at the batch's first timestamp, so distinct
// timestamps cost only the arithmetic, and one in the same local second as
// the last one converted (milliseconds are dropped) not even that.
// Threading: a plain value, used for one batch on one thread.
class FileTimeBatch {
public:
    void Assign(DateTime* target, const FILETIME& ft);

private:
    void Remember(const FILETIME& ft, DATE d);

    FILETIME m_ft = {};
    DATE m_date = 0.0;
    LONGLONG m_bias = 0;
    // The local second last converted by arithmetic, as ticks at its start,
    // and its DATE.
    ULONGLONG m_secondStart = 0;
    DATE m_secondDate = 0.0;
    bool m_bHave = false;
    bool m_bHaveBias = false;
    bool m_bHaveSecond = false;
};

}  // namespace talvorn
