// talvorn-soak: TALVORN under a long, steady load against the simulation
// server, watching the client process for growth and every update for loss.
//
//   talvorn-soak.exe [--seconds N] [--interval S] [--items N] [--rate MS] [--flat-period MS]
//                    [--io-period MS] [--read-count N] [--write-count N]
//
// Through real activation (ProgID "OPC.Corvalinte" in process, the
// simulation server as its registered local server, configured for the run:
// SimSetup.h) it subscribes to the flat items in one group with two
// "OnDataChange" registrations and one "OnAsyncWriteComplete", and keeps
// starting an asynchronous write and an asynchronous read, half a period
// apart, while it dispatches messages. Every interval it prints the
// client's private bytes, threads, handles, heap in use, task memory
// outstanding (each the median of a few readings: MedianFigures),
// the reference counts of the objects it holds, what its callbacks got and
// the server's count of the item values it sent.
//
// At the end it stops the I/O, waits for the completions, makes the items
// inactive (so that the server sends nothing more, while every update it
// built before still arrives and is decoded) and checks: private bytes,
// handles and task memory outstanding grew by less than 1 % from the first
// sample after warm-up (20 % of the run, at least 10 s, at most half of it)
// to the end (at equal thread counts: ProcessFigures.h); each
// data-change callback got every item value the server delivered, and
// every read and write completed; reference counts stayed as they were
// after warm-up and every object ends with its last reference. The exit
// code is 0 when every check passed, 1 when one failed (each is named), 2
// for a bad command line and 3 when the run could not be set up.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Client.h"
#include "ProcessFigures.h"
#include "SimSetup.h"
#include "support/MallocSpy.h"
#include "support/MessageBoxWatcher.h"
#include "support/Narrowing.h"

using namespace talvorn::soak;
using talvorn::test::AsciiOrQuestion;

namespace {

const HRESULT kUnknownItem = static_cast<HRESULT>(0xC0040007);  // OPC_E_UNKNOWNITEMID

struct Options {
    double seconds = 600;
    double interval = 0;  // 0: 10 s, less for short runs
    LONG items = 1000;
    LONG rateMs = 50;
    unsigned long flatPeriodMs = 50;
    LONG ioPeriodMs = 250;
    LONG readCount = 100;
    LONG writeCount = 20;
};

bool ParseOptions(int argc, wchar_t** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (i + 1 >= argc) return false;
        wchar_t* end = nullptr;
        const double v = std::wcstod(argv[++i], &end);
        if (*end || v <= 0 || v > 1e7) return false;
        const LONG n = static_cast<LONG>(v);
        if (a == L"--seconds") o->seconds = v;
        else if (a == L"--interval") o->interval = v;
        else if (a == L"--items") o->items = n;
        else if (a == L"--rate") o->rateMs = n;
        else if (a == L"--flat-period") o->flatPeriodMs = static_cast<unsigned long>(n);
        else if (a == L"--io-period") o->ioPeriodMs = n;
        else if (a == L"--read-count") o->readCount = n;
        else if (a == L"--write-count") o->writeCount = n;
        else return false;
    }
    if (o->interval == 0) o->interval = std::min(10.0, std::max(1.0, o->seconds / 20));
    return o->items >= 2 && o->items <= 99999 && o->readCount >= 2 && o->readCount <= o->items &&
           o->writeCount <= o->items && o->ioPeriodMs >= 2;
}

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(frequency.QuadPart);
}

void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Dispatches messages until done() or seconds have passed; returns done().
template <class Done>
bool PumpUntil(Done done, double seconds) {
    const double end = Now() + seconds;
    for (;;) {
        PumpMessages();
        if (done()) return true;
        const double left = end - Now();
        if (left <= 0) return done();
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min(left, 0.05) * 1000) + 1, QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
    }
}

void PumpFor(double seconds) {
    PumpUntil([] { return false; }, seconds);
}

struct Sample {
    double t = 0;
    ProcessFigures process;
    ULONG refs[5] = {0, 0, 0, 0, 0};  // server, group, the three callbacks
    Tally tally[3];
    unsigned long sent = 0;  // since the subscription began
};

// The process's figures as the median of five readings 20 ms apart, with
// messages dispatched in between. One reading may fall while an incoming
// call is on its way to the apartment (its event and buffers held for the
// moment) or while Wine's COM has closed an event it is about to make
// anew; neither is growth or shrinkage of what the client keeps, and a
// leak moves the median as well.
ProcessFigures MedianFigures() {
    const int n = 5;
    ProcessFigures r[n];
    r[0] = TakeProcessFigures();
    for (int i = 1; i < n; ++i) {
        PumpFor(0.02);
        r[i] = TakeProcessFigures();
    }
    auto median = [&](auto field) {
        std::remove_reference_t<decltype(r[0].*field)> v[n];
        for (int i = 0; i < n; ++i) v[i] = r[i].*field;
        std::nth_element(v, v + n / 2, v + n);
        return v[n / 2];
    };
    ProcessFigures m;
    m.privateBytes = median(&ProcessFigures::privateBytes);
    m.pagefileBytes = median(&ProcessFigures::pagefileBytes);
    m.handles = median(&ProcessFigures::handles);
    m.threads = median(&ProcessFigures::threads);
    m.heapBytes = median(&ProcessFigures::heapBytes);
    m.taskBlocks = median(&ProcessFigures::taskBlocks);
    m.taskBytes = median(&ProcessFigures::taskBytes);
    return m;
}

Sample TakeSample(double t, SoakClient& client, unsigned long sentBase) {
    Sample s;
    s.t = t;
    s.process = MedianFigures();
    s.refs[0] = client.ServerRefs();
    s.refs[1] = client.GroupRefs();
    for (int i = 0; i < 3; ++i) {
        s.refs[2 + i] = client.Callback(i)->Refs();
        s.tally[i] = client.Callback(i)->tally();
    }
    ServerFigures f;
    if (SUCCEEDED(client.ReadFigures(&f))) s.sent = static_cast<unsigned long>(f.sent) - sentBase;
    return s;
}

void PrintSample(const Sample& s, const SoakClient& c) {
    std::printf("t=%.1fs private=%lluKB threads=%ld handles=%ld pagefile=%lluKB heap=%lluKB task=%llu/%lluKB refs=%lu/%lu/%lu/%lu/%lu "
                "updates=%llu values=%llu/%llu sent=%lu reads=%llu/%llu writes=%llu/%llu\n",
                s.t, static_cast<unsigned long long>(s.process.privateBytes / 1024), s.process.threads,
                s.process.handles,
                static_cast<unsigned long long>(s.process.pagefileBytes / 1024),
                static_cast<unsigned long long>(s.process.heapBytes / 1024),
                static_cast<unsigned long long>(s.process.taskBlocks),
                static_cast<unsigned long long>(s.process.taskBytes / 1024), s.refs[0], s.refs[1], s.refs[2],
                s.refs[3], s.refs[4], s.tally[0].updates, s.tally[0].DataValues(), s.tally[1].DataValues(), s.sent,
                s.tally[0].readCompletions, c.ReadsStarted(), s.tally[2].writeCompletions, c.WritesStarted());
    std::fflush(stdout);
}

double Growth(double from, double to) { return from > 0 ? (to - from) / from * 100.0 : 0; }

class Checks {
public:
    void Check(bool ok, const std::string& what, const std::string& detail) {
        std::printf("%s %s (%s)\n", ok ? "passed:" : "FAILED:", what.c_str(), detail.c_str());
        if (!ok) m_failed.push_back(what);
    }
    const std::vector<std::string>& Failed() const { return m_failed; }

private:
    std::vector<std::string> m_failed;
};

std::string Num(unsigned long long n) { return std::to_string(n); }

// Connects to a server of this run's configuration, waiting out one of
// another configuration that still runs.
std::unique_ptr<SoakClient> ConnectToRunsServer(const SimSetup& setup, std::string* why) {
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto client = std::make_unique<SoakClient>();
        HRESULT hr = client->Connect(why);
        ServerFigures f;
        if (SUCCEEDED(hr)) hr = client->ReadFigures(&f);
        if (SUCCEEDED(hr) && f.marker == setup.Marker()) return client;
        if (FAILED(hr) && hr != kUnknownItem) {
            if (why->empty()) *why = "reading the server's figures failed: " + HrText(hr);
            return nullptr;
        }
        std::printf("a simulation server of another configuration is still running; waiting for it to end\n");
        std::fflush(stdout);
        client->Close();
        client.reset();
        PumpFor(6);
    }
    *why = "the simulation server never came up with the soak's configuration";
    return nullptr;
}

int Run(const Options& o) {
    SimSetup setup;
    std::wstring werror;
    if (!setup.Apply(static_cast<unsigned long>(o.items), o.flatPeriodMs, &werror)) {
        std::printf("set-up failed: %s\n", AsciiOrQuestion(werror).c_str());
        return 3;
    }
    std::string why;
    std::unique_ptr<SoakClient> client = ConnectToRunsServer(setup, &why);
    if (!client) {
        std::printf("set-up failed: %s\n", why.c_str());
        return 3;
    }
    ServerFigures start;
    HRESULT hr = client->ReadFigures(&start);
    std::vector<std::wstring> ids;
    for (LONG i = 0; i < o.items; ++i) ids.push_back(SimSetup::FlatItem(static_cast<unsigned long>(i)));
    LONG revised = 0;
    if (SUCCEEDED(hr)) hr = client->Subscribe(ids, o.rateMs, &revised, &why);
    if (FAILED(hr)) {
        std::printf("set-up failed: %s\n", why.empty() ? HrText(hr).c_str() : why.c_str());
        return 3;
    }
    const unsigned long sentBase = static_cast<unsigned long>(start.sent);
    const double warmUp = std::min(std::max(10.0, o.seconds * 0.2), o.seconds * 0.5);
    std::printf("talvorn-soak: %ld items at %ld ms (revised %ld), flat items counting every %lu ms; an asynchronous "
                "write of %ld and read of %ld items every %ld ms; %.0f s, a sample every %.1f s, warm-up %.1f s\n",
                static_cast<long>(o.items), static_cast<long>(o.rateMs), static_cast<long>(revised), o.flatPeriodMs,
                static_cast<long>(o.writeCount), static_cast<long>(o.readCount), static_cast<long>(o.ioPeriodMs),
                o.seconds, o.interval, warmUp);
    TakeProcessFigures();
    std::printf("figures: %s; refs = server/group/callbacks A,B (data change), W (write complete); values = item "
                "values at A/B, sent = the server's count\n",
                Sources().c_str());
    std::fflush(stdout);

    // The load: a write, half a period later a read, and so on.
    const double t0 = Now();
    const double io = o.ioPeriodMs / 1000.0;
    double nextWrite = t0 + io, nextRead = t0 + io * 1.5, nextSample = t0 + o.interval;
    const double end = t0 + o.seconds;
    unsigned long long failedCalls = 0;
    HRESULT firstFailure = S_OK;
    LONG writeAt = 0, readAt = 0, writeValue = 1000000;
    // Sized once: a vector growing during the run would itself be growth.
    std::vector<Sample> samples;
    samples.reserve(static_cast<size_t>(o.seconds / o.interval) + 4);
    for (;;) {
        PumpMessages();
        const double now = Now();
        if (now >= end) break;
        if (now >= nextWrite) {
            const HRESULT w = client->StartWrite(writeAt, o.writeCount, writeValue);
            if (FAILED(w) && failedCalls++ == 0) firstFailure = w;
            writeAt = (writeAt + o.writeCount) % o.items;
            writeValue += o.writeCount;
            nextWrite += io;
        }
        if (now >= nextRead) {
            const HRESULT r = client->StartRead(readAt, o.readCount);
            if (FAILED(r) && failedCalls++ == 0) firstFailure = r;
            readAt += o.readCount;
            nextRead += io;
        }
        if (now >= nextSample) {
            samples.push_back(TakeSample(nextSample - t0, *client, sentBase));
            PrintSample(samples.back(), *client);
            nextSample += o.interval;
        }
        const double next = std::min(std::min(nextWrite, nextRead), std::min(nextSample, end));
        const double wait = next - Now();
        if (wait > 0)
            MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(wait * 1000) + 1, QS_ALLINPUT,
                                        MWMO_INPUTAVAILABLE);
    }
    samples.push_back(TakeSample(Now() - t0, *client, sentBase));
    PrintSample(samples.back(), *client);
    const Sample last = samples.back();

    // Quiet: every started transaction completes, then the items stop.
    auto tallies = [&](int i) { return client->Callback(i)->tally(); };
    const bool completed = PumpUntil([&] {
        return tallies(0).readCompletions >= client->ReadsStarted() &&
               tallies(1).readCompletions >= client->ReadsStarted() &&
               tallies(2).writeCompletions >= client->WritesStarted();
    }, 10);
    // An update the server built before the call still comes: wait until
    // nothing has arrived for a second.
    const HRESULT inactive = client->SetItemsActive(false);
    unsigned long long seen = tallies(0).DataValues() + tallies(1).DataValues();
    double lastArrival = Now();
    PumpUntil([&] {
        const unsigned long long now = tallies(0).DataValues() + tallies(1).DataValues();
        if (now != seen) {
            seen = now;
            lastArrival = Now();
        }
        return Now() - lastArrival >= 1.0;
    }, 10);
    ServerFigures finish;
    const HRESULT figures = client->ReadFigures(&finish);
    const unsigned long sent = static_cast<unsigned long>(finish.sent) - sentBase;
    // A loaded machine can hold the last update longer than the quiet
    // second: what the server counts as sent is still on its way, so wait
    // for it (a value lost for good still fails below, after the bound).
    if (SUCCEEDED(figures))
        PumpUntil([&] { return tallies(0).DataValues() >= sent && tallies(1).DataValues() >= sent; }, 10);
    const Tally a = tallies(0), b = tallies(1), w = tallies(2);
    const unsigned long long reads = client->ReadsStarted(), writes = client->WritesStarted();
    const unsigned long long readValues = client->ReadValuesStarted(), writeValues = client->WriteValuesStarted();
    const unsigned long long itemErrors = client->ItemErrors();
    Closing closing = client->Close();
    client.reset();
    setup.Restore();

    // The reference sample: the first one after warm-up, or, when the
    // number of threads changed later, the first one after the last change,
    // so that both ends of the comparison have the same threads (see
    // ProcessFigures::threads). A window left shorter than a quarter of the
    // time after warm-up judges nothing; that fails.
    size_t refAt = 0;
    while (refAt + 1 < samples.size() && samples[refAt].t < warmUp) ++refAt;
    const double warmAt = samples[refAt].t;
    for (size_t i = refAt + 1; i < samples.size(); ++i)
        if (samples[i].process.threads != samples[i - 1].process.threads) refAt = i;
    const Sample& ref = samples[refAt];
    const bool windowLongEnough = last.t - ref.t >= (last.t - warmAt) / 4 && last.t > ref.t;
    std::string window = "judged from " + std::to_string(static_cast<int>(ref.t)) + " s";
    if (ref.t > warmAt)
        window += ", the first sample after the thread count last changed (warm-up ended at " +
                  std::to_string(static_cast<int>(warmAt)) + " s)";
    if (!windowLongEnough) window += ": too short a window to judge";
    const double privateGrowth = Growth(static_cast<double>(ref.process.privateBytes),
                                        static_cast<double>(last.process.privateBytes));
    const double handleGrowth = Growth(ref.process.handles, last.process.handles);
    const double heapGrowth = Growth(static_cast<double>(ref.process.heapBytes), static_cast<double>(last.process.heapBytes));
    const double taskGrowth = Growth(static_cast<double>(ref.process.taskBytes), static_cast<double>(last.process.taskBytes));
    char line[512];
    std::printf("\nfrom %.1f s to %.1f s (%s):\n", ref.t, last.t, window.c_str());
    std::snprintf(line, sizeof line, "private bytes %llu KB -> %llu KB, %+.2f %%, %ld threads",
                  static_cast<unsigned long long>(ref.process.privateBytes / 1024),
                  static_cast<unsigned long long>(last.process.privateBytes / 1024), privateGrowth,
                  last.process.threads);
    const std::string privateLine = line;
    std::snprintf(line, sizeof line, "handles %ld -> %ld, %+.2f %%", ref.process.handles, last.process.handles,
                  handleGrowth);
    const std::string handleLine = line;
    std::printf("  %s\n  %s\n", privateLine.c_str(), handleLine.c_str());
    std::snprintf(line, sizeof line, "task memory %llu blocks/%llu B -> %llu blocks/%llu B, %+.2f %%",
                  static_cast<unsigned long long>(ref.process.taskBlocks),
                  static_cast<unsigned long long>(ref.process.taskBytes),
                  static_cast<unsigned long long>(last.process.taskBlocks),
                  static_cast<unsigned long long>(last.process.taskBytes), taskGrowth);
    const std::string taskLine = line;
    std::printf("  %s\n  heap in use %llu KB -> %llu KB, %+.2f %% (shown, not judged)\n", taskLine.c_str(),
                static_cast<unsigned long long>(ref.process.heapBytes / 1024),
                static_cast<unsigned long long>(last.process.heapBytes / 1024), heapGrowth);
    std::printf("whole run: the server sent %lu item values; callback A got %llu (%llu updates, %llu read completions), "
                "B got %llu; %llu of %llu reads and %llu of %llu writes completed\n\n",
                sent, a.DataValues(), a.updates, a.readCompletions, b.DataValues(), a.readCompletions, reads,
                w.writeCompletions, writes);

    Checks c;
    c.Check(windowLongEnough && ref.process.privateBytes > 0 && privateGrowth < 1.0,
            "private bytes grew less than 1 % after warm-up", privateLine + "; " + window);
    c.Check(windowLongEnough && ref.process.handles > 0 && handleGrowth < 1.0, "handles grew less than 1 % after warm-up",
            handleLine + "; " + window);
    // The layer's strings, arrays and values are task memory: a leak of one
    // per update shows here long before it shows in the private bytes.
    const bool spied = talvorn::test::MallocSpy::Installed();
    c.Check(!spied || (windowLongEnough && taskGrowth < 1.0), "task memory outstanding grew less than 1 % after warm-up",
            spied ? taskLine : "not spied");
    c.Check(SUCCEEDED(figures) && a.DataValues() == sent && b.DataValues() == sent,
            "every item value the server sent arrived at each data-change callback",
            "sent " + Num(sent) + ", A " + Num(a.DataValues()) + ", B " + Num(b.DataValues()) +
                (SUCCEEDED(figures) ? "" : ", reading the server's count failed: " + HrText(figures)));
    c.Check(completed && a.readCompletions == reads && b.readCompletions == reads && a.readValues == readValues &&
                b.readValues == readValues,
            "every asynchronous read completed at each data-change callback",
            Num(reads) + " reads of " + Num(readValues) + " values; A " + Num(a.readCompletions) + "/" +
                Num(a.readValues) + ", B " + Num(b.readCompletions) + "/" + Num(b.readValues));
    c.Check(completed && w.writeCompletions == writes && w.writeValues == writeValues && w.writeErrors == 0,
            "every asynchronous write completed, without an item error",
            Num(writes) + " writes of " + Num(writeValues) + " values; W " + Num(w.writeCompletions) + "/" +
                Num(w.writeValues) + ", item errors " + Num(w.writeErrors));
    c.Check(failedCalls == 0 && itemErrors == 0 && SUCCEEDED(inactive), "every asynchronous call was accepted",
            Num(failedCalls) + " failed" + (failedCalls ? " (first " + HrText(firstFailure) + ")" : std::string()) +
                ", " + Num(itemErrors) + " item errors, SetActiveState " + HrText(inactive));
    c.Check(a.writeCompletions == 0 && b.writeCompletions == 0 && w.updates == 0 && w.readCompletions == 0,
            "each callback got only its kind's calls",
            "write completions at A/B " + Num(a.writeCompletions) + "/" + Num(b.writeCompletions) +
                ", data changes at W " + Num(w.updates + w.readCompletions));
    const unsigned long long bad = a.badCalls + b.badCalls + w.badCalls, badValues = a.badValues + b.badValues;
    c.Check(bad == 0 && badValues == 0, "every callback call was well formed with good I4 values",
            Num(bad) + " malformed calls, " + Num(badValues) + " unexpected values");
    c.Check(SUCCEEDED(figures) && finish.connections == 1, "the soak was the server's only client",
            "connections " + std::to_string(finish.connections));
    bool steady = true;
    for (int i = 0; i < 5; ++i) steady = steady && ref.refs[i] == last.refs[i];
    std::snprintf(line, sizeof line, "%lu/%lu/%lu/%lu/%lu -> %lu/%lu/%lu/%lu/%lu", ref.refs[0], ref.refs[1],
                  ref.refs[2], ref.refs[3], ref.refs[4], last.refs[0], last.refs[1], last.refs[2], last.refs[3],
                  last.refs[4]);
    c.Check(steady, "reference counts of the server, group and callbacks stayed after warm-up", line);
    std::snprintf(line, sizeof line, "last Release of group %lu, figures group %lu, server %lu; callbacks %lu/%lu/%lu",
                  closing.groupRefs, closing.statsRefs, closing.serverRefs, closing.callbackRefs[0],
                  closing.callbackRefs[1], closing.callbackRefs[2]);
    c.Check(closing.groupRefs == 0 && closing.statsRefs == 0 && closing.serverRefs == 0 &&
                closing.callbackRefs[0] == 1 && closing.callbackRefs[1] == 1 && closing.callbackRefs[2] == 1,
            "every object ended with its last reference, and the callbacks were let go", line);
    const std::vector<std::wstring> boxes = talvorn::test::MessageBoxWatcher::Global().Texts();
    std::string boxText;
    for (const auto& t : boxes) boxText += (boxText.empty() ? "" : " | ") + AsciiOrQuestion(t);
    c.Check(boxes.empty(), "no message box", boxes.empty() ? "none" : boxText);

    // The server of this configuration ends within a quarter of a second of
    // its last object (linger 0); what runs next must start one of the
    // normal configuration, not find this one.
    PumpFor(1.5);
    if (c.Failed().empty()) {
        std::printf("\nsoak passed\n");
        return 0;
    }
    std::printf("\nsoak FAILED:");
    for (const auto& f : c.Failed()) std::printf(" [%s]", f.c_str());
    std::printf("\n");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: talvorn-soak.exe [--seconds N] [--interval S] [--items N] [--rate MS] "
                     "[--flat-period MS] [--io-period MS] [--read-count N] [--write-count N]\n");
        return 2;
    }
    const HRESULT spy = talvorn::test::MallocSpy::Install();
    if (FAILED(spy)) std::printf("no malloc spy (0x%08lX): task memory not shown\n", static_cast<unsigned long>(spy));
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    talvorn::test::MessageBoxWatcher::Global().Start();
    const int rc = Run(options);
    talvorn::test::MessageBoxWatcher::Global().Stop();
    CoUninitialize();
    return rc;
}
