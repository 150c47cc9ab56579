// The malloc spy runs inside the processes whose kernel handles the soak
// counts, on every thread that touches task memory (COM's RPC threads
// among them, at any time of a run): it must make no kernel object of its
// own there, or the count steps when a thread first allocates or when two
// threads first meet on the spy's lock.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <vector>

#include "support/MallocSpy.h"

namespace {

// The handles open in this process, found by probing handle values (the
// count calls answer 0 under Wine).
long OpenHandles() {
    long n = 0;
    for (ULONG_PTR h = 4; h < 0x10000; h += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) ++n;
    }
    return n;
}

struct Shared {
    HANDLE go = nullptr;
    HANDLE leave = nullptr;
    volatile LONG finished = 0;
};

DWORD WINAPI Allocate(void* param) {
    auto* shared = static_cast<Shared*>(param);
    WaitForSingleObject(shared->go, INFINITE);
    for (int i = 0; i < 2000; ++i) {
        void* p = CoTaskMemAlloc(static_cast<SIZE_T>(16 + i % 64));
        p = CoTaskMemRealloc(p, 128);
        CoTaskMemFree(p);
    }
    InterlockedIncrement(&shared->finished);
    // Still alive while the handles are counted: what the thread's first
    // use made would go only with its end.
    WaitForSingleObject(shared->leave, INFINITE);
    return 0;
}

TEST(MallocSpyHandlesTest, ThreadsAllocatingAtOnceLeaveNoHandleBehind) {
    ASSERT_HRESULT_SUCCEEDED(talvorn::test::MallocSpy::Install());
    Shared shared;
    shared.go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    shared.leave = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(shared.go && shared.leave);
    const int kThreads = 4;
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) {
        HANDLE t = CreateThread(nullptr, 0, &Allocate, &shared, 0, nullptr);
        ASSERT_TRUE(t != nullptr);
        threads.push_back(t);
    }
    const long before = OpenHandles();
    SetEvent(shared.go);
    // The spy's table is read here while the threads write it.
    while (InterlockedCompareExchange(&shared.finished, 0, 0) < kThreads)
        talvorn::test::MallocSpy::Outstanding(talvorn::test::MallocSpy::NextSerial());
    const long after = OpenHandles();
    SetEvent(shared.leave);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    CloseHandle(shared.go);
    CloseHandle(shared.leave);
    EXPECT_EQ(before, after) << "kernel handles while " << kThreads << " threads allocated task memory at once";
}

}  // namespace
