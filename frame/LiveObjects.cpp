#include "frame/LiveObjects.h"

#include <windows.h>

namespace {
volatile LONG g_cLiveObjects = 0;
}

long TalvornLiveObjectCount() { return InterlockedCompareExchange(&g_cLiveObjects, 0, 0); }

namespace talvorn {
void LiveObjectCreated() { InterlockedIncrement(&g_cLiveObjects); }
void LiveObjectDestroyed() { InterlockedDecrement(&g_cLiveObjects); }
}  // namespace talvorn
