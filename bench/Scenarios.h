// The scenarios. Each runs the automation path (A) and the raw path (B)
// against one server, the simulation server in its own process or the fast
// in-process fake, alternating A B A B ..., and adds its rows to the report.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "bench/AutomationClient.h"
#include "bench/FastFake.h"
#include "bench/Report.h"
#include "bench/Values.h"
#include "frame/ComPtr.h"
#include "opcda.h"

namespace bench {

struct Settings {
    bool smoke = false;
    int warmups = 1;
    // Fifteen pairs at least: single samples spread by a third on this
    // machine, and a verdict on a 10 % target needs the median of many.
    int pairs = 15;
    DWORD subscriptionItems = 10000;
    DWORD subscriptionUpdates = 30;   // deliveries per sample: 3 s, long enough for the process times
    DWORD updateRateMs = 100;
    DWORD flatPeriodMs = 10;          // the simulation server's counting period
    DWORD readItems = 1000;
    DWORD addSmall = 10000;
    DWORD addLarge = 100000;
    double batchSec = 1.0;            // about how long a batch of short calls runs
};

// The two connections of a run to the same server.
struct Connections {
    bool fake = false;
    talvorn::ComPtr<IOPCServer> raw;
    AutomationServer automation;
    // With the fake: the fake server behind each connection.
    FastServer* rawFake = nullptr;
    FastServer* automationFake = nullptr;
};

struct SubscriptionOptions {
    // The fake only: every item of a delivery carries a timestamp of its own.
    bool distinctStamps = false;
    ValueKind kind = ValueKind::Integers;
    // Callbacks registered on the automation group; the raw path has one
    // advise (a server takes one per format and group) whose sink walks
    // each stream once per callback, each walk touching every value as a
    // callback does: the same client work, so what differs is the layer's.
    int callbacks = 1;
    // The fake only: the heap a delivery holds when the client's code is
    // entered, per item.
    bool transientMemory = false;
};

// Against the simulation server, the group also holds the server's time
// item, which gives the latency from the server's sampling instant to the
// client's code on both paths.
void RunSubscription(Connections& c, const Settings& s, const std::string& name, Report* report,
                     const SubscriptionOptions& options = {});
void RunSyncRead(Connections& c, const Settings& s, const std::string& name, Report* report,
                 bool distinctStamps = false, ValueKind kind = ValueKind::Integers);
// The simulation server only: subscriptions every 50 ms of ever more items
// on each path, until updates are lost (too few deliveries for the time) or
// merged (an item's count moved by more than one update's worth).
void RunHeadroom(Connections& c, const Settings& s, const std::string& name, Report* report);
// The fake only: deliveries made while the client dispatches no message,
// what they hold, and how many reach the client once it pumps again.
void RunBacklog(Connections& c, const Settings& s, const std::string& name, Report* report);
// The fake only: AddItems of `perCall` items a call, as scripts add them,
// each call into the same group until a batch is done.
void RunSmallAddItems(Connections& c, const Settings& s, DWORD perCall, const std::string& name, Report* report);
// AddItems of both sizes; the large one also measures the memory per item,
// reported under memoryName.
void RunAddItems(Connections& c, const Settings& s, const std::string& name, const std::string& memoryName,
                 Report* report);

// The script companion's Read by item ID (T) against its group path with
// server handles (SyncRead through the companion, in the raw column).
void RunCompanionRead(Connections& c, const Settings& s, const std::string& name, Report* report);

std::vector<std::wstring> FlatIds(DWORD count);

}  // namespace bench
