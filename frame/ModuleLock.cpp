/*
 * Keeps one counter for the module, touched only by interlocked calls.
 */
#include "frame/ModuleLock.h"

namespace talvorn {

namespace {

volatile LONG g_cLock = 0;

}  // namespace

void ModuleLock() { InterlockedIncrement(&g_cLock); }
void ModuleUnlock() { InterlockedDecrement(&g_cLock); }
// Compare-exchange of 0 with 0 reads the count without changing it.
LONG ModuleLockCount() { return InterlockedCompareExchange(&g_cLock, 0, 0); }

}  // namespace talvorn
