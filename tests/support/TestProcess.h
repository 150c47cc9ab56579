// What every test program sets up before googletest runs and ends after:
// unbuffered output (a hang or a crash still shows how far a run came under
// CTest's pipe), the malloc spy with the BSTR cache off, the single-threaded
// apartment and the message-box watcher. The support library's own main
// uses it; a test folder with a main of its own calls the same two.
// Threading: the main thread, once each.
#pragma once

namespace talvorn::test {

// 0 when the process is ready for the tests, otherwise the exit code to
// return (the reason is printed).
int BeginTestProcess();
// Stops the watcher. No CoUninitialize: objects a failed test leaked would
// be torn down against a closing apartment; the process end releases
// everything.
void EndTestProcess();

}  // namespace talvorn::test
