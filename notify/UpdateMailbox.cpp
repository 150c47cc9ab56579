/*
 * Holds back subscription updates while an earlier one is still undelivered. An update that finds
 * no open slot opens one under a new serial and is left to the caller to post; those offered after
 * it are merged into that slot's single later stream, which Take hands out by serial. m_lock
 * guards the slots, the open flag and the serial counter.
 */
#include "notify/UpdateMailbox.h"

#include <cstring>

#include "frame/LockHold.h"
#include "notify/StreamMerge.h"
#include "notify/StreamParser.h"

namespace talvorn {

namespace {

// A copy whose header cannot be read counts as no update, so it is never merged.
bool IsSubscriptionUpdate(const PostedStream& copy) {
    DWORD transaction = 0;
    return ReadDataStreamTransaction(copy.bytes, copy.cb, &transaction) && transaction == 0;
}

}  // namespace

UpdateMailbox::UpdateMailbox() { InitializeCriticalSection(&m_lock); }

UpdateMailbox::~UpdateMailbox() {
    for (Slot& slot : m_slots)
        if (slot.later) FreePostedStream(slot.later);
    DeleteCriticalSection(&m_lock);
}

bool UpdateMailbox::Offer(PostedStream* copy, bool dataStream) {
    if (!copy) return false;
    const bool update = dataStream && IsSubscriptionUpdate(*copy);
    LockHold hold(&m_lock);
    if (!update) {
        // Whatever waits is delivered before this one; later updates must
        // wait behind it. A waiting update with nothing merged behind it
        // needs no slot any more.
        if (m_bOpen && !m_slots.empty() && !m_slots.back().later) m_slots.pop_back();
        // A slot with a merged stream stays but accepts no more. With updates A and B, a write
        // completion, then C, B waits behind A and C opens a slot of its own, so C cannot overtake
        // the completion.
        m_bOpen = false;
        return false;
    }
    if (m_bOpen && !m_slots.empty()) return MergeIntoOpen(copy);
    try {
        // The slot is added before the counter and the copy change, so a failed allocation leaves
        // both as they were.
        m_slots.push_back({m_dwLastSerial + 1, nullptr});
    } catch (...) {
        // Posted on its own, as if nothing waited.
        return false;
    }
    copy->dwUpdateSerial = ++m_dwLastSerial;
    m_bOpen = true;
    return false;
}

// Runs under the lock Offer holds and needs at least one slot. It takes over copy on every path,
// hence the constant true.
bool UpdateMailbox::MergeIntoOpen(PostedStream* copy) {
    Slot& open = m_slots.back();
    if (!open.later) {
        open.later = copy;
        return true;
    }
    PostedStream* merged = nullptr;
    switch (MergeDataStreams(*open.later, *copy, &m_layouts, &merged)) {
    case MergeOutcome::Merged:
        FreePostedStream(open.later);
        FreePostedStream(copy);
        open.later = merged;
        break;
    case MergeOutcome::KeepNewer:
        FreePostedStream(open.later);
        open.later = copy;
        break;
    case MergeOutcome::KeepOlder:
    case MergeOutcome::OutOfMemory:
        // The newer update is lost, as one whose post failed.
        FreePostedStream(copy);
        break;
    }
    return true;
}

// Updates merged behind the withdrawn copy are dropped with it.
void UpdateMailbox::Withdraw(const PostedStream* copy) {
    if (!copy || !copy->dwUpdateSerial) return;
    PostedStream* later = Take(copy);
    if (later) FreePostedStream(later);
}

PostedStream* UpdateMailbox::Take(const PostedStream* copy) {
    if (!copy || !copy->dwUpdateSerial) return nullptr;
    LockHold hold(&m_lock);
    for (size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i].serial != copy->dwUpdateSerial) continue;
        PostedStream* later = m_slots[i].later;
        // Only the last slot can be open. Leaving the flag set would merge the next update into an
        // earlier, closed slot.
        if (i + 1 == m_slots.size()) m_bOpen = false;
        m_slots.erase(m_slots.begin() + static_cast<std::ptrdiff_t>(i));
        return later;
    }
    return nullptr;
}

// Counts streams, not updates: three updates merged into one slot count once.
size_t UpdateMailbox::WaitingMerges() const {
    LockHold hold(&m_lock);
    size_t n = 0;
    for (const Slot& slot : m_slots)
        if (slot.later) ++n;
    return n;
}

}  // namespace talvorn
