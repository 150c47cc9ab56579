// The main of the apartment tests: the process set-up every test program
// shares (its own thread is a single-threaded apartment), then googletest.
// The support library's main is not linked: nothing here registers a fake
// class, so every object comes through the prefix's registration.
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
