// Entry point of test_sim.exe: the test thread is a single-threaded
// apartment (as script hosts are), and the proxy/stub and the server are
// registered in the test prefix before any test runs, with a configuration
// that enlarges the flat branch for the 10,000-item subscription and slows
// asynchronous completions so cancelling one is not a race; and the count
// of item values sent, beside the default items.
#include <gtest/gtest.h>

#include <cstdio>

#include "SimClient.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::wstring config = simtest::WriteTestConfig(
        "# test_sim.exe: the default address space, a larger flat branch\n"
        "flat.size = 12000\n"
        "async.delay = 150\n"
        "linger = 2000\n"
        "item Server.ItemValuesSent I4 stat what=sent\n"
        "default-items\n");
    std::wstring why;
    if (FAILED(simtest::RegisterServer(L"--config \"" + config + L"\"", &why))) {
        fwprintf(stderr, L"set-up failed: %ls\n", why.c_str());
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    CoUninitialize();
    return rc;
}
