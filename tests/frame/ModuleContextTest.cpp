// The module context and the frame's per-thread state: a guard makes its
// state current for its thread alone and restores the caller's on the way
// out, nested or not; each thread has a state of its own from its first
// lookup; and the lookup leaves the thread's last error as it found it (a
// member that sets a Win32 error before its guard ends must not lose it).
#include <windows.h>

#include <gtest/gtest.h>

#include "frame/ModuleContext.h"

namespace {

using talvorn::AutoModuleContext;
using talvorn::CurrentModuleState;
using talvorn::FrameThreadState;
using talvorn::ModuleState;
using talvorn::ThisThreadFrame;

TEST(ModuleContext, GuardsNestAndRestore) {
    ModuleState outer, inner;
    ModuleState* const before = CurrentModuleState();
    {
        AutoModuleContext a(&outer);
        EXPECT_EQ(&outer, CurrentModuleState());
        {
            AutoModuleContext b(&inner);
            EXPECT_EQ(&inner, CurrentModuleState());
        }
        EXPECT_EQ(&outer, CurrentModuleState());
    }
    EXPECT_EQ(before, CurrentModuleState());
}

struct ThreadSeen {
    ModuleState* mine = nullptr;
    ModuleState* atStart = reinterpret_cast<ModuleState*>(1);
    ModuleState* inGuard = nullptr;
    ModuleState* afterGuard = reinterpret_cast<ModuleState*>(1);
    FrameThreadState* frame = nullptr;
    DWORD reportsAtStart = 1;
};

DWORD WINAPI OtherThread(void* p) {
    auto* seen = static_cast<ThreadSeen*>(p);
    seen->atStart = CurrentModuleState();
    seen->frame = ThisThreadFrame();
    seen->reportsAtStart = seen->frame->dwErrorReports;
    {
        AutoModuleContext guard(seen->mine);
        seen->inGuard = CurrentModuleState();
        ++ThisThreadFrame()->dwErrorReports;
    }
    seen->afterGuard = CurrentModuleState();
    return 0;
}

TEST(ModuleContext, EachThreadHasItsOwnState) {
    ModuleState main, other;
    AutoModuleContext guard(&main);
    ++ThisThreadFrame()->dwErrorReports;
    const DWORD reports = ThisThreadFrame()->dwErrorReports;
    // Several threads one after the other: each starts from a fresh state,
    // whatever the ones before left.
    for (int i = 0; i < 3; ++i) {
        ThreadSeen seen;
        seen.mine = &other;
        HANDLE thread = CreateThread(nullptr, 0, OtherThread, &seen, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
        CloseHandle(thread);
        EXPECT_EQ(nullptr, seen.atStart) << "thread " << i;
        EXPECT_EQ(&other, seen.inGuard) << "thread " << i;
        EXPECT_EQ(nullptr, seen.afterGuard) << "thread " << i;
        EXPECT_EQ(0u, seen.reportsAtStart) << "thread " << i;
        EXPECT_NE(ThisThreadFrame(), seen.frame) << "thread " << i;
    }
    EXPECT_EQ(&main, CurrentModuleState());
    EXPECT_EQ(reports, ThisThreadFrame()->dwErrorReports);
}

TEST(ModuleContext, LookupKeepsTheLastError) {
    ModuleState state;
    SetLastError(ERROR_FILE_NOT_FOUND);
    {
        AutoModuleContext guard(&state);
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
        SetLastError(ERROR_ACCESS_DENIED);
        CurrentModuleState();
        ThisThreadFrame();
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

}  // namespace
