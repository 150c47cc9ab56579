// The client's own cache of a subscription, filled the same way by both
// paths (the raw stream decoder and the automation callback), and the
// counts the subscription scenario reports.
//
// Loss: every item of the bench's subscriptions changes by exactly one per
// update, so a value that moves by more than one since the item's last
// delivery means updates this client never saw (gaps).
// Threading: the bench's apartment thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

namespace bench {

class SubscriptionTally {
public:
    explicit SubscriptionTally(size_t items) : m_entries(items) {}

    // One item of one delivery; the timestamp is kept as its 8 bytes
    // (FILETIME for the raw client, DATE for the automation callback).
    void Note(LONG clientHandle, LONG value, WORD quality, uint64_t stamp) {
        if (clientHandle < 0 || static_cast<size_t>(clientHandle) >= m_entries.size()) {
            ++m_foreign;
            return;
        }
        Entry& e = m_entries[static_cast<size_t>(clientHandle)];
        if (e.seen && value - e.value > 1) m_gaps += static_cast<uint64_t>(value - e.value - 1);
        e.value = value;
        e.quality = quality;
        e.stamp = stamp;
        e.seen = true;
        ++m_items;
    }
    // The end of one delivery of items records, at time nowSec.
    void EndDelivery(size_t items, size_t expected, double nowSec) {
        if (m_deliveries == 0) m_firstSec = nowSec;
        m_lastSec = nowSec;
        ++m_deliveries;
        if (items < expected) ++m_short;
    }

    // Counting starts again; the cached values stay, so gaps are measured
    // against the deliveries before.
    void BeginWindow() {
        m_deliveries = m_short = m_foreign = 0;
        m_items = m_gaps = 0;
    }

    uint64_t Deliveries() const { return m_deliveries; }
    uint64_t Items() const { return m_items; }
    uint64_t Gaps() const { return m_gaps; }
    uint64_t ShortDeliveries() const { return m_short; }
    uint64_t Foreign() const { return m_foreign; }
    // Times of the first and the last delivery of the window.
    double FirstSec() const { return m_firstSec; }
    double LastSec() const { return m_lastSec; }

private:
    struct Entry {
        LONG value = 0;
        WORD quality = 0;
        bool seen = false;
        uint64_t stamp = 0;
    };
    std::vector<Entry> m_entries;
    uint64_t m_deliveries = 0, m_items = 0, m_gaps = 0, m_short = 0, m_foreign = 0;
    double m_firstSec = 0, m_lastSec = 0;
};

}  // namespace bench
