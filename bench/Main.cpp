// talvorn-bench: the automation layer against the raw OPC DA 1.0 custom
// interface, side by side, on the same work in the same run.
//
//   talvorn-bench.exe [--smoke] [--pairs N] [--warmups N] [--scenarios 1,2,...,9] [--markdown]
//
// Scenarios 1-4 and 6 run against the simulation server (its own process,
// the real proxy/stub), configured for the run (see Environment.h);
// scenario 5 runs the same work against a fast OPC server inside this
// process, so that the layer's own cost is not hidden by the marshalling.
// Scenarios 7 (strings and mixed types) and 8 (two and four callbacks on
// one group) run on both servers, 9 (headroom) on the simulation server.
// --smoke runs every scenario once with small counts, without judging any
// figure.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>

#include "bench/AutomationClient.h"
#include "bench/Environment.h"
#include "bench/FastFake.h"
#include "bench/RawClient.h"
#include "bench/Report.h"
#include "bench/Scenarios.h"
#include "module/ModuleIds.h"

using namespace bench;

namespace {

// The simulation server's own class.
const CLSID kClsidSimulation = {0xC002B3E0, 0xC88D, 0x4F99, {0xA5, 0xCD, 0x5D, 0x2F, 0x0B, 0x7F, 0x4A, 0x8C}};
// The class the fast in-process server is registered under for this process.
const CLSID kClsidFast = {0x6A1E57B2, 0x3C0D, 0x4E8B, {0x9F, 0x21, 0x7D, 0x44, 0xB0, 0x1C, 0x5E, 0x93}};

// The defaults stand for a run with no arguments. As a set, scenarios ignores repeats and the
// order given, since wmain tests each number by count() and runs them in its own fixed order.
struct Options {
    Settings settings;
    std::set<int> scenarios = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    bool markdown = false;
};

// Walks the arguments once and returns false at the first unknown, incomplete or out-of-range one,
// which wmain answers with the usage text and exit code 2. *o may then be partly filled, so it
// must not be used after a failure.
bool ParseOptions(int argc, wchar_t** argv, Options* o) {
    bool pairsGiven = false, warmupsGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        // Takes the argument after the current option as its number. It moves the loop's own i
        // forward, so the value is not read again as an option, and writes *out only on success.
        auto number = [&](int* out) {
            if (i + 1 >= argc) return false;
            wchar_t* end = nullptr;
            const long v = std::wcstol(argv[++i], &end, 10);
            // *end is the first character not taken by the conversion, so "12x" is refused. A
            // number too long for a long comes back as the largest or smallest long and falls to
            // the range check.
            if (*end || v < 0 || v > 1000) return false;
            *out = static_cast<int>(v);
            return true;
        };
        if (a == L"--smoke") {
            o->settings.smoke = true;
        } else if (a == L"--pairs") {
            // number() lets 0 through, which suits --warmups, but a run needs at least one
            // measured pair to have a ratio.
            if (!number(&o->settings.pairs) || o->settings.pairs < 1) return false;
            pairsGiven = true;
        } else if (a == L"--warmups") {
            if (!number(&o->settings.warmups)) return false;
            warmupsGiven = true;
        } else if (a == L"--scenarios") {
            if (i + 1 >= argc) return false;
            // An explicit list replaces the default of all nine. The text is read character by
            // character, so "1,3" and "13" both give scenarios 1 and 3.
            o->scenarios.clear();
            for (const wchar_t* p = argv[++i]; *p; ++p) {
                if (*p >= L'1' && *p <= L'9') o->scenarios.insert(*p - L'0');
                else if (*p != L',') return false;
            }
        } else if (a == L"--markdown") {
            o->markdown = true;
        } else {
            return false;
        }
    }
    // Applied after the loop so that the position of --smoke does not matter: "--pairs 5 --smoke"
    // and "--smoke --pairs 5" both keep 5 pairs, while the item counts are always the small ones.
    if (o->settings.smoke) {
        Settings& s = o->settings;
        s.subscriptionItems = 200;
        s.subscriptionUpdates = 3;
        s.readItems = 100;
        s.addSmall = 100;
        s.addLarge = 1000;
        s.batchSec = 0.02;
        if (!pairsGiven) s.pairs = 2;
        if (!warmupsGiven) s.warmups = 0;
    }
    return true;
}

// Turns each UTF-16 unit into one char and everything outside ASCII into '?', so the length is
// kept and a surrogate pair becomes two question marks.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

// Puts a comma wherever the number of digits still to come is a multiple of three: 1234567 gets
// one before the 2 (six left) and one before the 5 (three left), giving "1,234,567".
std::string Num(unsigned long n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Testing i keeps a comma from leading the number when its length is itself a multiple of
        // three, as in "100".
        if (i && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// Builds the line that tells on what the figures were taken. Nothing here can fail the run: if the
// registry has no processor name, the text set beforehand stays.
std::string MachineLine() {
    wchar_t cpu[256] = L"unknown processor";
    // The registry call counts its buffer in bytes, not characters, so this is the size of the
    // whole array.
    DWORD size = sizeof cpu;
    RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", L"ProcessorNameString",
                 RRF_RT_REG_SZ, nullptr, cpu, &size);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::string wine = "not Wine";
    // Only Wine's ntdll exports wine_get_version, so finding it is the test for Wine, and calling
    // it gives the version. GetModuleHandleW adds no reference, so there is nothing to free.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        using GetVersion = const char*(CDECL*)();
        if (auto f = reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version"))))
            wine = std::string("Wine ") + f();
    }
    return Narrow(cpu) + ", " + std::to_string(si.dwNumberOfProcessors) + " processors, " + wine;
}

// What is running now, on the error stream so that the table stays whole.
void Progress(const std::string& what) {
    std::fprintf(stderr, "talvorn-bench: running %s\n", what.c_str());
    std::fflush(stderr);
}

// Reads the marker item through both connections: a server of this run's
// configuration answers with the run's own number.
bool MarkersMatch(Connections& c, LONG marker) {
    const std::vector<std::wstring> ids = {SimConfiguration::MarkerItem()};
    LONGLONG raw = 0, automation = 0;
    {
        // Each group lives in a block of its own, so the raw one is destroyed before the
        // automation one is created.
        RawGroup g;
        if (FAILED(g.Create(c.raw.get(), L"bench.marker.B", TRUE, 1000)) || FAILED(g.AddItems(ids, TRUE)) ||
            FAILED(g.Read(OPC_DS_DEVICE, &raw)))
            return false;
    }
    {
        AutomationGroup g;
        if (FAILED(g.Create(c.automation, L"bench.marker.A", TRUE, 1000)) || FAILED(g.PrepareAddItems(ids, TRUE)) ||
            FAILED(g.InvokeAddItems()))
            return false;
        g.KeepHandlesOnly();
        // The read is given room for a single value, so any count other than 1 ends the check
        // before it.
        if (g.Count() != 1 || FAILED(g.PrepareRead()) || FAILED(g.InvokeRead(OPC_DS_DEVICE, &automation)))
            return false;
    }
    return raw == marker && automation == marker;
}

// Leaves both connections of c open on success and sets *error on each failing path. A failed
// creation ends the attempts at once; only a marker mismatch is retried, up to six times. After a
// failure c may still hold the raw connection, which the caller releases.
bool ConnectSim(Connections& c, const SimConfiguration& config, std::string* error) {
    c.fake = false;
    for (int attempt = 0; attempt < 6; ++attempt) {
        HRESULT hr = CoCreateInstance(kClsidSimulation, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer, c.raw.put_void());
        if (FAILED(hr)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "cannot start the simulation server (0x%08lX)", static_cast<unsigned long>(hr));
            *error = buf;
            return false;
        }
        hr = c.automation.CreateFromDll();
        if (FAILED(hr)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "cannot create TALVORN's server object (0x%08lX)",
                          static_cast<unsigned long>(hr));
            *error = buf;
            return false;
        }
        if (MarkersMatch(c, config.Marker())) return true;
        // A server of another configuration is still running (lingering
        // after an earlier client): let go of it and wait until it ends.
        std::printf("a simulation server of another configuration is still running; waiting for it to end\n");
        std::fflush(stdout);
        // Both connections have to go before the wait, because a server still referenced from here
        // would not end. It also leaves c empty for the next attempt to fill.
        c.automation.Release();
        c.raw.reset();
        PumpFor(6000);
    }
    *error = "the simulation server never came up with the bench's configuration";
    return false;
}

}  // namespace

// Exit codes: 0 when the report holds no failure, 1 when it does, 2 for bad arguments, 3 when COM
// cannot be initialised or the type library is not registered.
int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: talvorn-bench.exe [--smoke] [--pairs N] [--warmups N] [--scenarios 1,2,3,4,5,6,7,8,9] "
                     "[--markdown]\n");
        return 2;
    }
    const Settings& s = options.settings;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 3;
    int rc = 0;
    {
        // The enclosing block makes the report, the connections and the fast server's registration
        // end before the CoUninitialize at the bottom, as COM pointers must be released while COM
        // is still up.
        BoxWatcher boxes;
        // Without the registered type library every object would stop at a
        // message box; say so instead.
        ITypeLib* lib = nullptr;
        // Loaded only to learn whether it is registered; the reference is given back straight
        // away.
        if (FAILED(LoadRegTypeLib(talvorn::ModuleClassId(), 1, 0, 9, &lib))) {
            std::fprintf(stderr, "talvorn-bench: TALVORN's type library is not registered (./run bench does it)\n");
            CoUninitialize();
            return 3;
        }
        lib->Release();

        std::printf("TALVORN benchmark%s: the automation layer (T) against the raw custom interface (raw)\n",
                    s.smoke ? " (smoke run: small counts, nothing judged)" : "");
        std::printf("machine: %s\n", MachineLine().c_str());
        std::printf("each figure: T and raw alternating, %d pair%s after %d warm-up pair%s; T/raw is the median "
                    "of the per-pair ratios [their min-max]; client CPU is the whole process's (GetProcessTimes), "
                    "main-thread CPU the layer's own share (GetThreadTimes)\n\n",
                    s.pairs, s.pairs == 1 ? "" : "s", s.warmups, s.warmups == 1 ? "" : "s");
        // The progress lines go to the other stream, so the heading is flushed before the first of
        // them can appear.
        std::fflush(stdout);

        Report report;
        // One address space serves every scenario, so it takes the largest item count any of them
        // uses. A smoke run gets max(200, 100, 100, 1000) = 1000 here and 200 for the typed items
        // below.
        const DWORD flatSize = std::max(std::max(s.subscriptionItems, s.readItems), std::max(s.addSmall, s.addLarge));
        const bool wantSim = options.scenarios.count(1) || options.scenarios.count(2) || options.scenarios.count(3) ||
                             options.scenarios.count(4) || options.scenarios.count(6) || options.scenarios.count(7) ||
                             options.scenarios.count(8) || options.scenarios.count(9);
        // Scenario 5 alone leaves the simulation server and its configuration untouched, while 7
        // and 8 set both flags and run on both servers in turn.
        const bool wantFake = options.scenarios.count(5) || options.scenarios.count(7) || options.scenarios.count(8);
        const DWORD typedSize = std::max(s.subscriptionItems, s.readItems);
        const ValueKind typedKinds[] = {ValueKind::Strings, ValueKind::Mixed};
        const std::string subscription = "Subscription, " + Num(s.subscriptionItems) + " items every " +
                                         Num(s.updateRateMs) + " ms";
        const std::string read = "Sync read, " + Num(s.readItems) + " items";
        if (wantSim) {
            SimConfiguration config;
            std::wstring werror;
            std::string error;
            Connections sim;
            // The configuration has to be in place before ConnectSim starts a server, or the
            // marker would not match. A failure is put in the report and the run goes on, so the
            // fast server's scenarios still get their turn.
            if (!config.Apply(flatSize, typedSize, s.flatPeriodMs, &werror)) {
                report.Failure("simulation server", Narrow(werror));
            } else if (!ConnectSim(sim, config, &error)) {
                report.Failure("simulation server", error);
            } else {
                if (options.scenarios.count(1)) {
                    Progress("1 " + subscription);
                    RunSubscription(sim, s, "1 " + subscription, &report);
                }
                if (options.scenarios.count(2)) {
                    Progress("2 " + read);
                    RunSyncRead(sim, s, "2 " + read, &report);
                }
                // Both figures come from the same run, so asking for 3 or 4 alone yields the two
                // of them, and asking for both does not run it twice.
                if (options.scenarios.count(3) || options.scenarios.count(4)) {
                    Progress("3 AddItems and 4 Memory");
                    RunAddItems(sim, s, "3 AddItems", "4 Memory", &report);
                }
                if (options.scenarios.count(6)) {
                    const std::string byId = "6 Script companion Read by ID, " + Num(s.readItems) + " items";
                    Progress(byId);
                    RunCompanionRead(sim, s, byId, &report);
                }
                if (options.scenarios.count(7)) {
                    for (ValueKind kind : typedKinds) {
                        Progress("7 " + subscription + KindLabel(kind));
                        SubscriptionOptions o;
                        o.kind = kind;
                        RunSubscription(sim, s, "7 " + subscription + KindLabel(kind), &report, o);
                        // The false keeps equal timestamps; it is spelled out only to reach the
                        // kind parameter after it.
                        RunSyncRead(sim, s, "7 " + read + KindLabel(kind), &report, false, kind);
                    }
                }
                if (options.scenarios.count(8)) {
                    Progress("8 " + subscription + ", 4 callbacks");
                    SubscriptionOptions o;
                    o.callbacks = 4;
                    RunSubscription(sim, s, "8 " + subscription + ", 4 callbacks", &report, o);
                }
                if (options.scenarios.count(9)) {
                    Progress("9 Headroom");
                    RunHeadroom(sim, s, "9 Headroom, one group, updates every 50 ms", &report);
                }
            }
            // Released by hand, since sim would otherwise hold its objects until the end of this
            // block, after the wait below. Restore then runs on every path, including a failed
            // Apply or connection.
            sim.automation.Release();
            sim.raw.reset();
            config.Restore();
            // The server of this configuration ends within a quarter of a
            // second of its last object (linger 0); whatever runs next must
            // start a server of the normal configuration, not find this one.
            PumpFor(1500);
        }
        if (wantFake) {
            // Declared before fake so that it is destroyed after it: the class stays registered
            // for as long as the connections exist. The capacity is flatSize because item indexes
            // must lie below it.
            FastRegistration registration(kClsidFast, flatSize);
            Connections fake;
            fake.fake = true;
            if (FAILED(registration.Result())) {
                report.Failure("5 layer alone", "cannot register the fast server");
            } else if (FAILED(CoCreateInstance(kClsidFast, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                               fake.raw.put_void())) ||
                       registration.Servers().empty()) {
                report.Failure("5 layer alone", "cannot connect to the fast server");
            } else {
                // Servers() lists connections in the order they were made, so the raw client has
                // to connect first: back() is its server now and the layer's server after
                // CreateLinked.
                fake.rawFake = AsFastServer(registration.Servers().back().get());
                // Exactly two connections show that the layer came through this registration. With
                // only one, back() would still be the raw client's server and both sides would be
                // driving the same object.
                if (FAILED(fake.automation.CreateLinked(kClsidFast)) || registration.Servers().size() != 2) {
                    report.Failure("5 layer alone", "the layer cannot connect to the fast server");
                } else {
                    fake.automationFake = AsFastServer(registration.Servers().back().get());
                    if (options.scenarios.count(5)) {
                        Progress("5 Layer alone");
                        SubscriptionOptions plain;
                        plain.transientMemory = true;
                        RunSubscription(fake, s, "5 Layer alone: " + subscription, &report, plain);
                        SubscriptionOptions distinct;
                        distinct.distinctStamps = true;
                        RunSubscription(fake, s, "5 Layer alone: " + subscription + ", distinct timestamps", &report,
                                        distinct);
                        RunBacklog(fake, s, "5 Layer alone: " + subscription + ", client not pumping", &report);
                        RunSyncRead(fake, s, "5 Layer alone: " + read, &report);
                        RunSyncRead(fake, s, "5 Layer alone: " + read + ", distinct timestamps", &report, true);
                        RunAddItems(fake, s, "5 Layer alone: AddItems", "5 Layer alone: memory", &report);
                        for (DWORD perCall : {DWORD(10), DWORD(100)})
                            RunSmallAddItems(fake, s, perCall,
                                             "5 Layer alone: AddItems, " + Num(perCall) + " items a call", &report);
                    }
                    if (options.scenarios.count(7)) {
                        for (ValueKind kind : typedKinds) {
                            Progress("7 Layer alone: " + subscription + KindLabel(kind));
                            SubscriptionOptions o;
                            o.kind = kind;
                            o.transientMemory = true;
                            RunSubscription(fake, s, "7 Layer alone: " + subscription + KindLabel(kind), &report, o);
                            RunSyncRead(fake, s, "7 Layer alone: " + read + KindLabel(kind), &report, false, kind);
                        }
                    }
                    if (options.scenarios.count(8)) {
                        // Two callbacks are measured only here; the simulation server's part of
                        // scenario 8 runs with four.
                        for (int callbacks : {2, 4}) {
                            const std::string label = "8 Layer alone: " + subscription + ", " +
                                                      std::to_string(callbacks) + " callbacks";
                            Progress(label);
                            SubscriptionOptions o;
                            o.callbacks = callbacks;
                            o.transientMemory = true;
                            RunSubscription(fake, s, label, &report, o);
                        }
                    }
                }
            }
            // The registration keeps a reference to each server of its own, so rawFake and
            // automationFake stay valid until it is destroyed, not just until these releases.
            fake.automation.Release();
            fake.raw.reset();
        }

        // Asked after the last scenario so that it covers the whole run. A message box counts as a
        // failure and so turns the exit code to 1, even when every figure was taken.
        const std::wstring seen = boxes.Seen();
        if (!seen.empty()) report.Failure("message boxes", Narrow(seen));
        report.Print(s.smoke);
        if (options.markdown) std::printf("\n%s", report.Markdown().c_str());
        rc = report.Failed() ? 1 : 0;
    }
    CoUninitialize();
    return rc;
}
