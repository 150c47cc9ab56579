#include "frame/LiveObjects.h"

#include <windows.h>

#include "frame/TypeInfo.h"

namespace {
volatile LONG g_cLiveObjects = 0;
}

long TalvornLiveObjectCount() { return InterlockedCompareExchange(&g_cLiveObjects, 0, 0); }

namespace talvorn {
void LiveObjectCreated() { InterlockedIncrement(&g_cLiveObjects); }
// With no object left nothing needs the cached type information: a program
// between uses of the layer holds no type library, as before the cache.
void LiveObjectDestroyed() {
    if (InterlockedDecrement(&g_cLiveObjects) == 0) DropTypeInfoCache();
}
}  // namespace talvorn
