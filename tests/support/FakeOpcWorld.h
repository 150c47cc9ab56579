// The shared context of a set of fake OPC objects: one call log, the hooks
// that tests attach to methods, and the "server died" switch. A
// FakeOpcRegistration owns one; every fake server, group and enumerator made
// through it logs into it. Tests that need a fake object without a class
// registration create a world of their own (FakeOpcWorld::Create()).
//
// Hooks: Hook("IOPCItemMgt::AddItems", fn) runs fn(call) inside every later
// call of that name, after the call is logged and before its results are
// produced. A hook may re-enter the automation layer, deliver a stream, or
// reprogram the fake for this very call. One hook per name; an empty function
// removes it. Hooks are copied out before they run, so a hook may replace
// itself.
//
// Died: SetDied(true) makes every later call on every object of the world
// (QueryInterface included) fail with 0x800706BA, as calls through a proxy do
// once the server process is gone. The calls are still logged.
//
// Ownership: shared (std::shared_ptr); fake objects hold it while they live.
// Threading: the log and the hook table are locked; everything else is set by
// the test thread.
#pragma once
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/FakeCallLog.h"

namespace talvorn::test {

// What a dead server's proxy returns: HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE).
constexpr HRESULT kServerDied = static_cast<HRESULT>(0x800706BAL);

class FakeOpcWorld {
public:
    using HookFn = std::function<void(const FakeCall&)>;

    static std::shared_ptr<FakeOpcWorld> Create();

    FakeCallLog& Log() { return m_log; }
    void Hook(const std::string& method, HookFn fn);
    void SetDied(bool died) { m_died = died; }
    bool Died() const { return m_died; }

    // For the fake objects: log the call, run its hook; true when the call
    // must fail with kServerDied.
    bool Enter(const FakeCall& call);
    // Labels: "server1", "server2", ... within this world.
    std::string NextServerLabel() { return "server" + std::to_string(++m_servers); }

private:
    FakeOpcWorld() = default;

    FakeCallLog m_log;
    std::mutex m_hookLock;
    std::map<std::string, HookFn> m_hooks;
    bool m_died = false;
    int m_servers = 0;
};

// Live fake COM objects (servers, groups, enumerators; not class factories),
// across all worlds: the leak fixture fails a test that leaves any behind.
// Threading: locked; objects may end on any thread.
long FakeLiveObjectCount();
// "server1.group1 (IOPCItemMgt, 2 refs)" per live object.
std::vector<std::string> FakeLiveObjectNames();
// After a test has failed for leaking: drops the references that live fake
// groups hold on advise sinks, so that one leak's cycle does not keep objects
// alive into the next test. Returns the number of sinks released.
int ReleaseSinksOfLiveFakeGroups();

// Zombies. While a FakeZombieScope is open, a fake object whose last
// reference goes is not deleted: it ends as it otherwise would (a group gives
// back its advise sinks, the test-facing state learns that the object ended)
// and leaves the live-object table, but stays in memory marked as a zombie.
// Any later call on it (AddRef, Release, QueryInterface, any interface
// method) is recorded as a violation, "server1.group2: IOPCSyncIO::Read", and
// fails with kServerDied instead of running in freed memory. The zombies are
// deleted when the last open scope closes. A long randomised run keeps one
// open throughout, so that a call through a stale pointer is a test failure
// that names the object and the call rather than a crash, or nothing.
// Threading: the zombie table and the violations are locked.
class FakeZombieScope {
public:
    FakeZombieScope();
    ~FakeZombieScope();
    FakeZombieScope(const FakeZombieScope&) = delete;
    FakeZombieScope& operator=(const FakeZombieScope&) = delete;
};
// The calls made on zombies so far, in order; Take also clears them.
std::vector<std::string> FakeZombieViolations();
std::vector<std::string> TakeFakeZombieViolations();
// Zombies kept at the moment (fake objects released while a scope is open).
long FakeZombieCount();

}  // namespace talvorn::test
