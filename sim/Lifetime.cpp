/*
 * Counts what holds the process open and signals an event when the last holder goes; Initialize
 * must run before that, since Release signals only an event that exists.
 */
#include "Lifetime.h"

#include <atomic>

namespace talvorn::sim::Lifetime {
namespace {
std::atomic<LONG> g_count{0};
std::atomic<bool> g_used{false};
HANDLE g_idle = nullptr;
}  // namespace

void Initialize() {
    if (!g_idle) g_idle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void AddRef() {
    g_used = true;
    ++g_count;
}

void Release() {
    if (--g_count == 0 && g_idle) SetEvent(g_idle);
}

LONG Count() { return g_count.load(); }

bool EverUsed() { return g_used.load(); }

HANDLE IdleEvent() { return g_idle; }

}  // namespace talvorn::sim::Lifetime
