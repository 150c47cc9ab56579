// The main of the late-bound client test: the apartment, the malloc spy with
// the BSTR cache off, the message-box watcher, then googletest. The test
// support library's own main is not linked: this program registers no fake
// class, so every object it makes comes through the prefix's registration.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "support/TestProcess.h"

int main(int argc, char** argv) {
    if (const int rc = talvorn::test::BeginTestProcess()) return rc;

    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    talvorn::test::EndTestProcess();
    return rc;
}
