// Server-wide figures shown by the "stat" items (Server.Connections,
// Server.Groups, Server.StalledGroups).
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

}  // namespace talvorn::sim::Stats
