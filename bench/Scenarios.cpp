/*
 * Times the automation path (T) and a raw OPC client doing the same work, and adds the figures to
 * a Report as rows. A typical scenario builds one group per path, wraps the measured work in one
 * sampling lambda per path and lets Alternate run the two in turn; MakeRow and JudgeRatio then
 * turn the paired samples into rows with their targets. Connections tells whether the servers are
 * the in-process fakes or the simulation server, and with that choice the limits, the judged
 * figures and the way updates are triggered change. Check and Require end a scenario by throwing
 * StepFailed, which its own function catches and records as a failure, so the scenarios after it
 * can still run. Groups are filled, checked and pumped outside the clock, and that order is what
 * keeps set-up cost out of the figures.
 */
#include "bench/Scenarios.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "bench/Environment.h"
#include "bench/RawClient.h"
#include "bench/Tally.h"
#include "frame/Scoped.h"
#include "tools/common/HeapBytes.h"

namespace bench {

namespace {

// A failed step ends its scenario (caught in the scenario's own function;
// nothing is thrown through a COM call).
class StepFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns a failed HRESULT into the exception that ends the scenario. Success codes other than S_OK,
// such as S_FALSE, pass, so callers that need every item added compare the item count as well.
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s failed (0x%08lX)", what, static_cast<unsigned long>(hr));
        throw StepFailed(buf);
    }
}

// The counterpart of Check for conditions without an HRESULT: waits that timed out, missing items,
// a scenario started against the wrong kind of server. The text becomes the failure line in the
// report.
void Require(bool ok, const char* what) {
    if (!ok) throw StepFailed(what);
}

// A sink the optimiser cannot see through, for the values the clients sum.
volatile LONGLONG g_checksum = 0;

// Groups the digits in threes from the right. For 10000 the comma goes in at i = 2, where 5 - 2 =
// 3 digits remain, giving "10,000"; the test on i keeps a number such as 100 from starting with a
// comma.
std::string Num(unsigned long long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

Summary Of(const std::vector<double>& v) { return Summarize(v); }

// The value below which the fraction q of the values lie (nearest rank).
double Percentile(std::vector<double> v, double q) {
    // An empty set gives 0, since there is no rank to pick; the sort below works on the by-value
    // copy, so the caller's order of deliveries is kept.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // With 150 values and q = 0.99 this is ceil(148.5) = 149, so the result is the value at index
    // 148. The lower bound of 1 keeps q = 0 from reaching index -1.
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    if (rank < 1) rank = 1;
    return v[rank - 1];
}

// The number of repetitions that makes a batch of one path last about
// batchSec, from one probe of that path: long enough for the process times,
// which move in ticks of 10 ms or more.
int RepsFor(double perRepSec, double batchSec) {
    // A probe too short for the clock to see gives 0 here; a fixed 1000 repetitions stands in for
    // a division by zero.
    if (perRepSec <= 0) return 1000;
    const double reps = std::ceil(batchSec / perRepSec);
    // The range is checked while the value is still a double, because converting a double that
    // does not fit an int is undefined. A probe of 3 ms and a batch of 0.5 s give ceil(166.7) =
    // 167 repetitions.
    return reps < 1 ? 1 : reps > 1e6 ? 1000000 : static_cast<int>(reps);
}

// Reads, for example, "167 / 900 calls a sample (T / raw)"; the two counts differ because each
// path is sized by its own probe.
std::string RepsNote(int repsA, int repsB, const char* what) {
    return std::to_string(repsA) + " / " + std::to_string(repsB) + " " + what + " a sample (T / raw)";
}

// Builds a row from the samples of both paths, a being T and b the raw client, in seconds for the
// time units. The pair ratios are set here too, so a caller whose values are not taken in pairs
// clears hasPairs afterwards, and Ratio then falls back to the medians.
Row MakeRow(const std::string& scenario, const std::string& figure, Unit unit, const std::vector<double>& a,
            const std::vector<double>& b) {
    Row r;
    r.scenario = scenario;
    r.figure = figure;
    r.unit = unit;
    r.talvorn = Of(a);
    r.raw = Of(b);
    SetPairRatios(&r, a, b);
    return r;
}

// Call it once the row has its values and its final hasPairs, because met is worked out here and
// not when the table is printed. A limit of 1.1 is shown as "<= 1.10 x raw" and compared with the
// ratio unrounded, so a ratio of 1.104 misses it.
void JudgeRatio(Row* r, double limit, bool judged) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<= %.2f x raw", limit);
    r->target = buf;
    r->judged = judged;
    r->met = Ratio(*r) <= limit;
}

}  // namespace

// The item for index i stands at position i, so with one count both paths get the same items in
// the same order.
std::vector<std::wstring> FlatIds(DWORD count) {
    std::vector<std::wstring> ids;
    ids.reserve(count);
    for (DWORD i = 0; i < count; ++i) ids.push_back(FlatItemId(i));
    return ids;
}

// ---- 1 and 5: subscription delivery ----

void RunSubscription(Connections& c, const Settings& s, const std::string& name, Report* report,
                     const SubscriptionOptions& o) {
    // Builds the same group on both paths, samples them in turn with fakeSample or simSample, and
    // derives the CPU, latency, heap and rate rows from those runs. The lambdas share the tallies,
    // the loss counters and the latency vectors by reference, so these must stay alive and in
    // place until the last sample is done.
    try {
        const DWORD n = s.subscriptionItems, k = s.subscriptionUpdates;
        std::vector<std::wstring> ids = KindIds(o.kind, n);
        // Against the simulation server the group also holds its time item
        // (client handle n), whose value is the server's sampling instant.
        const LONG timeHandle = c.fake ? -1 : static_cast<LONG>(n);
        // Appended last, so that it takes position n behind items 0 to n - 1 and matches
        // timeHandle.
        if (!c.fake) ids.push_back(SimConfiguration::TimeItem());
        // How far an item's count moves between two updates. With an update every 100 ms and a
        // source period of 10 ms it is 10; the fake moves by 1 per delivery. The tallies take it
        // to tell a skipped value from a normal one.
        const LONG step = c.fake ? 1 : static_cast<LONG>(s.updateRateMs / s.flatPeriodMs);
        // Zero or a negative number of callbacks counts as one, so talliesA[0] and talliesB[0]
        // below exist.
        const int consumers = o.callbacks < 1 ? 1 : o.callbacks;
        // The simulation server sends only what changed: the mixed branch's
        // BOOL items (true for odd counts) keep their value while the count
        // moves by an even number between updates, as it mostly does here,
        // so a delivery is whole without them.
        size_t expected = n;
        // With a step of 10 a count goes from 3 to 13, odd both times, so its BOOL stays true and
        // is not sent. Each such item is taken off the size a whole delivery must have; otherwise
        // every delivery would count as short. An odd step flips the BOOL every time and leaves
        // the size at n.
        if (!c.fake && o.kind == ValueKind::Mixed && step % 2 == 0)
            for (DWORD i = 0; i < n; ++i)
                if (KindType(o.kind, i) == VT_BOOL) --expected;
        // One tally per callback (per consumer of the raw sink); the first
        // is the one counted, the others only see their values touched.
        std::vector<std::unique_ptr<SubscriptionTally>> talliesA, talliesB;
        // The callbacks and the raw sink keep plain pointers to these tallies. Holding them
        // through unique_ptr keeps their addresses fixed while the vectors grow, and declaring the
        // vectors before the groups makes them outlive both groups.
        for (int i = 0; i < consumers; ++i) {
            talliesA.push_back(std::make_unique<SubscriptionTally>(n, step));
            talliesB.push_back(std::make_unique<SubscriptionTally>(n, step));
        }
        SubscriptionTally& tallyA = *talliesA[0];
        SubscriptionTally& tallyB = *talliesB[0];
        // The fake delivers only when asked, so its groups can stay active;
        // against the simulation server one group at a time is.
        const BOOL startActive = c.fake ? TRUE : FALSE;

        AutomationGroup ga;
        Check(ga.Create(c.automation, L"bench.subscription.A", startActive, static_cast<LONG>(s.updateRateMs)),
              "AddGroup (automation)");
        std::vector<talvorn::ComPtr<IDispatch>> callbacks;
        for (int i = 0; i < consumers; ++i) {
            // One callback object per consumer, each feeding its own tally, and all registered on
            // the same group before any item is added.
            callbacks.push_back(
                talvorn::ComPtr<IDispatch>::Attach(new DataChangeCallback(talliesA[static_cast<size_t>(i)].get(), expected, timeHandle)));
            Check(ga.RegisterCallback(callbacks.back().get()), "RegisterCallback");
        }
        Check(ga.PrepareAddItems(ids, TRUE), "AddItems arguments");
        Check(ga.InvokeAddItems(), "AddItems (automation)");
        ga.KeepHandlesOnly();
        // Compared with ids.size() and not n, because against the simulation server the group
        // holds the time item as well.
        Require(ga.Count() == static_cast<LONG>(ids.size()), "not every item was added (automation)");

        // The raw group gets the same IDs, update rate and initial state, so that the two paths
        // differ in the client code and not in the work asked of the server.
        RawGroup gb;
        Check(gb.Create(c.raw.get(), L"bench.subscription.B", startActive, s.updateRateMs), "AddGroup (raw)");
        Check(gb.AddItems(ids, TRUE), "AddItems (raw)");
        std::vector<SubscriptionTally*> rawConsumers;
        for (auto& t : talliesB) rawConsumers.push_back(t.get());
        // The raw path has a single sink for all consumers, where the automation path registers
        // one callback per consumer. The note on the CPU row says so when there are several.
        Check(gb.Subscribe(rawConsumers, timeHandle, expected), "DAdvise (raw)");

        // Sums over a path's whole run. The sampling lambdas add to them on each call, warm-up
        // rounds included, so a loss during warm-up shows up as well. The fake path leaves lost at
        // 0, because its deliveries follow no timetable to count against.
        struct Loss {
            uint64_t lost = 0, gaps = 0, shortDeliveries = 0, timeouts = 0;
        } lossA, lossB;
        const double rateSec = s.updateRateMs / 1000.0;

        // Cross-process: from the server's sampling instant (its time item)
        // to the client's code entered, per delivery, on the last consumer.
        std::vector<double> transitA, transitB;
        auto simSample = [&](const std::function<HRESULT(BOOL)>& setActive, SubscriptionTally& tally, Loss& loss,
                             SubscriptionTally& last, std::vector<double>& transit) -> Sample {
            // Cleared before the group is activated, so that the wait below is met by a delivery
            // of this activation and not by a count left from the previous sample.
            tally.BeginWindow();
            Check(setActive(TRUE), "activating the group");
            Require(PumpUntil([&] { return tally.Deliveries() >= 1; }, 10000), "no update arrived");
            // The first update after activation belongs to the start of the group, so the window
            // is opened again behind it, and the latencies seen so far are dropped with it.
            tally.BeginWindow();
            last.TransitMs().clear();
            SampleClock clock;
            clock.Start();
            // Four times the nominal duration plus 5 s: 50 updates at 100 ms may take 25 s.
            // Running out of time does not end the scenario; it is counted as a timeout and the
            // sample keeps what did arrive.
            const bool done = PumpUntil([&] { return tally.Deliveries() >= k; }, k * s.updateRateMs * 4 + 5000);
            clock.Stop();
            clock.AddUnits(static_cast<double>(tally.Items()));
            transit.insert(transit.end(), last.TransitMs().begin(), last.TransitMs().end());
            // Deactivated before the lambda returns, so that the other path's sample does not
            // share the server and the machine with this group.
            Check(setActive(FALSE), "deactivating the group");
            const uint64_t intervals = tally.Deliveries() > 0 ? tally.Deliveries() - 1 : 0;
            // The number of intervals the timetable has between the first and the last delivery,
            // rounded to the nearest so that jitter does not count. At 100 ms, 4.9 s between them
            // means 49 intervals; 48 deliveries make only 47, so 2 updates are lost. Inside this
            // lambda the name hides the outer item count.
            const double expected = std::floor((tally.LastSec() - tally.FirstSec()) / rateSec + 0.5);
            if (expected > static_cast<double>(intervals)) loss.lost += static_cast<uint64_t>(expected) - intervals;
            loss.gaps += tally.Gaps();
            loss.shortDeliveries += tally.ShortDeliveries();
            if (!done) ++loss.timeouts;
            // What was already on its way when the group stopped.
            PumpFor(2 * s.updateRateMs + 200);
            return clock.Result();
        };
        // The entry of the last consumer of a delivery (the latest of them).
        auto lastEntered = [](const std::vector<std::unique_ptr<SubscriptionTally>>& tallies) {
            double latest = 0;
            for (const auto& t : tallies) latest = std::max(latest, t->EnteredSec());
            return latest;
        };
        // Per delivery with the fake: from the fake calling the first sink to
        // the client's code being entered (the raw sink, or the callback; the
        // last of them with several).
        std::vector<double> latencyA, latencyB;
        auto fakeSample = [&](FastGroup* group, std::vector<std::unique_ptr<SubscriptionTally>>& tallies, Loss& loss,
                              std::vector<double>& latency) -> Sample {
            SubscriptionTally& tally = *tallies[0];
            tally.BeginWindow();
            // One delivery is sent and awaited before the clock starts, so that work done once for
            // a group stays out of the sample.
            group->Deliver();
            Require(PumpUntil([&] { return tally.Deliveries() >= 1; }, 10000), "no update arrived");
            tally.BeginWindow();
            SampleClock clock;
            clock.Start();
            // At least k deliveries, and enough of them to fill a batch: the
            // fast paths take microseconds per delivery.
            bool done = true;
            const double start = NowSec();
            // Each delivery is awaited before the next one is sent, so only one is under way at a
            // time and LastSentSec belongs to the delivery just received. The loop runs past k
            // until batchSec has gone by, and a wait that times out ends it.
            for (DWORD i = 1; done && (i <= k || NowSec() - start < s.batchSec); ++i) {
                group->Deliver();
                done = PumpUntil([&] { return tally.Deliveries() >= i; }, 10000);
                // Taken only for deliveries that arrived; after a timeout the entry time would
                // still be that of the previous delivery and the difference would be wrong.
                if (done) latency.push_back(lastEntered(tallies) - group->LastSentSec());
            }
            clock.Stop();
            // The unit is an item and not a delivery, which is what makes the CPU figures below
            // costs per item.
            clock.AddUnits(static_cast<double>(tally.Items()));
            loss.gaps += tally.Gaps();
            loss.shortDeliveries += tally.ShortDeliveries();
            if (!done) ++loss.timeouts;
            return clock.Result();
        };

        PairedSamples p;
        FastGroup* fa = nullptr;
        FastGroup* fb = nullptr;
        if (c.fake) {
            // The automation side hands out the server handle as a signed LONG, while the fake
            // looks groups up by the unsigned OPCHANDLE; the cast keeps the bits.
            fa = c.automationFake->Group(static_cast<OPCHANDLE>(ga.ServerHandle()));
            fb = c.rawFake->Group(gb.ServerHandle());
            Require(fa && fb, "the fake's groups are not found");
            // Both fakes are set alike, so that the ratio compares the clients on the same kind of
            // stream.
            fa->SetDistinctTimestamps(o.distinctStamps);
            fb->SetDistinctTimestamps(o.distinctStamps);
            p = Alternate(
                s.warmups, s.pairs, [&] { return fakeSample(fa, talliesA, lossA, latencyA); },
                [&] { return fakeSample(fb, talliesB, lossB, latencyB); });
        } else {
            p = Alternate(
                s.warmups, s.pairs,
                [&] { return simSample([&](BOOL on) { return ga.SetActive(on); }, tallyA, lossA, *talliesA.back(), transitA); },
                [&] { return simSample([&](BOOL on) { return gb.SetActive(on); }, tallyB, lossB, *talliesB.back(), transitB); });
        }

        // CPU time of the whole process per item. Which target applies depends on the server and
        // the stamps: an absolute cost for distinct stamps on the fake, 5.0 x raw for the fake
        // otherwise, and 1.10 x raw against the simulation server.
        Row cpu = MakeRow(name, "client CPU per item", Unit::Microseconds, CpuPerUnit(p.a), CpuPerUnit(p.b));
        // The values are in seconds, so the limit of 0.050 us is 0.05e-6. It applies to the T
        // column alone, with no regard to the raw path.
        if (c.fake && o.distinctStamps) {
            // Distinct timestamps must not change what the layer costs.
            cpu.target = "<= 0.050 us";
            cpu.judged = true;
            cpu.met = cpu.talvorn.median <= 0.05e-6;
        } else {
            JudgeRatio(&cpu, c.fake ? 5.0 : 1.10, true);
        }
        if (!c.fake)
            cpu.note = "whole process: most of it is the RPC threads both paths share; the next row is the "
                       "layer's own share";
        if (consumers > 1)
            cpu.note += std::string(cpu.note.empty() ? "" : "; ") + "raw: one sink walking each stream once per consumer";
        report->Add(cpu);

        // The thread and rate figures are worked out per sample, in the order of the pairs, so
        // that MakeRow can still form pair ratios from them. A sample without units or without
        // wall time gives 0 instead of a division by zero.
        std::vector<double> threadA, threadB, rateA, rateB;
        for (const Sample& x : p.a) {
            threadA.push_back(x.units > 0 ? x.threadCpuSec / x.units : 0);
            rateA.push_back(x.wallSec > 0 ? x.units / x.wallSec : 0);
        }
        for (const Sample& x : p.b) {
            threadB.push_back(x.units > 0 ? x.threadCpuSec / x.units : 0);
            rateB.push_back(x.wallSec > 0 ? x.units / x.wallSec : 0);
        }
        Row thread = MakeRow(name, "main-thread CPU per item", Unit::Microseconds, threadA, threadB);
        // Judged against the simulation server only, where the process figure above is mostly RPC
        // threads; the main thread shows what the layer itself adds.
        if (!c.fake) JudgeRatio(&thread, 2.0, true);
        report->Add(thread);

        if (c.fake) {
            Row median = MakeRow(name, "delivery latency, median", Unit::Microseconds, latencyA, latencyB);
            median.hasPairs = false;   // deliveries, not pairs
            median.showRatio = false;
            // The figure held to this is the cross-process one (scenario 1's
            // rows from the server's time item): shown here, not judged.
            median.target = "T - raw <= 2 ms";
            // Filled in although judged stays false, so the row carries the comparison without
            // being held to it.
            median.met = median.talvorn.median - median.raw.median <= 2e-3;
            median.note = "fake calls the sink -> client code entered" +
                          std::string(consumers > 1 ? " (the last callback)" : "") + "; [min-max] over " +
                          std::to_string(latencyA.size()) + " / " + std::to_string(latencyB.size()) + " deliveries";
            report->Add(median);
            Row p99;
            p99.scenario = name;
            p99.figure = "delivery latency, 99th percentile";
            p99.unit = Unit::Microseconds;
            // A percentile is one number without a spread, so it goes into the median, the minimum
            // and the maximum alike. No pairs are set.
            p99.talvorn.median = p99.talvorn.min = p99.talvorn.max = Percentile(latencyA, 0.99);
            p99.raw.median = p99.raw.min = p99.raw.max = Percentile(latencyB, 0.99);
            p99.showRatio = false;
            report->Add(p99);
        } else {
            // The same clock in one machine: the server's FILETIME of its
            // sampling instant against the client's at entry.
            std::vector<double> secA, secB;
            // The tallies record this latency in milliseconds, while a Row holds its time units in
            // seconds.
            for (double ms : transitA) secA.push_back(ms / 1000);
            for (double ms : transitB) secB.push_back(ms / 1000);
            Row median = MakeRow(name, "server to client latency, median", Unit::Microseconds, secA, secB);
            median.hasPairs = false;
            median.showRatio = false;
            median.target = "T - raw <= 2 ms";
            median.judged = true;
            // Without a single latency on one of the sides there is nothing to compare, and the
            // row must not pass on that ground; hence the two checks for empty vectors before the
            // difference is looked at.
            median.met = !secA.empty() && !secB.empty() && median.talvorn.median - median.raw.median <= 2e-3;
            char note[200];
            // The differences are turned from seconds into microseconds: medians of 150 us and 120
            // us give "T - raw 30.0 us". snprintf cuts the text at the buffer size instead of
            // writing past it.
            std::snprintf(note, sizeof note,
                          "server samples the update -> client code entered; T - raw %.1f us (p99 %.1f us); "
                          "[min-max] over %zu / %zu deliveries",
                          (median.talvorn.median - median.raw.median) * 1e6,
                          (Percentile(secA, 0.99) - Percentile(secB, 0.99)) * 1e6, secA.size(), secB.size());
            median.note = note;
            report->Add(median);
            Row p99;
            p99.scenario = name;
            p99.figure = "server to client latency, 99th percentile";
            p99.unit = Unit::Microseconds;
            p99.talvorn.median = p99.talvorn.min = p99.talvorn.max = Percentile(secA, 0.99);
            p99.raw.median = p99.raw.min = p99.raw.max = Percentile(secB, 0.99);
            p99.showRatio = false;
            report->Add(p99);
        }

        if (c.fake && o.transientMemory) {
            // The heap a delivery holds by the time the client's code is
            // entered (the layer's copy of the stream, its decoded cache
            // changes and the callback's arrays), beyond the steady state
            // just before it, per item; a few deliveries a path, outside the
            // timed samples (the heap walk takes milliseconds).
            std::vector<double> heapA, heapB;
            // Every probe walks the heap, so there are few of them; a smoke run makes do with two.
            const int probes = s.smoke ? 2 : 9;
            // Takes one heap figure for one delivery. The pause lets earlier messages drain before
            // the baseline is read, and the probe has to be armed before Deliver, because the
            // reading is made while the client's code is being entered.
            auto probe = [&](FastGroup* group, SubscriptionTally& tally, std::vector<double>& out) {
                PumpFor(20);
                const size_t before = talvorn::tools::ProcessHeapBytesInUse();
                // The window is not reopened here, so the wait below looks for one delivery more
                // than the tally had already seen.
                const uint64_t seen = tally.Deliveries();
                tally.ArmHeapProbe();
                group->Deliver();
                Require(PumpUntil([&] { return tally.Deliveries() > seen; }, 10000), "no update arrived");
                // Both sizes are made double before the subtraction: they are unsigned, and a heap
                // that shrank in between has to come out as a small negative figure and not wrap
                // to a huge one.
                out.push_back((static_cast<double>(tally.HeapAtEntry()) - static_cast<double>(before)) / n);
            };
            for (int i = 0; i < probes; ++i) {
                probe(fa, tallyA, heapA);
                probe(fb, tallyB, heapB);
            }
            Row heap = MakeRow(name, "transient heap per item", Unit::Bytes, heapA, heapB);
            // The ratio column stays empty: the two figures are set side by side, with no limit
            // relative to raw.
            heap.hasPairs = false;
            heap.showRatio = false;
            heap.note = "heap in use when the client's code is entered, less just before the delivery; " +
                        std::to_string(probes) + " deliveries a path";
            report->Add(heap);
        }

        Row rate = MakeRow(name, c.fake ? "items per second, one thread" : "items per second delivered",
                           Unit::PerSecond, rateA, rateB);
        char note[256];
        std::snprintf(note, sizeof note,
                      "lost updates T %llu / raw %llu; value gaps T %llu / raw %llu; short deliveries T %llu / raw "
                      "%llu; timeouts T %llu / raw %llu",
                      static_cast<unsigned long long>(lossA.lost), static_cast<unsigned long long>(lossB.lost),
                      static_cast<unsigned long long>(lossA.gaps), static_cast<unsigned long long>(lossB.gaps),
                      static_cast<unsigned long long>(lossA.shortDeliveries),
                      static_cast<unsigned long long>(lossB.shortDeliveries),
                      static_cast<unsigned long long>(lossA.timeouts), static_cast<unsigned long long>(lossB.timeouts));
        // The losses of both paths are printed, so that a loss on the raw path too points at the
        // server or the machine and not at the layer alone.
        rate.note = note;
        if (!c.fake) {
            rate.target = "no update lost";
            rate.judged = true;
            // Only the T counters decide, and all four have to be zero: an update can go missing
            // from the timetable, skip a value, arrive incomplete, or not come before the timeout.
            rate.met = lossA.lost == 0 && lossA.gaps == 0 && lossA.timeouts == 0 && lossA.shortDeliveries == 0;
        }
        report->Add(rate);
    } catch (const StepFailed& e) {
        // Rows added before the failing step stay in the report beside the failure line; the ones
        // after it are missing.
        report->Failure(name, e.what());
    }
}

// ---- 1: headroom, the highest offered rate delivered without loss ----

void RunHeadroom(Connections& c, const Settings& s, const std::string& name, Report* report) {
    // Raises the item count step by step at a fixed update rate and runs both paths at each size
    // until both have lost something. Each run has a group and a tally of its own, so nothing
    // carries over from one size to the next.
    try {
        Require(!c.fake, "the headroom runs against the simulation server only");
        // The fastest update rate the bench's configuration allows, and ever
        // more items an update, until updates are lost or merged.
        const DWORD rateMs = 50;
        const LONG step = static_cast<LONG>(rateMs / s.flatPeriodMs);
        std::vector<DWORD> sizes;
        // Sizes above addLarge are left out. If addLarge is 50,000, the steps are 10,000, 20,000
        // and 50,000.
        for (DWORD size : {DWORD(10000), DWORD(20000), DWORD(50000), DWORD(100000)})
            if (size <= s.addLarge) sizes.push_back(size);
        // A smoke run replaces the list by two steps, half of addLarge and addLarge itself, with 3
        // updates each.
        if (s.smoke) sizes = {s.addLarge / 2, s.addLarge};
        const DWORD updates = s.smoke ? 3 : 40;

        // One run of one path at one size: the loss it saw (lost updates,
        // value gaps, short deliveries, a timeout), and items per second.
        struct Outcome {
            // All kinds of loss go into this one number, since a step passes only when it is zero.
            // A default Outcome also has zero here, which matters where a path is skipped below.
            uint64_t loss = 0;
            double delivered = 0;
        };
        // The measured window of one run, the same for both paths.
        auto window = [&](SubscriptionTally& tally, const std::function<HRESULT(BOOL)>& setActive) {
            Outcome o;
            Check(setActive(TRUE), "activating the group");
            Require(PumpUntil([&] { return tally.Deliveries() >= 1; }, 20000), "no update arrived");
            // Opened again after the first update, as in RunSubscription, so that the start of the
            // group is not part of the window.
            tally.BeginWindow();
            const double start = NowSec();
            // For 40 updates at 50 ms the limit is 40 * 50 * 4 + 5000 = 13,000 ms.
            const bool done = PumpUntil([&] { return tally.Deliveries() >= updates; }, updates * rateMs * 4 + 5000);
            const double wall = NowSec() - start;
            Check(setActive(FALSE), "deactivating the group");
            const uint64_t intervals = tally.Deliveries() > 0 ? tally.Deliveries() - 1 : 0;
            // The same count of intervals as in simSample. At 50 ms, 40 deliveries spread over
            // 2.05 s stand for 41 intervals where 39 were seen, so 2 updates are added to the
            // loss.
            const double expected = std::floor((tally.LastSec() - tally.FirstSec()) / (rateMs / 1000.0) + 0.5);
            if (expected > static_cast<double>(intervals)) o.loss += static_cast<uint64_t>(expected) - intervals;
            o.loss += tally.Gaps() + tally.ShortDeliveries() + (done ? 0 : 1);
            o.delivered = wall > 0 ? static_cast<double>(tally.Items()) / wall : 0;
            // Lets updates already on their way arrive while the group and its tally still exist;
            // both are locals of runA or runB and go when the run returns.
            PumpFor(2 * rateMs + 300);
            return o;
        };
        // The group is created inactive and window activates it, so the time taken to add the
        // items is not part of the run. The tally is declared before the group and the callback
        // that refer to it, and is therefore destroyed after them.
        auto runA = [&](DWORD n) {
            SubscriptionTally tally(n, step);
            AutomationGroup g;
            Check(g.Create(c.automation, L"bench.headroom.A", FALSE, static_cast<LONG>(rateMs)), "AddGroup (automation)");
            talvorn::ComPtr<IDispatch> callback = talvorn::ComPtr<IDispatch>::Attach(new DataChangeCallback(&tally, n));
            Check(g.RegisterCallback(callback.get()), "RegisterCallback");
            Check(g.PrepareAddItems(FlatIds(n), TRUE), "AddItems arguments");
            Check(g.InvokeAddItems(), "AddItems (automation)");
            g.KeepHandlesOnly();
            Require(g.Count() == static_cast<LONG>(n), "not every item was added (automation)");
            return window(tally, [&](BOOL on) { return g.SetActive(on); });
        };
        // The raw twin of runA: the same size, rate and window, with a sink in place of the
        // callback.
        auto runB = [&](DWORD n) {
            SubscriptionTally tally(n, step);
            RawGroup g;
            Check(g.Create(c.raw.get(), L"bench.headroom.B", FALSE, rateMs), "AddGroup (raw)");
            Check(g.AddItems(FlatIds(n), TRUE), "AddItems (raw)");
            Check(g.Subscribe(&tally), "DAdvise (raw)");
            return window(tally, [&](BOOL on) { return g.SetActive(on); });
        };
        // The highest offered rate of the steps up to the first with loss.
        double headA = 0, headB = 0;
        bool lostA = false, lostB = false;
        std::string steps;
        for (DWORD n : sizes) {
            // 10,000 items every 50 ms are 200,000 items a second.
            const double offered = n * 1000.0 / rateMs;
            // A path that lost at a smaller size is not run again; it gets an empty Outcome, whose
            // loss of 0 does not mean that it passed.
            const Outcome a = lostA ? Outcome{} : runA(n);
            const Outcome b = lostB ? Outcome{} : runB(n);
            // The flag has to be tested along with the loss, or the empty Outcome of a skipped
            // path would raise its headroom to a rate it was not tried at.
            if (!lostA && a.loss == 0) headA = offered;
            if (!lostB && b.loss == 0) headB = offered;
            // What a path saw at this step: "-" once it lost at a lower one.
            auto seen = [](bool before, const Outcome& x) {
                if (before) return std::string("-");
                return (x.loss ? std::to_string(x.loss) + " lost or merged" : std::string("none lost")) + " (" +
                       FormatValue(x.delivered, Unit::PerSecond) + " delivered)";
            };
            // Composed before the flags are updated just below, because seen needs to know whether
            // the path had lost at a lower step; otherwise the step with the first loss would show
            // "-" and not its figures.
            steps += (steps.empty() ? "" : "; ") + FormatValue(offered, Unit::PerSecond) + " offered: T " + seen(lostA, a) +
                     ", raw " + seen(lostB, b);
            lostA = lostA || a.loss;
            lostB = lostB || b.loss;
            if (lostA && lostB) break;
        }
        // Filled by hand because there is one value per path and no set of samples. A path that
        // lost at the first step keeps 0.
        Row head;
        head.scenario = name;
        head.figure = "highest offered items/s without loss";
        head.unit = Unit::PerSecond;
        head.talvorn.median = head.talvorn.min = head.talvorn.max = headA;
        head.raw.median = head.raw.min = head.raw.max = headB;
        head.note = "updates every " + std::to_string(rateMs) + " ms of ever more items; " + steps +
                    (lostA || lostB ? "" : " (no step lost any: the headroom is above the last)");
        report->Add(head);
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

// ---- 2 and 5: synchronous read ----

void RunSyncRead(Connections& c, const Settings& s, const std::string& name, Report* report, bool distinctStamps,
                 ValueKind kind) {
    // Reads one group of n items over and over on each path, first from the cache and then from
    // the device. The groups and the read arguments are prepared once, so the clock covers the
    // calls alone.
    try {
        const DWORD n = s.readItems;
        const std::vector<std::wstring> ids = KindIds(kind, n);
        // Active groups whose update never comes during the run: the cache is
        // valid and no subscription traffic disturbs the reads.
        const LONG rate = c.fake ? 1000 : 3600000;

        AutomationGroup ga;
        Check(ga.Create(c.automation, L"bench.read.A", TRUE, rate), "AddGroup (automation)");
        Check(ga.PrepareAddItems(ids, TRUE), "AddItems arguments");
        Check(ga.InvokeAddItems(), "AddItems (automation)");
        ga.KeepHandlesOnly();
        Require(ga.Count() == static_cast<LONG>(n), "not every item was added (automation)");
        // The arguments are built once and used by every InvokeRead below, which keeps building
        // them out of the time per call.
        Check(ga.PrepareRead(), "Read arguments");

        RawGroup gb;
        Check(gb.Create(c.raw.get(), L"bench.read.B", TRUE, static_cast<DWORD>(rate)), "AddGroup (raw)");
        Check(gb.AddItems(ids, TRUE), "AddItems (raw)");
        if (!c.fake) PumpFor(500);   // the first update of the new group
        if (c.fake) {
            FastGroup* fa = c.automationFake->Group(static_cast<OPCHANDLE>(ga.ServerHandle()));
            FastGroup* fb = c.rawFake->Group(gb.ServerHandle());
            Require(fa && fb, "the fake's groups are not found");
            fa->SetDistinctTimestamps(distinctStamps);
            fb->SetDistinctTimestamps(distinctStamps);
        }

        // The probes, the batches and the rows are made anew for each source, since a device read
        // can take far longer than a cache read and needs its own number of repetitions.
        for (OPCDATASOURCE source : {OPC_DS_CACHE, OPC_DS_DEVICE}) {
            const std::string figure = source == OPC_DS_CACHE ? "cache" : "device";
            LONGLONG sum = 0;
            // The whole batch runs under one start and stop, as single calls can be too short for
            // the process times. The sum collects what was read, so that the values are really
            // used. A unit is a call here, not an item.
            auto sampleA = [&](int reps) {
                SampleClock clock;
                clock.Start();
                for (int i = 0; i < reps; ++i) Check(ga.InvokeRead(static_cast<short>(source), &sum), "Read (automation)");
                clock.Stop();
                clock.AddUnits(reps);
                return clock.Result();
            };
            auto sampleB = [&](int reps) {
                SampleClock clock;
                clock.Start();
                for (int i = 0; i < reps; ++i) Check(gb.Read(source, &sum), "Read (raw)");
                clock.Stop();
                clock.AddUnits(reps);
                return clock.Result();
            };
            // Three calls serve as the probe. If they take 6 ms, a call takes 2 ms and a batch of
            // 0.5 s needs 250 calls. Each path is sized on its own, so that both samples of a pair
            // last about as long even when one path is much faster.
            const int repsA = RepsFor(sampleA(3).WallPerUnit(), s.batchSec);
            const int repsB = RepsFor(sampleB(3).WallPerUnit(), s.batchSec);
            PairedSamples p = Alternate(
                s.warmups, s.pairs, [&] { return sampleA(repsA); }, [&] { return sampleB(repsB); });
            // Storing the sum in a volatile keeps the compiler from dropping the reads as unused
            // work.
            g_checksum = g_checksum + sum;

            Row wall = MakeRow(name, "time per call, " + figure, Unit::Milliseconds, WallPerUnit(p.a), WallPerUnit(p.b));
            wall.note = RepsNote(repsA, repsB, "calls");
            // Against the simulation server both sources are held to 1.10 x raw. Against the fake
            // only the cache read is judged, at 1.5 x raw or at 1.7 when every item has its own
            // timestamp; its device read is shown without a target.
            if (!c.fake) JudgeRatio(&wall, 1.10, true);
            else if (source == OPC_DS_CACHE) JudgeRatio(&wall, distinctStamps ? 1.7 : 1.5, true);
            report->Add(wall);
            report->Add(
                MakeRow(name, "client CPU per call, " + figure, Unit::Milliseconds, CpuPerUnit(p.a), CpuPerUnit(p.b)));
        }
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

// ---- 3, 4 and 5: AddItems and the memory per item ----

void RunAddItems(Connections& c, const Settings& s, const std::string& name, const std::string& memoryName,
                 Report* report) {
    // Measures AddItems at two sizes. The small one is judged on time per item, the large one also
    // gives the memory per item, and the two together show whether the cost grows in step with the
    // item count.
    try {
        // Index 0 holds the small size and 1 the large one; kept outside the loop because the
        // growth row at the end needs both.
        std::vector<double> perItemA[2], perItemB[2];
        const DWORD sizes[2] = {s.addSmall, s.addLarge};
        for (int which = 0; which < 2; ++which) {
            const DWORD n = sizes[which];
            const bool memory = which == 1;
            const std::vector<std::wstring> ids = FlatIds(n);
            std::vector<double> heapA, heapB, privateA, privateB;

            // Each item set goes into a group of its own, inactive, so that no
            // update flows while items are added; the groups go afterwards,
            // outside the measured stretch.
            auto sampleA = [&](int reps) {
                // The clock is started and stopped around the AddItems call in each repetition, so
                // a sample is the sum of those stretches. Creating, checking and releasing the
                // group fall in between and are not counted.
                SampleClock clock;
                for (int r = 0; r < reps; ++r) {
                    AutomationGroup g;
                    Check(g.Create(c.automation, L"bench.add.A", FALSE, 1000), "AddGroup (automation)");
                    // Taken once the group exists, so that its own cost is left out, and before
                    // the arguments are built. The second snapshot follows KeepHandlesOnly, so the
                    // difference is what is still held at that point, divided by n.
                    const MemorySnapshot before = memory ? TakeMemorySnapshot() : MemorySnapshot();
                    Check(g.PrepareAddItems(ids, TRUE), "AddItems arguments");
                    clock.Start();
                    const HRESULT hr = g.InvokeAddItems();
                    // Stopped before the result is checked, so that the check is not timed and a
                    // failure is thrown with the clock at rest.
                    clock.Stop();
                    Check(hr, "AddItems (automation)");
                    clock.AddUnits(n);
                    g.KeepHandlesOnly();
                    Require(g.Count() == static_cast<LONG>(n), "not every item was added (automation)");
                    if (memory) {
                        const MemorySnapshot after = TakeMemorySnapshot();
                        // The minuend is converted to double first, so a figure below the baseline
                        // becomes negative instead of wrapping around.
                        heapA.push_back((static_cast<double>(after.heapBytes) - before.heapBytes) / n);
                        privateA.push_back((static_cast<double>(after.privateBytes) - before.privateBytes) / n);
                    }
                    // Released in each repetition, after the second snapshot, so that the items
                    // are still held when the memory is read and are gone before the next group is
                    // made.
                    g.Release();
                }
                return clock.Result();
            };
            // The raw twin of sampleA. It has no separate step for the arguments, so the clock
            // covers whatever RawGroup::AddItems does with the IDs.
            auto sampleB = [&](int reps) {
                SampleClock clock;
                for (int r = 0; r < reps; ++r) {
                    RawGroup g;
                    Check(g.Create(c.raw.get(), L"bench.add.B", FALSE, 1000), "AddGroup (raw)");
                    const MemorySnapshot before = memory ? TakeMemorySnapshot() : MemorySnapshot();
                    clock.Start();
                    const HRESULT hr = g.AddItems(ids, TRUE);
                    clock.Stop();
                    Check(hr, "AddItems (raw)");
                    clock.AddUnits(n);
                    if (memory) {
                        const MemorySnapshot after = TakeMemorySnapshot();
                        heapB.push_back((static_cast<double>(after.heapBytes) - before.heapBytes) / n);
                        privateB.push_back((static_cast<double>(after.privateBytes) - before.privateBytes) / n);
                    }
                    g.Release();
                }
                return clock.Result();
            };
            // The memory runs use one repetition and skip the probe. That way each sample adds
            // exactly one value to the heap vectors, and the first s.warmups values are those of
            // the warm-up rounds, which the erase below relies on.
            const int repsA = memory ? 1 : RepsFor(sampleA(1).wallSec, s.batchSec);
            const int repsB = memory ? 1 : RepsFor(sampleB(1).wallSec, s.batchSec);
            PairedSamples p = Alternate(
                s.warmups, s.pairs, [&] { return sampleA(repsA); }, [&] { return sampleB(repsB); });
            perItemA[which] = WallPerUnit(p.a);
            perItemB[which] = WallPerUnit(p.b);

            const std::string label = name + ", " + Num(n) + " items";
            Row wall = MakeRow(label, "time per item", Unit::Microseconds, WallPerUnit(p.a), WallPerUnit(p.b));
            wall.note = RepsNote(repsA, repsB, "calls");
            // Only the small size is held to a ratio here. The large one is judged through the
            // growth row and, for memory, through the heap row.
            if (which == 0) JudgeRatio(&wall, c.fake ? 2.5 : 1.05, true);
            report->Add(wall);
            report->Add(MakeRow(label, "client CPU per item", Unit::Microseconds, CpuPerUnit(p.a), CpuPerUnit(p.b)));

            if (memory) {
                // The warm-up samples are kept out, as for the times.
                heapA.erase(heapA.begin(), heapA.begin() + std::min<size_t>(heapA.size(), s.warmups));
                // The min keeps the end of the range inside the vector if there are fewer values
                // than warm-up rounds.
                heapB.erase(heapB.begin(), heapB.begin() + std::min<size_t>(heapB.size(), s.warmups));
                privateA.erase(privateA.begin(), privateA.begin() + std::min<size_t>(privateA.size(), s.warmups));
                privateB.erase(privateB.begin(), privateB.begin() + std::min<size_t>(privateB.size(), s.warmups));
                const std::string memLabel = memoryName + ", " + Num(n) + " items in one group";
                Row heap = MakeRow(memLabel, "heap bytes per item held", Unit::Bytes, heapA, heapB);
                heap.hasPairs = false;   // the raw client's own heap is not the yardstick
                // The limit of 160 bytes applies to the median of T against the simulation server;
                // with the fake the row is informative.
                if (!c.fake) {
                    heap.target = "<= 160 B";
                    heap.judged = true;
                    heap.met = heap.talvorn.median <= 160;
                }
                report->Add(heap);
                Row priv = MakeRow(memLabel, "private bytes per item", Unit::Bytes, privateA, privateB);
                priv.note = "process private bytes move in whole pages and keep freed heap; the heap figure is the "
                            "one judged";
                report->Add(priv);
            }
        }

        // Growth from the small to the large call, per call: 10 is linear.
        const double scale = static_cast<double>(s.addLarge) / s.addSmall;
        // The median of the small size is the base for all samples of the large one. With 1,000
        // and 10,000 items the scale is 10; 2.0 us an item in the small call and 2.1 us in the
        // large one give 10 * 2.1 / 2.0 = 10.5, within the target of 11.0.
        const Summary smallA = Of(perItemA[0]), smallB = Of(perItemB[0]);
        std::vector<double> growthA, growthB;
        // A base of 0 cannot be divided by, so the growth is then reported as 0.
        for (double x : perItemA[1]) growthA.push_back(smallA.median > 0 ? scale * x / smallA.median : 0);
        for (double x : perItemB[1]) growthB.push_back(smallB.median > 0 ? scale * x / smallB.median : 0);
        Row growth = MakeRow(name + ", " + Num(s.addLarge) + " / " + Num(s.addSmall), "time per call ratio",
                             Unit::Ratio, growthA, growthB);
        char target[32];
        // The target allows 10 % above linear growth; the text is rounded to one decimal, while
        // the comparison below uses the exact product.
        std::snprintf(target, sizeof target, "<= %.1f", scale * 1.1);
        if (!c.fake) {
            growth.target = target;
            growth.judged = true;
            growth.met = growth.talvorn.median <= scale * 1.1;
        }
        growth.note = "linear growth is " + Num(static_cast<unsigned long long>(scale));
        report->Add(growth);
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

// ---- 5: deliveries held while the client does not pump ----

void RunBacklog(Connections& c, const Settings& s, const std::string& name, Report* report) {
    // Sends a run of deliveries without dispatching a message in between, then pumps, and compares
    // the heap and the delivery counts before, during and after. It needs the fake, because only
    // there does the bench decide when a delivery is made.
    try {
        Require(c.fake, "the backlog runs against the fast server only");
        const DWORD n = s.subscriptionItems;
        const DWORD held = s.smoke ? 3 : 50;
        const std::vector<std::wstring> ids = FlatIds(n);
        // The step is 1, as the fake's values move by one per delivery; a skipped delivery
        // therefore appears as a value gap.
        SubscriptionTally tallyA(n, 1), tallyB(n, 1);

        AutomationGroup ga;
        Check(ga.Create(c.automation, L"bench.backlog.A", TRUE, static_cast<LONG>(s.updateRateMs)),
              "AddGroup (automation)");
        talvorn::ComPtr<IDispatch> callback = talvorn::ComPtr<IDispatch>::Attach(new DataChangeCallback(&tallyA, n));
        Check(ga.RegisterCallback(callback.get()), "RegisterCallback");
        Check(ga.PrepareAddItems(ids, TRUE), "AddItems arguments");
        Check(ga.InvokeAddItems(), "AddItems (automation)");
        ga.KeepHandlesOnly();
        RawGroup gb;
        Check(gb.Create(c.raw.get(), L"bench.backlog.B", TRUE, s.updateRateMs), "AddGroup (raw)");
        Check(gb.AddItems(ids, TRUE), "AddItems (raw)");
        Check(gb.Subscribe(&tallyB), "DAdvise (raw)");
        FastGroup* fa = c.automationFake->Group(static_cast<OPCHANDLE>(ga.ServerHandle()));
        FastGroup* fb = c.rawFake->Group(gb.ServerHandle());
        Require(fa && fb, "the fake's groups are not found");

        struct Outcome {
            double heapPerHeld = 0, reachedBeforePump = 0, reachedAfterPump = 0, residualPerHeld = 0, gaps = 0;
        };
        // One round for one path. Three snapshots frame it: before the deliveries, with them held,
        // and after pumping; the tally is read at the last two points.
        auto run = [&](FastGroup* group, SubscriptionTally& tally) {
            Outcome o;
            // One delivery first, pumped: the fake lays out its stream then.
            tally.BeginWindow();
            group->Deliver();
            PumpUntil([&] { return tally.Deliveries() >= 1; }, 10000);
            PumpFor(50);
            // Opened again so that the counts below start from zero and leave out the delivery
            // made for set-up.
            tally.BeginWindow();
            const MemorySnapshot before = TakeMemorySnapshot();
            // Nothing may pump between these calls or before the second snapshot, or deliveries
            // would be handled early and the heap held by them would be missing from the figure.
            for (DWORD i = 0; i < held; ++i) group->Deliver();
            const MemorySnapshot during = TakeMemorySnapshot();
            o.reachedBeforePump = static_cast<double>(tally.Deliveries());
            // The result of the wait is not needed: if fewer than held deliveries arrive, the
            // count read below shows it, and the gaps tell which values were skipped.
            PumpUntil([&] { return tally.Deliveries() >= held; }, 10000);
            PumpFor(50);
            const MemorySnapshot after = TakeMemorySnapshot();
            o.reachedAfterPump = static_cast<double>(tally.Deliveries());
            o.gaps = static_cast<double>(tally.Gaps());
            // The growth is spread over the deliveries sent, whether they arrived or not:
            // 5,000,000 bytes more with 50 held are 100,000 bytes each.
            o.heapPerHeld = (static_cast<double>(during.heapBytes) - before.heapBytes) / held;
            o.residualPerHeld = (static_cast<double>(after.heapBytes) - before.heapBytes) / held;
            return o;
        };
        std::vector<Outcome> a, b;
        const int rounds = s.smoke ? 1 : 5;
        // The paths take turns within each round and give one Outcome each, so both columns have
        // one value per round.
        for (int r = 0; r < rounds; ++r) {
            a.push_back(run(fa, tallyA));
            b.push_back(run(fb, tallyB));
        }
        // Picks one field out of the rounds by pointer to member, in the form MakeRow and Of take.
        auto column = [](const std::vector<Outcome>& v, double Outcome::*field) {
            std::vector<double> out;
            for (const Outcome& o : v) out.push_back(o.*field);
            return out;
        };
        Row heap = MakeRow(name, "heap held per unpumped delivery", Unit::Bytes, column(a, &Outcome::heapPerHeld),
                           column(b, &Outcome::heapPerHeld));
        heap.hasPairs = false;
        heap.note = std::to_string(held) + " deliveries of " + Num(n) +
                    " items made while the client dispatches no message";
        report->Add(heap);
        Row before = MakeRow(name, "deliveries reaching the client unpumped", Unit::Count,
                             column(a, &Outcome::reachedBeforePump), column(b, &Outcome::reachedBeforePump));
        before.hasPairs = false;
        report->Add(before);
        Row after = MakeRow(name, "deliveries reaching it once pumped", Unit::Count,
                            column(a, &Outcome::reachedAfterPump), column(b, &Outcome::reachedAfterPump));
        after.hasPairs = false;
        // Gaps are reported as the median of the rounds, in the note, since the row itself counts
        // the deliveries that arrived.
        const Summary gapsA = Of(column(a, &Outcome::gaps));
        after.note = "of " + std::to_string(held) + " sent; updates the client never saw (value gaps) T " +
                     FormatValue(gapsA.median, Unit::Count) + " / raw " +
                     FormatValue(Of(column(b, &Outcome::gaps)).median, Unit::Count) + " a round";
        report->Add(after);
        // What the heap keeps once the backlog is worked off, against the snapshot from before it.
        // It can be negative if memory held earlier was freed meanwhile.
        Row residual = MakeRow(name, "heap left after pumping, per delivery", Unit::Bytes,
                               column(a, &Outcome::residualPerHeld), column(b, &Outcome::residualPerHeld));
        residual.hasPairs = false;
        report->Add(residual);
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

// ---- 5: AddItems of a few items a call ----

void RunSmallAddItems(Connections& c, const Settings& s, DWORD perCall, const std::string& name, Report* report) {
    // Adds a few items at a time to one group that grows over the sample, which brings out the
    // fixed cost of a call. perCall must not be zero, since the number of calls is found by
    // dividing by it.
    try {
        Require(c.fake, "small AddItems runs against the fast server only");
        // Each call adds items of its own (the fake refuses nothing, but a
        // real server would see distinct items); a sample stops before the
        // address space runs out.
        const DWORD capacity = std::max(std::max(s.subscriptionItems, s.readItems), std::max(s.addSmall, s.addLarge));
        // With room for 100,000 items and 10 a call, a sample makes at most 10,000 calls.
        const int maxCalls = static_cast<int>(capacity / perCall);
        std::vector<std::vector<std::wstring>> idSets;
        auto idsOf = [&](int call) -> const std::vector<std::wstring>& {
            // Builds the ID sets on first use and keeps them for both paths. With 10 items a call,
            // call 2 gets items 20 to 29. The reference returned is good until a later call makes
            // idSets grow, so it is used up before idsOf is called again.
            while (static_cast<int>(idSets.size()) <= call) {
                std::vector<std::wstring> ids;
                for (DWORD i = 0; i < perCall; ++i) ids.push_back(FlatItemId(static_cast<DWORD>(idSets.size()) * perCall + i));
                idSets.push_back(std::move(ids));
            }
            return idSets[static_cast<size_t>(call)];
        };
        // All calls of a sample go into the same group. The IDs and the arguments are made ready
        // before the clock starts, and the group is released after the last stretch.
        auto sampleA = [&](int reps) {
            SampleClock clock;
            AutomationGroup g;
            Check(g.Create(c.automation, L"bench.addsmall.A", FALSE, 1000), "AddGroup (automation)");
            for (int r = 0; r < reps && r < maxCalls; ++r) {
                Check(g.PrepareAddItems(idsOf(r), TRUE), "AddItems arguments");
                clock.Start();
                const HRESULT hr = g.InvokeAddItems();
                clock.Stop();
                Check(hr, "AddItems (automation)");
                clock.AddUnits(perCall);
            }
            g.KeepHandlesOnly();
            g.Release();
            return clock.Result();
        };
        auto sampleB = [&](int reps) {
            SampleClock clock;
            RawGroup g;
            Check(g.Create(c.raw.get(), L"bench.addsmall.B", FALSE, 1000), "AddGroup (raw)");
            for (int r = 0; r < reps && r < maxCalls; ++r) {
                // Fetched before the clock starts, because the first request for a set builds its
                // strings.
                const std::vector<std::wstring>& ids = idsOf(r);
                clock.Start();
                const HRESULT hr = g.AddItems(ids, TRUE);
                clock.Stop();
                Check(hr, "AddItems (raw)");
                clock.AddUnits(perCall);
            }
            g.Release();
            return clock.Result();
        };
        // Batches sized for the wall clock, not the CPU ticks: the figure
        // judged here is time per item.
        const int repsA = std::min(maxCalls, RepsFor(sampleA(3).WallPerUnit() * perCall, s.batchSec / 4));
        // WallPerUnit is per item here, so it is multiplied by perCall to get the time of a call.
        // At 4 us an item and 10 items a call that is 40 us, and a quarter of a 0.5 s batch takes
        // about 3,125 calls, capped at maxCalls.
        const int repsB = std::min(maxCalls, RepsFor(sampleB(3).WallPerUnit() * perCall, s.batchSec / 4));
        PairedSamples p = Alternate(s.warmups, s.pairs, [&] { return sampleA(repsA); }, [&] { return sampleB(repsB); });
        Row wall = MakeRow(name, "time per item", Unit::Microseconds, WallPerUnit(p.a), WallPerUnit(p.b));
        wall.note = RepsNote(repsA, repsB, "calls");
        JudgeRatio(&wall, 5.0, true);
        report->Add(wall);
        // The part of a call that does not grow with its items: what a call
        // costs beyond the raw call, less the per-item cost seen at 10,000.
        std::vector<double> callA, callB;
        // Dividing the units by perCall gives back the number of calls: 500 items at 10 a call are
        // 50 calls, and the wall time is divided by that.
        for (const Sample& x : p.a) callA.push_back(x.units > 0 ? x.wallSec / (x.units / perCall) : 0);
        for (const Sample& x : p.b) callB.push_back(x.units > 0 ? x.wallSec / (x.units / perCall) : 0);
        Row call = MakeRow(name, "time per call", Unit::Microseconds, callA, callB);
        // The difference is taken within each pair and the median afterwards, so that a slow
        // stretch that hits both samples of a pair largely cancels out.
        std::vector<double> excess;
        for (size_t i = 0; i < callA.size() && i < callB.size(); ++i) excess.push_back(callA[i] - callB[i]);
        const Summary e = Of(excess);
        call.target = "T - raw <= 30 us";
        call.judged = true;
        // In seconds, so 30 us is 30e-6. The limit is an absolute extra per call, because a ratio
        // would depend on how short the raw call is.
        call.met = e.median <= 30e-6;
        char note[96];
        std::snprintf(note, sizeof note, "T - raw per call: %.1f us [%.1f-%.1f]", e.median * 1e6, e.min * 1e6,
                      e.max * 1e6);
        call.note = note;
        report->Add(call);
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

}  // namespace bench

// ---- 6: the script companion's Read by item ID against its group path ----

namespace bench {

namespace {

// A call by name through IDispatch, as a script makes it; args in order.
HRESULT CallByName(IDispatch* obj, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result) {
    // The name is looked up on each call, so that cost is part of the timings on both sides of the
    // companion scenario. If the lookup fails, result has not been touched and must not be cleared
    // by the caller.
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // IDispatch expects the arguments last first, so (server, ids) is passed as {ids, server}. The
    // VARIANTs are copied bit by bit without taking ownership; whatever they refer to stays with
    // the caller.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VariantInit(result);
    EXCEPINFO ex = {};
    hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &ex, nullptr);
    // The called object allocates these strings and the caller has to free them; SysFreeString
    // accepts the null pointers left when no exception was reported.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    // Replaces the general code by the one the object reported, so that the failure text shows the
    // real cause. An exception without an scode must still count as a failure, hence E_FAIL.
    if (hr == DISP_E_EXCEPTION) hr = ex.scode ? ex.scode : E_FAIL;
    return hr;
}

// No reference is added, so the result must not go through VariantClear, which would release a
// reference it does not own.
VARIANT DispatchArg(IDispatch* d) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = d;   // borrowed for the call
    return v;
}

VARIANT LongArg(LONG value, VARTYPE vt = VT_I4) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.lVal = value;
    // The members share storage, so the write for the actual type has to come after lVal. A BOOL
    // needs VARIANT_TRUE, which is -1, and not the 1 the caller passes.
    if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    if (vt == VT_I2) v.iVal = static_cast<SHORT>(value);
    return v;
}

// A script array (VT_ARRAY|VT_VARIANT) owned by the caller.
class ScriptArray {
public:
    explicit ScriptArray(size_t n) { m_v.vt = VT_ARRAY | VT_VARIANT; m_v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)); }
    // Frees the array together with the BSTRs or other contents of its elements. Copying is
    // disabled because two owners would free the same array twice.
    ~ScriptArray() { VariantClear(&m_v); }
    ScriptArray(const ScriptArray&) = delete;
    ScriptArray& operator=(const ScriptArray&) = delete;
    // SafeArrayPutElement stores a copy of the value, so the caller still owns its own VARIANT and
    // has to clear it if it holds a resource.
    void Set(LONG i, VARIANT* value) { SafeArrayPutElement(m_v.parray, &i, value); }
    // A VARIANT copied from this reference into an argument list points to the same array, so this
    // object has to outlive the call.
    VARIANT& v() { return m_v; }

private:
    VARIANT m_v = {};
};

// A named member of a result object.
HRESULT Member(IDispatch* bag, const wchar_t* name, VARIANT* out) {
    // Reads a property without arguments. On success the caller owns out and clears it; if the
    // name is unknown, out is left as it was.
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    HRESULT hr = bag->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VariantInit(out);
    return bag->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
}

// Gives E_FAIL when the result is no object, has no such member or holds it as another type than
// VT_I4, so a malformed result cannot pass for S_OK.
LONG HResultOf(const VARIANT& result) {
    VARIANT hr;
    if (result.vt != VT_DISPATCH || !result.pdispVal || FAILED(Member(result.pdispVal, L"HResult", &hr))) return E_FAIL;
    return hr.vt == VT_I4 ? hr.lVal : E_FAIL;
}

}  // namespace

void RunCompanionRead(Connections& c, const Settings& s, const std::string& name, Report* report) {
    // Compares two ways through the same companion object: T is Read by item ID, and the raw
    // column is SyncRead with a group and handles, not the raw client of the other scenarios. Both
    // go through CallByName, so the cost of late binding is on both sides.
    try {
        const DWORD n = s.readItems;
        const std::vector<std::wstring> ids = FlatIds(n);
        CLSID clsid;
        // Needs the companion registered on the machine; without it the scenario ends here and is
        // listed as a failure.
        Check(CLSIDFromProgID(L"TALVORN.ScriptCompanion", &clsid), "the script companion's class");
        talvorn::ComPtr<IDispatch> companion;
        Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, companion.put_void()),
              "creating the script companion");
        talvorn::ComPtr<IDispatch> server;
        Check(c.automation.Server()->QueryInterface(IID_IDispatch, server.put_void()), "the server object");

        // The arrays are filled once and passed to every call. The client handle of an item is its
        // index.
        ScriptArray idArray(n), actives(n), clients(n);
        for (DWORD i = 0; i < n; ++i) {
            VARIANT id;
            id.vt = VT_BSTR;
            id.bstrVal = SysAllocString(ids[i].c_str());
            idArray.Set(static_cast<LONG>(i), &id);
            // The array has its own copy of the string, so this one is freed here. The BOOL and
            // the LONG below hold nothing to free.
            VariantClear(&id);
            VARIANT on = LongArg(1, VT_BOOL), handle = LongArg(static_cast<LONG>(i));
            actives.Set(static_cast<LONG>(i), &on);
            clients.Set(static_cast<LONG>(i), &handle);
        }

        // A: Read by ID. Its first call adds the items to the private group
        // (inactive, as the group of B); the figure is every later call.
        VARIANT result;
        Check(CallByName(companion.get(), L"Read", {DispatchArg(server.get()), idArray.v()}, &result), "Read");
        // Checked before anything is timed, because a Read with failed items would make the
        // comparison meaningless.
        Require(HResultOf(result) == S_OK, "the first Read did not read every item");
        VariantClear(&result);

        // B: the group path a script takes with handles.
        talvorn::ScopedBstr groupName(L"bench.companion.B");
        // Borrows the string that groupName owns, so it is not cleared; groupName frees it at the
        // end of the scope.
        VARIANT nameArg;
        nameArg.vt = VT_BSTR;
        nameArg.bstrVal = groupName.get();
        Check(CallByName(companion.get(), L"AddGroup",
                         {DispatchArg(server.get()), nameArg, LongArg(0, VT_BOOL), LongArg(1000), LongArg(0)}, &result),
              "AddGroup (companion)");
        VARIANT group;
        // The order of the conditions matters: the result has to be an object before Member may
        // use its pointer, and group holds a value only once Member has succeeded.
        Require(result.vt == VT_DISPATCH && SUCCEEDED(Member(result.pdispVal, L"Group", &group)) &&
                    group.vt == VT_DISPATCH && group.pdispVal,
                "AddGroup gave no group");
        // The result object can go now, because the property read gave group a reference of its
        // own.
        VariantClear(&result);
        Check(CallByName(companion.get(), L"AddItems", {group, idArray.v(), actives.v(), clients.v()}, &result),
              "AddItems (companion)");
        VARIANT handles;
        // The handles are kept as the VARIANT the companion returned and passed back to SyncRead
        // unchanged, as a script would do.
        Require(HResultOf(result) == S_OK && SUCCEEDED(Member(result.pdispVal, L"ServerHandles", &handles)),
                "not every item was added (companion)");
        VariantClear(&result);

        LONGLONG sum = 0;
        // The result is cleared inside the timed loop on purpose of the comparison: a script
        // releases it with every call too, and sampleB does the same.
        auto sampleA = [&](int reps) {
            SampleClock clock;
            clock.Start();
            for (int i = 0; i < reps; ++i) {
                VARIANT r;
                Check(CallByName(companion.get(), L"Read", {DispatchArg(server.get()), idArray.v()}, &r), "Read");
                sum += r.vt;
                VariantClear(&r);
            }
            clock.Stop();
            clock.AddUnits(reps);
            return clock.Result();
        };
        auto sampleB = [&](int reps) {
            SampleClock clock;
            clock.Start();
            for (int i = 0; i < reps; ++i) {
                VARIANT r;
                // The source is passed as a VT_I2, and the group and the handles are borrowed from
                // the variables above, which therefore have to live until the last sample.
                Check(CallByName(companion.get(), L"SyncRead", {group, LongArg(OPC_DS_DEVICE, VT_I2), handles}, &r),
                      "SyncRead (companion)");
                sum += r.vt;
                VariantClear(&r);
            }
            clock.Stop();
            clock.AddUnits(reps);
            return clock.Result();
        };
        const int repsA = RepsFor(sampleA(3).WallPerUnit(), s.batchSec);
        const int repsB = RepsFor(sampleB(3).WallPerUnit(), s.batchSec);
        PairedSamples p = Alternate(s.warmups, s.pairs, [&] { return sampleA(repsA); }, [&] { return sampleB(repsB); });
        g_checksum = g_checksum + sum;
        // A plain VARIANT has no destructor, so both are cleared by hand, and only after Alternate
        // has finished with sampleB.
        VariantClear(&handles);
        VariantClear(&group);

        Row wall = MakeRow(name, "time per call, device", Unit::Milliseconds, WallPerUnit(p.a), WallPerUnit(p.b));
        wall.note = RepsNote(repsA, repsB, "calls") + "; T: companion.Read(server, ids), raw: companion.SyncRead(group, 2, handles)";
        // Ratio limit for reading by ID against reading by handle; the CPU row that follows
        // carries no target.
        JudgeRatio(&wall, 1.20, true);
        report->Add(wall);
        report->Add(MakeRow(name, "client CPU per call, device", Unit::Milliseconds, CpuPerUnit(p.a), CpuPerUnit(p.b)));
    } catch (const StepFailed& e) {
        report->Failure(name, e.what());
    }
}

}  // namespace bench
