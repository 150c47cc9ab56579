// SpareStreams: the blocks of one group's stream copies, kept from one
// delivery to the next. A 10,000-item update is a copy of about 360 KB, and
// under Wine a heap block of about 128 KB or more comes back as fresh pages
// each time it is made again: faulting them in costs more than the copy. So
// the advise sink copies each stream into a block the window's thread gave
// back after an earlier delivery, where one holds it.
//
// At most kMaxSpares blocks are kept. A new block gets an eighth more room
// than its stream, so that streams whose strings vary in length fit the
// next time. Blocks much larger than the streams of late (a decaying peak of
// the sizes asked for) are let go, so a single large update does not keep
// its memory for the group's life.
//
// Ownership: a kept block belongs to this object until Copy hands it out
// with a stream in it; the copy then belongs to whoever it was handed to,
// who gives it back (or frees it with FreePostedStream, which every block
// allows). What is still kept when this object goes is freed with it.
// Threading: any thread. Copy runs on the thread COM delivers the sink's
// notifications on, GiveBack on the notification window's; one lock guards
// the kept blocks, and nothing is copied, allocated or freed under it.
#pragma once
#include <windows.h>

#include <cstddef>

#include "notify/Notices.h"

namespace talvorn {

class SpareStreams {
public:
    static constexpr size_t kMaxSpares = 2;

    SpareStreams();
    ~SpareStreams();
    SpareStreams(const SpareStreams&) = delete;
    SpareStreams& operator=(const SpareStreams&) = delete;

    // A copy of the cb bytes at src (dwGroupTag and dwUpdateSerial 0), in a
    // kept block that holds them or else in a new one; null when out of
    // memory (what is kept is then as before, less any block let go).
    PostedStream* Copy(const BYTE* src, size_t cb);

    // The caller is done with copy (null: nothing): kept for a later Copy,
    // or freed when kMaxSpares are kept or it is much larger than the
    // streams of late. Only the block is kept, never its contents: every
    // byte a later copy is read by is written by that Copy.
    void GiveBack(PostedStream* copy);

    // Blocks kept now (for tests).
    size_t Count() const;

private:
    bool TooLarge(const PostedStream* block) const;

    mutable CRITICAL_SECTION m_lock;
    PostedStream* m_spares[kMaxSpares] = {};
    size_t m_cbRecent = 0;  // decaying peak of the sizes Copy was asked for
};

}  // namespace talvorn
