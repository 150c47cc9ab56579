// NoticeArrays: the four arrays of a group's data-change notices (client
// handles, values, qualities, timestamps), kept from one delivery to the
// next. At 10,000 items the value array alone is 160 KB, and under Wine a
// heap block that large comes back as fresh pages each time it is made
// again; making, filling and freeing it cost more than decoding the stream.
//
// A set comes back (Keep) when the last callback of a fan-out is done with
// it, and is handed out again (Take) only while each array is still as it
// was made: one dimension of the same count from 0, the same features and
// element size, and no lock a callback may have left on it (such a callback
// keeps the array; it is then let go, and nothing writes into it again).
// Every element of a set taken again is overwritten before a callback
// sees it; a value element that still owns a string or array is freed by
// the copy that overwrites it.
//
// Ownership: the kept arrays belong to this object; Take moves them to the
// caller's owners, Keep moves them back or destroys them. Shared between the
// group and its notices, so that a notice outliving its group still has
// somewhere to give its arrays.
// Threading: the notification window's thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "frame/Scoped.h"

namespace talvorn {

class NoticeArrays {
public:
    enum Slot { kHandles, kValues, kQualities, kTimeStamps, kSlots };

    // The set for a notice of count elements in *arrays[kHandles..], the
    // kept one where it is still as made, else new arrays (the old ones
    // destroyed). False, with all of arrays empty, when one cannot be made.
    bool Take(LONG count, ScopedSafeArray* const (&arrays)[kSlots]);

    // Keeps the set for the next Take when this object holds none and every
    // array is as Take handed it out; otherwise destroys them. arrays is
    // empty afterwards.
    void Keep(ScopedSafeArray* const (&arrays)[kSlots]);

    // Whether a set is kept (for tests).
    bool Holds() const { return m_arrays[kValues].get() != nullptr; }

private:
    ScopedSafeArray m_arrays[kSlots];
    LONG m_count = 0;
    USHORT m_features[kSlots] = {};
};

}  // namespace talvorn
