/*
 * Hands out server connections to COM clients: each successful creation builds a new SimServer,
 * while the factory itself keeps no per-client state and its locks count towards the process
 * lifetime.
 */
#include "ClassFactory.h"

#include "Com.h"
#include "Lifetime.h"
#include "Server.h"

namespace talvorn::sim {

STDMETHODIMP ClassFactory::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    });
}

STDMETHODIMP ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
    return Guarded([&] {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        // Attach adopts the new object's first reference and QueryInterface adds the client's own,
        // so a refused riid leaves no reference behind.
        ComPtr<SimServer> server = ComPtr<SimServer>::Attach(new SimServer());
        return server->QueryInterface(riid, ppvObject);
    });
}

STDMETHODIMP ClassFactory::LockServer(BOOL fLock) {
    return Guarded([&]() -> HRESULT {
        if (fLock) Lifetime::AddRef();
        else Lifetime::Release();
        return S_OK;
    });
}

}  // namespace talvorn::sim
