/*
 * Brings the process into the state the tests need and ends the watcher afterwards.
 */
#include "support/TestProcess.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "support/MallocSpy.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test {

int BeginTestProcess() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    HRESULT hr = MallocSpy::Install();
    // A missing spy or an active BSTR cache only weakens leak counting, so both are reported and
    // the run goes on.
    if (FAILED(hr)) std::fprintf(stderr, "CoRegisterMallocSpy failed: 0x%08lX\n", static_cast<unsigned long>(hr));
    if (!MallocSpy::BstrCacheOff()) std::fprintf(stderr, "SetOaNoCache not found: BSTR leaks are not counted reliably\n");

    hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Without an apartment COM tests cannot run, so this failure ends the program, before the
    // watcher starts.
    if (FAILED(hr)) {
        std::fprintf(stderr, "CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return 2;
    }
    MessageBoxWatcher::Global().Start();
    return 0;
}

void EndTestProcess() {
    std::fflush(stdout);
    MessageBoxWatcher::Global().Stop();
}

}  // namespace talvorn::test
