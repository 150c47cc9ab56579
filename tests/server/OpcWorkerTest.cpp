// The call thread between calls: a caller about to call may wake it early
// (Nudge), and a thread woken so, with no job, still runs the calls that
// follow and sleeps again afterwards, so that an idle connection costs no
// processor time and its thread still ends when released.
#include <gtest/gtest.h>

#include <windows.h>

#include "server/OpcWorker.h"

namespace talvorn::test {
namespace {

ULONGLONG ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& f) { return ((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000; };
    return ms(kernel) + ms(user);
}

bool WaitUntil(bool (*done)(LONG), LONG arg, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
        if (done(arg)) return true;
        Sleep(10);
    }
    return done(arg);
}

TEST(OpcWorkerNudge, ANudgedThreadRunsTheCallsAndSleepsAgain) {
    const LONG before = OpcWorkersRunning();
    OpcWorker* worker = OpcWorker::Start(0);
    ASSERT_NE(nullptr, worker);

    for (HRESULT answer : {S_OK, S_FALSE, E_ABORT}) {
        // Long enough for the thread to stop looking for work and sleep.
        Sleep(20);
        worker->Nudge();
        worker->Nudge();   // a second nudge before the thread ran changes nothing
        EXPECT_EQ(answer, worker->Call([answer] { return answer; }));
    }

    // Woken with nothing to do, then left alone: it sleeps again rather
    // than looking for work on and on.
    Sleep(20);
    worker->Nudge();
    const ULONGLONG cpuBefore = ProcessCpuMs();
    Sleep(400);
    const ULONGLONG cpu = ProcessCpuMs() - cpuBefore;
    EXPECT_LT(cpu, 200u) << "the thread kept running after a nudge without a job";

    // Still answers, and ends when released right after a nudge.
    worker->Nudge();
    EXPECT_EQ(S_FALSE, worker->Call([] { return S_FALSE; }));
    Sleep(20);
    worker->Nudge();
    worker->Release();
    EXPECT_TRUE(WaitUntil([](LONG n) { return OpcWorkersRunning() <= n; }, before, 5000))
        << "the thread did not end";
}

}  // namespace
}  // namespace talvorn::test
