// The module's in-use count: raised by every server object and browse
// enumerator construction and by the class factory's LockServer(TRUE);
// destroying those objects does not lower it, so once one was made
// DllCanUnloadNow answers S_FALSE for the rest of the process.
//
// It lives in the frame, below the objects that raise it, so that they need
// nothing of the module that exports them.
// Threading: any thread; the count is interlocked.
#pragma once
#include <windows.h>

namespace talvorn {

void ModuleLock();     // raise the in-use count
void ModuleUnlock();   // lower it (LockServer(FALSE) only)
LONG ModuleLockCount();

}  // namespace talvorn
