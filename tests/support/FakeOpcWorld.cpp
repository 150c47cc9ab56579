/*
 * Logs each call, runs the hook attached to its name, then reports whether the world has died.
 */
#include "support/FakeOpcWorld.h"

#include "support/FakeComObject.h"

namespace talvorn::test {

std::shared_ptr<FakeOpcWorld> FakeOpcWorld::Create() {
    return std::shared_ptr<FakeOpcWorld>(new FakeOpcWorld());
}

void FakeOpcWorld::Hook(const std::string& method, HookFn fn) {
    std::lock_guard<std::mutex> hold(m_hookLock);
    if (fn) {
        m_hooks[method] = std::move(fn);
    } else {
        m_hooks.erase(method);
    }
}

bool FakeOpcWorld::Enter(const FakeCall& call) {
    m_log.Append(call);
    HookFn fn;
    {
        std::lock_guard<std::mutex> hold(m_hookLock);
        auto it = m_hooks.find(call.name);
        if (it != m_hooks.end()) fn = it->second;
    }
    if (fn) fn(call);
    // Read after the hook, so a hook that calls SetDied(true) already fails the call it runs in.
    return m_died;
}

}  // namespace talvorn::test
