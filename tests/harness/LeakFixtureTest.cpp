// The leak fixture sees what a test leaves behind: task memory (BSTRs
// included: the cache is off) and live fake objects.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "frame/ComPtr.h"
#include "support/FakeOpcServer.h"
#include "support/LeakCheckedTest.h"
#include "support/MallocSpy.h"

namespace {

// Each test leaves something allocated on purpose, looks for it in LeakReport, frees it and
// expects an empty report. The report is read in mid-test, so a test that stops early at a failed
// ASSERT can itself leave a leak behind.
class LeakFixtureTest : public talvorn::test::LeakCheckedTest {};

TEST_F(LeakFixtureTest, BstrCacheIsOffSoAFreedBstrIsGone) {
    // With the cache on, OLE Automation may keep a freed BSTR's block for reuse, and the empty
    // report below could not be relied on.
    ASSERT_TRUE(talvorn::test::MallocSpy::BstrCacheOff());
    BSTR b = SysAllocString(L"counted");
    std::string report = LeakReport();
    EXPECT_NE(std::string::npos, report.find("1 block(s)")) << report;
    EXPECT_NE(std::string::npos, report.find("BSTR \"counted\"")) << report;
    SysFreeString(b);
    EXPECT_EQ("", LeakReport());
}

TEST_F(LeakFixtureTest, TaskMemoryAndSafeArraysAreCounted) {
    void* p = CoTaskMemAlloc(24);
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 3);
    std::string report = LeakReport();
    EXPECT_NE(std::string::npos, report.find("24 bytes")) << report;
    // SafeArrayCreateVector puts descriptor and elements in one block, so the array adds one to
    // the 24-byte block: 2.
    EXPECT_NE(std::string::npos, report.find("2 block(s)")) << report;
    CoTaskMemFree(p);
    SafeArrayDestroy(psa);
    EXPECT_EQ("", LeakReport());
}

TEST_F(LeakFixtureTest, LiveFakeObjectsAreNamed) {
    IUnknown* unknown = nullptr;
    auto world = talvorn::test::FakeOpcWorld::Create();
    auto server = talvorn::test::FakeOpcServer::Create(world, &unknown);
    std::string report = LeakReport();
    EXPECT_NE(std::string::npos, report.find("fake OPC objects still alive: 1")) << report;
    EXPECT_NE(std::string::npos, report.find("server1 (server, 1 refs)")) << report;
    // Drops the one counted reference; world and server are still held here, so the report must
    // not depend on them.
    unknown->Release();
    EXPECT_EQ("", LeakReport());
}

}  // namespace
