// What keeps the server process alive: every COM object handed to a client
// holds one LifetimeToken, and IClassFactory::LockServer(TRUE) holds one
// more. When the count drops to zero the main thread is woken; it waits a
// linger period and leaves only if the count is still zero then, so a test
// run does not pay the local-server start-up (about a second under Wine) for
// every activation. The count is the server's own rather than COM's
// server-process count because the linger decision needs to see it reach
// zero without the class objects being suspended at that moment.
// Threading: any thread.
#pragma once
#include <windows.h>

namespace talvorn::sim {

namespace Lifetime {
void Initialize();
void AddRef();
void Release();
LONG Count();
// Whether any object or lock was ever taken.
bool EverUsed();
// Auto-reset event signalled whenever the count reaches zero.
HANDLE IdleEvent();
}  // namespace Lifetime

class LifetimeToken {
public:
    LifetimeToken() { Lifetime::AddRef(); }
    ~LifetimeToken() { Lifetime::Release(); }
    LifetimeToken(const LifetimeToken&) : LifetimeToken() {}
    LifetimeToken& operator=(const LifetimeToken&) { return *this; }
};

}  // namespace talvorn::sim
