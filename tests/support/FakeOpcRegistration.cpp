#include "support/FakeOpcRegistration.h"

#include <gtest/gtest.h>

#include <new>

#include "support/FakeDescribe.h"

namespace talvorn::test {

// The class factory: not counted among the fake's live objects, since the
// registration owns it for its whole life. Its calls are logged as
// "IClassFactory::CreateInstance" and "IClassFactory::LockServer".
class FakeOpcFactory final : public IClassFactory {
public:
    explicit FakeOpcFactory(FakeOpcRegistration* owner) : m_owner(owner) {}

    void Detach() { m_owner = nullptr; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (!m_owner) return CO_E_OBJNOTCONNECTED;
        // COM calls this from C: nothing may leave it. Without memory (for
        // the log entry or the new connection) the answer is E_OUTOFMEMORY
        // and nothing is left behind.
        try {
            FakeCall call;
            call.name = "IClassFactory::CreateInstance";
            call.object = "factory";
            call.Add("pUnkOuter", PtrText(pUnkOuter));
            call.Add("riid", IidName(riid));
            if (m_owner->World().Enter(call)) return kServerDied;
            if (pUnkOuter) return CLASS_E_NOAGGREGATION;
            if (FAILED(m_owner->createInstanceHr)) return m_owner->createInstanceHr;
            ComPtr<IUnknown> unknown;
            std::shared_ptr<FakeOpcServer> server = FakeOpcServer::Create(m_owner->WorldPtr(), unknown.put());
            m_owner->Add(server);
            if (m_owner->onCreate) m_owner->onCreate(*server);
            return server->QueryObject(riid, ppv);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    STDMETHODIMP LockServer(BOOL fLock) override {
        if (!m_owner) return S_OK;
        try {
            FakeCall call;
            call.name = "IClassFactory::LockServer";
            call.object = "factory";
            call.Add("fLock", fLock);
            m_owner->World().Enter(call);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    ~FakeOpcFactory() = default;

    FakeOpcRegistration* m_owner;
    volatile LONG m_refs = 1;
};

FakeOpcRegistration::FakeOpcRegistration(REFCLSID clsid, DWORD context, DWORD flags, Apartment apartment)
    : m_world(FakeOpcWorld::Create()), m_factory(new FakeOpcFactory(this)) {
    if (apartment == Apartment::Caller) {
        m_hrRegister = CoRegisterClassObject(clsid, m_factory, context, flags, &m_cookie);
        EXPECT_EQ(m_hrRegister, S_OK) << "CoRegisterClassObject for the fake OPC server";
        return;
    }
    // The layer activates and calls its OPC server from a thread of the
    // multithreaded apartment; registered there, the class answers that
    // thread with the fake's own objects, called directly on it, as an
    // in-apartment server is. A keeper thread holds the apartment (and
    // with it the registration) until the destructor.
    m_clsid = clsid;
    m_context = context;
    m_flags = flags;
    m_hStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hKeeper = CreateThread(nullptr, 0, &FakeOpcRegistration::Keeper, this, 0, nullptr);
    if (m_hKeeper) WaitForSingleObject(m_hStarted, INFINITE);
    EXPECT_EQ(m_hrRegister, S_OK) << "CoRegisterClassObject for the fake OPC server";
}

DWORD WINAPI FakeOpcRegistration::Keeper(void* param) {
    auto* self = static_cast<FakeOpcRegistration*>(param);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    self->m_hrRegister =
        CoRegisterClassObject(self->m_clsid, self->m_factory, self->m_context, self->m_flags, &self->m_cookie);
    SetEvent(self->m_hStarted);
    WaitForSingleObject(self->m_hStop, INFINITE);
    if (SUCCEEDED(self->m_hrRegister)) CoRevokeClassObject(self->m_cookie);
    CoUninitialize();
    return 0;
}

FakeOpcRegistration::~FakeOpcRegistration() {
    if (m_hKeeper) {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hKeeper, INFINITE);
        CloseHandle(m_hKeeper);
    } else if (!m_hStop && SUCCEEDED(m_hrRegister)) {
        CoRevokeClassObject(m_cookie);
    }
    if (m_hStarted) CloseHandle(m_hStarted);
    if (m_hStop) CloseHandle(m_hStop);
    m_factory->Detach();
    m_factory->Release();
}

FakeOpcServer& FakeOpcRegistration::Server(size_t i) {
    if (i >= m_servers.size()) {
        ADD_FAILURE() << "the fake OPC server has " << m_servers.size() << " connections, none numbered " << i;
        static std::shared_ptr<FakeOpcServer> none;
        if (!none) {
            // A detached connection keeps a failing test from crashing.
            IUnknown* unknown = nullptr;
            none = FakeOpcServer::Create(FakeOpcWorld::Create(), &unknown);
            unknown->Release();
        }
        return *none;
    }
    return *m_servers[i];
}

FakeOpcServer& FakeOpcRegistration::LastServer() { return Server(m_servers.empty() ? 0 : m_servers.size() - 1); }

}  // namespace talvorn::test
