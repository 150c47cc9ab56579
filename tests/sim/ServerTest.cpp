// IOPCServer through the real proxy: status, groups, names, rates, error
// texts, group enumeration, and activation under both class identifiers.
#include <gtest/gtest.h>

#include "SimClient.h"

using namespace simtest;

namespace {

class ServerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, client.Connect()); }
    Client client;
};

uint64_t U64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

}  // namespace

TEST_F(ServerTest, GetStatusDescribesARunningServer) {
    OPCSERVERSTATUS* raw = nullptr;
    ASSERT_EQ(S_OK, client.server->GetStatus(&raw));
    TaskPtr<OPCSERVERSTATUS> status(raw);
    TaskPtr<wchar_t> vendor(status->szVendorInfo);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(OPC_STATUS_RUNNING, status->dwServerState);
    EXPECT_EQ(0u, status->dwGroupCount);
    EXPECT_LE(U64(status->ftStartTime), U64(status->ftCurrentTime));
    EXPECT_NEAR(static_cast<double>(U64(now)), static_cast<double>(U64(status->ftCurrentTime)), 5e7);  // 5 s
    EXPECT_EQ(1, status->wMajorVersion);
    ASSERT_NE(nullptr, status->szVendorInfo);
    EXPECT_NE(std::wstring::npos, std::wstring(status->szVendorInfo).find(L"TALVORN"));
    EXPECT_EQ(0u, U64(status->ftLastUpdateTime));
}
