// The main of the late-bound client test: the apartment, the malloc spy with
// the BSTR cache off, the message-box watcher, then googletest. The test
// support library's own main is not linked: this program registers no fake
// class, so every object it makes comes through the prefix's registration.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "support/MallocSpy.h"
#include "support/MessageBoxWatcher.h"

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    HRESULT hr = talvorn::test::MallocSpy::Install();
    if (FAILED(hr)) std::fprintf(stderr, "CoRegisterMallocSpy failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return 2;
    }
    talvorn::test::MessageBoxWatcher::Global().Start();

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::fflush(stdout);

    talvorn::test::MessageBoxWatcher::Global().Stop();
    // No CoUninitialize: objects a failed test leaked would be torn down
    // against a closing apartment; the process end releases everything.
    return rc;
}
