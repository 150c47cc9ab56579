// FakeOpcRegistration: makes the fake OPC server reachable through the
// automation layer's own activation, CoCreateInstance(clsid, NULL,
// CLSCTX_LOCAL_SERVER, IID_IUnknown). The constructor registers a class
// factory for `clsid` with CoRegisterClassObject(CLSCTX_LOCAL_SERVER,
// REGCLS_MULTIPLEUSE) in the multithreaded apartment (a keeper thread holds
// it), where the layer makes its OPC calls; COM then answers local-server
// activations of that class from this process's own class table, without
// starting any process and without any registry entry, and the fake's
// objects are called directly on the layer's call thread. The destructor
// revokes it.
//
// Each CreateInstance makes a new connection (FakeOpcServer) in the
// registration's world; tests program and inspect them:
//
//   FakeOpcRegistration reg(kTalvornClsid);
//   reg.onCreate = [](FakeOpcServer& s) { s.getStatus.nullRecord = true; };
//   ... construct the automation object ...
//   ASSERT_EQ(reg.ServerCount(), 1u);
//   FakeOpcServer& server = reg.LastServer();
//   EXPECT_EQ(reg.Log().Names(), ...);
//
// Lifetime: declare the registration inside the test (a local or a member of
// the test's fixture), so that it and the fake state it holds are gone before
// the leak check at the fixture's end.
// Threading: create, use and destroy it on the test's apartment thread; the
// class is reachable directly only from the multithreaded apartment.
#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include "support/FakeCallLog.h"
#include "support/FakeOpcServer.h"
#include "support/FakeOpcWorld.h"

namespace talvorn::test {

class FakeOpcFactory;

class FakeOpcRegistration {
public:
    // Where the class is registered: the multithreaded apartment, from
    // which the layer activates and calls its OPC server; or the caller's
    // own apartment, for checks of the fake itself activated from the
    // test's thread.
    enum class Apartment { Layer, Caller };

    explicit FakeOpcRegistration(REFCLSID clsid, DWORD context = CLSCTX_LOCAL_SERVER,
                                 DWORD flags = REGCLS_MULTIPLEUSE, Apartment apartment = Apartment::Layer);
    FakeOpcRegistration(REFCLSID clsid, Apartment apartment)
        : FakeOpcRegistration(clsid, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, apartment) {}
    ~FakeOpcRegistration();
    FakeOpcRegistration(const FakeOpcRegistration&) = delete;
    FakeOpcRegistration& operator=(const FakeOpcRegistration&) = delete;

    // The result of CoRegisterClassObject.
    HRESULT RegisterResult() const { return m_hrRegister; }

    // Runs on each new connection before it is handed out (before the
    // layer's first call on it).
    std::function<void(FakeOpcServer&)> onCreate;
    // A failure makes IClassFactory::CreateInstance fail with it.
    HRESULT createInstanceHr = S_OK;

    size_t ServerCount() const { return m_servers.size(); }
    FakeOpcServer& Server(size_t i);
    FakeOpcServer& LastServer();
    FakeOpcWorld& World() { return *m_world; }
    const std::shared_ptr<FakeOpcWorld>& WorldPtr() const { return m_world; }
    FakeCallLog& Log() { return m_world->Log(); }
    void Hook(const std::string& method, FakeOpcWorld::HookFn fn) { m_world->Hook(method, std::move(fn)); }

    // For the factory.
    void Add(std::shared_ptr<FakeOpcServer> server) { m_servers.push_back(std::move(server)); }

private:
    static DWORD WINAPI Keeper(void* param);

    CLSID m_clsid{};
    DWORD m_context = 0, m_flags = 0;
    HANDLE m_hStarted = nullptr, m_hStop = nullptr, m_hKeeper = nullptr;
    std::shared_ptr<FakeOpcWorld> m_world;
    FakeOpcFactory* m_factory = nullptr;
    DWORD m_cookie = 0;
    HRESULT m_hrRegister = E_FAIL;
    std::vector<std::shared_ptr<FakeOpcServer>> m_servers;
};

}  // namespace talvorn::test
