// LeakCheckedTest: the gtest fixture base that fails a test which leaks.
//
//   class ItemMgtTest : public talvorn::test::LeakCheckedTest { ... };
//   TEST_F(ItemMgtTest, AddItemsFreesTheServerArrays) { ... }
//
// What it counts, from the fixture's construction to its end:
//   - task-memory blocks (CoTaskMemAlloc, BSTRs, SAFEARRAYs) allocated in
//     that span and still allocated, through the process's MallocSpy (the
//     BSTR cache is off, so an unfreed BSTR is one outstanding block);
//   - live automation objects, TalvornLiveObjectCount() of the core;
//   - live fake OPC objects (servers, groups, enumerators), which the layer
//     must release when it should.
// Any of them above its starting value fails the test, naming the blocks
// (size, serial, BSTR text or bytes) and the objects.
//
// Why the check runs in the destructor and not in TearDown: a derived
// fixture's members (a FakeOpcRegistration, ComPtrs to automation objects)
// are destroyed after TearDown but before this base's destructor, and what
// they hold must not count as leaked. Before checking, the fixture dispatches
// the thread's pending window messages (bounded), so that posted hand-offs
// reach their handlers as they would in a client that pumps.
//
// It also clears the message-box watcher's list at the start, so each test
// sees only its own boxes.
//
// After a leak has been reported, the fixture drops the advise sinks still
// held by live fake groups, so one test's cycle does not leak into the next.
//
// Threading: gtest runs fixtures on the main (apartment) thread.
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace talvorn::test {

class LeakCheckedTest : public ::testing::Test {
protected:
    LeakCheckedTest();
    ~LeakCheckedTest() override;

    // What is outstanding now relative to the start, as the failure message
    // would give it; empty when nothing is.
    std::string LeakReport() const;

    // For a test that must check mid-way: re-baselines everything.
    void ResetLeakBaseline();

private:
    unsigned long long m_firstSerial;
    long m_liveObjects;
    long m_liveFakes;
};

// Dispatches the calling thread's pending messages, at most `max`.
int PumpPendingMessages(int max = 1000);

}  // namespace talvorn::test
