// UpdateMailbox: where a group's advise sink merges subscription updates
// that find an earlier one of the group still waiting for the notification
// window's thread, instead of posting one message and one copy per update.
//
// A client that does not dispatch for a while, or a delivery that takes
// longer than the update rate, then finds one waiting update per group with
// the latest value, quality and timestamp of each item (items in the order
// they first changed), not one per update. Completions of reads, refreshes
// and writes are posted as before and never merged; a completion posted
// after a waiting update seals it, so that no later update is delivered
// ahead of the completion.
//
// Protocol: the sink offers every copy before posting it. A subscription
// update that is not merged becomes the open update: it carries a serial
// (PostedStream::dwUpdateSerial) and is posted as usual. When it is
// delivered, the window's thread takes what was merged behind it (Take) and
// decodes both as one. The copy of the posted message stays the message's;
// the mailbox owns only what was merged behind it.
//
// Ownership: the merged streams belong to the mailbox until taken; whatever
// is still here when the group ends is freed with it.
// Threading: any thread. One lock guards the slots; nothing is called under
// it but the merge itself (no COM, no window call).
#pragma once
#include <windows.h>

#include <vector>

#include "notify/Notices.h"
#include "notify/SpareStreams.h"
#include "notify/StreamLayout.h"

namespace talvorn {

class UpdateMailbox {
public:
    UpdateMailbox();
    ~UpdateMailbox();
    UpdateMailbox(const UpdateMailbox&) = delete;
    UpdateMailbox& operator=(const UpdateMailbox&) = delete;

    // Sink side, for a copy about to be posted; dataStream tells a data
    // stream from a write completion. True when the copy was a subscription
    // update and went into the update that waits: it is consumed, and
    // nothing is posted. Otherwise the caller posts the copy.
    bool Offer(PostedStream* copy, bool dataStream);
    // Sink side, when posting an offered copy failed: the copy is not the
    // open update any more (what was merged behind it is lost with it).
    void Withdraw(const PostedStream* copy);

    // Window side, when a posted update is delivered: the updates merged
    // behind it as one stream, which the caller now owns, or null.
    PostedStream* Take(const PostedStream* copy);

    // The writer layouts of this group's streams, learnt by the merge here
    // and by the decoder alike (safe on any thread).
    StreamLayoutMemory& Layouts() { return m_layouts; }

    // The blocks this group's stream copies are made in and given back to
    // once delivered (safe on any thread).
    SpareStreams& Spares() { return m_spares; }

    // Updates waiting with something merged behind them (for tests).
    size_t WaitingMerges() const;

private:
    struct Slot {
        DWORD serial;
        PostedStream* later;  // merged behind the posted copy; may be null
    };
    bool MergeIntoOpen(PostedStream* copy);

    mutable CRITICAL_SECTION m_lock;
    std::vector<Slot> m_slots;  // in posting order; the last one may be open
    bool m_bOpen = false;
    DWORD m_dwLastSerial = 0;
    StreamLayoutMemory m_layouts;
    SpareStreams m_spares;
};

}  // namespace talvorn
