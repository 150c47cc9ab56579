// The client's own cache of a subscription, filled the same way by both
// paths (the raw stream decoder and the automation callback), and the
// counts the subscription scenario reports.
//
// Loss: every item of the bench's subscriptions counts up by a known step
// per update (1 with the fast server, which counts deliveries; about the
// update rate over the counting period with the simulation server, whose
// items count on their own clock), so a value that moved by half a step or
// more beyond it since the item's last delivery means updates this client
// never saw (gaps, counted in updates). The simulation server's items count
// several times per update on purpose: every update then carries every item,
// and the jitter of its sampling instants moves a step by one count, never
// by a whole update.
// Threading: the bench's apartment thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "tools/common/HeapBytes.h"

namespace bench {

class SubscriptionTally {
public:
    SubscriptionTally(size_t items, LONG step) : m_entries(items), m_step(step > 0 ? step : 1) {}

    // One item of one delivery; the timestamp is kept as its 8 bytes
    // (FILETIME for the raw client, DATE for the automation callback).
    void Note(LONG clientHandle, LONG value, WORD quality, uint64_t stamp) {
        if (clientHandle < 0 || static_cast<size_t>(clientHandle) >= m_entries.size()) {
            ++m_foreign;
            return;
        }
        Entry& e = m_entries[static_cast<size_t>(clientHandle)];
        if (e.seen) {
            const LONG moved = value - e.value;
            if (2 * moved >= 3 * m_step) m_gaps += static_cast<uint64_t>((moved + m_step / 2) / m_step - 1);
        }
        e.value = value;
        e.quality = quality;
        e.stamp = stamp;
        e.seen = true;
        ++m_items;
    }
    // A callback (or the raw sink) was entered at nowSec with a delivery.
    void Entered(double nowSec) {
        m_enteredSec = nowSec;
        if (m_heapProbe) {
            m_heapAtEntry = talvorn::tools::ProcessHeapBytesInUse();
            m_heapProbe = false;
        }
    }
    double EnteredSec() const { return m_enteredSec; }
    // The next entry takes the heap in use then (the transient figure: what
    // a delivery holds by the time it reaches the client's code).
    void ArmHeapProbe() { m_heapProbe = true; }
    size_t HeapAtEntry() const { return m_heapAtEntry; }
    // The server's time item reached the client: its value (the server's
    // sampling instant) and the client's time at entry, both in ms on the
    // system clock.
    void NoteTransit(double sentMs, double enteredMs) { m_transitMs.push_back(enteredMs - sentMs); }
    std::vector<double>& TransitMs() { return m_transitMs; }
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
    LONG m_step;
    uint64_t m_deliveries = 0, m_items = 0, m_gaps = 0, m_short = 0, m_foreign = 0;
    double m_firstSec = 0, m_lastSec = 0, m_enteredSec = 0;
    bool m_heapProbe = false;
    size_t m_heapAtEntry = 0;
    std::vector<double> m_transitMs;
};

}  // namespace bench
