// What /RegServer writes and /UnregServer removes, and the process
// lifetime: a released server lingers, then ends, and the next activation
// starts a new one.
#include <gtest/gtest.h>

#include "SimClient.h"

using namespace simtest;

namespace {

// Reads the default value of a key under HKEY_CLASSES_ROOT. size is in bytes, as the registry call
// expects. The buffer starts zeroed, so a missing key gives an empty string, and rc tells that
// apart from a value that is really empty.
std::wstring ReadDefault(const wchar_t* key, LONG* rc) {
    wchar_t value[2048] = {};
    LONG size = sizeof value;
    *rc = RegQueryValueW(HKEY_CLASSES_ROOT, key, value, &size);
    return value;
}

// Joins the two halves of the FILETIME into one number so that two start times can be compared; a
// failed GetStatus gives 0. The vendor string is freed before the structure, because the pointer
// to it lives there.
uint64_t StartTime(Client& c) {
    OPCSERVERSTATUS* s = nullptr;
    if (FAILED(c.server->GetStatus(&s))) return 0;
    const uint64_t t = (static_cast<uint64_t>(s->ftStartTime.dwHighDateTime) << 32) | s->ftStartTime.dwLowDateTime;
    CoTaskMemFree(s->szVendorInfo);
    CoTaskMemFree(s);
    return t;
}

}  // namespace

TEST(RegistrationTest, RegServerWritesTheClassAndProgIds) {
    CLSID clsid = {};
    EXPECT_EQ(S_OK, CLSIDFromProgID(L"TALVORN.Simulation.1", &clsid));
    EXPECT_TRUE(IsEqualCLSID(kClsidSim, clsid));
    EXPECT_EQ(S_OK, CLSIDFromProgID(L"TALVORN.Simulation", &clsid));
    EXPECT_TRUE(IsEqualCLSID(kClsidSim, clsid));
    LPOLESTR progId = nullptr;
    ASSERT_EQ(S_OK, ProgIDFromCLSID(kClsidSim, &progId));
    EXPECT_STREQ(L"TALVORN.Simulation.1", progId);
    CoTaskMemFree(progId);
    LONG rc = 0;
    const std::wstring local = ReadDefault(L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32", &rc);
    ASSERT_EQ(ERROR_SUCCESS, rc);
    // The search text ends in the closing quote, so the path must have been written quoted, with
    // the options after it.
    EXPECT_NE(std::wstring::npos, local.find(L"talvorn-sim.exe\""));
    EXPECT_NE(std::wstring::npos, local.find(L"--config")) << "options given to /RegServer are kept";
    EXPECT_EQ(L"TALVORN.Simulation.1", ReadDefault(L"TALVORN.Simulation\\CurVer", &rc));
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyW(HKEY_CLASSES_ROOT,
                                         L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\Implemented Categories\\"
                                         L"{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
                                         &key))
        << "the OPC DA 1.0 server category";
    if (key) RegCloseKey(key);
}

TEST(RegistrationTest, UnregServerRemovesThemAndRegServerRestores) {
    LONG rc = 0;
    // Saved before anything is removed: the last steps take the options from this text and compare
    // the restored value with it.
    const std::wstring local = ReadDefault(L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32", &rc);
    ASSERT_EQ(ERROR_SUCCESS, rc);
    const std::wstring exe = L"\"" + BinDir() + L"talvorn-sim.exe\"";
    ASSERT_EQ(0u, RunAndWait(exe + L" /UnregServer", 30000));
    CLSID clsid = {};
    EXPECT_NE(S_OK, CLSIDFromProgID(L"TALVORN.Simulation", &clsid));
    ReadDefault(L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}", &rc);
    EXPECT_NE(ERROR_SUCCESS, rc);
    // TALVORN's class is not the server's to remove.
    ReadDefault(L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\LocalServer32", &rc);
    EXPECT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(0u, RunAndWait(exe + L" /UnregServer", 30000)) << "twice is fine";
    // Back as it was (the options are in the old command line).
    const std::wstring options = local.substr(local.find(L"talvorn-sim.exe\"") + 16);
    // The searched text is 16 characters long including its quote, so options starts right after
    // the quote and brings its own leading space.
    ASSERT_EQ(0u, RunAndWait(exe + L" /RegServer" + options, 30000));
    EXPECT_EQ(local, ReadDefault(L"CLSID\\{C002B3E0-C88D-4F99-A5CD-5D2F0B7F4A8C}\\LocalServer32", &rc));
}

TEST(LifetimeTest, AReleasedServerLingersThenEndsAndStartsAgain) {
    // The test configuration lingers 2 s.
    uint64_t first = 0;
    {
        Client c;
        ASSERT_EQ(S_OK, c.Connect());
        first = StartTime(c);
    }
    // 300 ms is well inside the 2 s linger, so the process must still be there for the second
    // client.
    PumpFor(300);
    {
        Client c;
        const double t0 = NowMs();
        ASSERT_EQ(S_OK, c.Connect());
        EXPECT_LT(NowMs() - t0, 500.0) << "the lingering process served it";
        EXPECT_EQ(first, StartTime(c));
    }
    // With nothing left, the process ends; a normal end does not spoil the
    // next activation.
    PumpFor(4000);
    Client c;
    ASSERT_EQ(S_OK, c.Connect());
    // The start time stands for the process: equal above meant the same one, and a later one here
    // means a restart after the 4 s wait outlasted the linger.
    EXPECT_GT(StartTime(c), first) << "a new server process";
}
