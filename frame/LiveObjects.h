// Count of live automation objects (server, group, item, enumerators), so
// that tests can fail on a leak. Constructors raise it, destructors lower it.
// Threading: atomic; objects may be destroyed on any thread.
#pragma once

long TalvornLiveObjectCount();

namespace talvorn {
void LiveObjectCreated();
void LiveObjectDestroyed();
}  // namespace talvorn
