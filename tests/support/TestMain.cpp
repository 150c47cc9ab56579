// The main of every test program: the apartment, the malloc spy with the
// BSTR cache off, the message-box watcher, then googletest. A test folder
// that defines its own main replaces this one.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "support/TestProcess.h"

int main(int argc, char** argv) {
    if (const int rc = talvorn::test::BeginTestProcess()) return rc;
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    talvorn::test::EndTestProcess();
    return rc;
}
