// Server-wide figures shown by the "stat" items (Server.Connections,
// Server.Groups, Server.StalledGroups, and what=sent items of a
// configuration).
// Threading: atomics, any thread.
#pragma once
#include <atomic>

namespace talvorn::sim::Stats {

// Live server objects (one per client connection).
inline std::atomic<long> connections{0};
// Live groups of all connections.
inline std::atomic<long> groups{0};
// Groups whose worker has waited more than a second inside a call to its
// client (a client that does not dispatch its messages, for instance).
inline std::atomic<long> stalled{0};
// Item values delivered in data streams (subscription updates and read or
// refresh completions), each counted once the client's sink call returned,
// so that a client can tell whether every value sent to it arrived. Wraps
// around at 2^32.
inline std::atomic<unsigned long> itemValuesSent{0};

}  // namespace talvorn::sim::Stats
