// The replaced global allocation functions of the allocfail test program.
// Linked statically, these definitions serve every allocation of the
// program: the layer's, the fake OPC server's, the standard library's and
// googletest's (the sweep arms only around the call it sweeps).
#include "HeapFault.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "support/MallocSpy.h"

namespace talvorn::test::heapfault {
namespace {

std::atomic<DWORD> g_armedThread{0};
unsigned long g_counted = 0;
unsigned long g_failAt = 0;
bool g_injected = false;

}  // namespace

void Arm(unsigned long failAt) {
    g_counted = 0;
    g_failAt = failAt;
    g_injected = false;
    g_armedThread.store(GetCurrentThreadId());
}

unsigned long Disarm() {
    g_armedThread.store(0);
    return g_counted;
}

bool Injected() { return g_injected; }

namespace {

// True when this allocation is the one to fail.
bool CountAndDecide() {
    if (g_armedThread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
    if (MallocSpy::InOwnBookkeeping()) return false;
    ++g_counted;
    if (g_failAt != 0 && g_counted == g_failAt) {
        g_injected = true;
        return true;
    }
    return false;
}

void* Allocate(std::size_t n) { return std::malloc(n ? n : 1); }

void* AllocateOrThrow(std::size_t n) {
    if (CountAndDecide()) throw std::bad_alloc();
    void* p = Allocate(n);
    if (!p) throw std::bad_alloc();
    return p;
}

void* AllocateOrNull(std::size_t n) noexcept {
    if (CountAndDecide()) return nullptr;
    return Allocate(n);
}

}  // namespace
}  // namespace talvorn::test::heapfault

using talvorn::test::heapfault::AllocateOrNull;
using talvorn::test::heapfault::AllocateOrThrow;

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return AllocateOrNull(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
