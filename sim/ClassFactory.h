// The class factory registered (REGCLS_MULTIPLEUSE) under both class
// identifiers: every CreateInstance makes a new connection (SimServer).
// Threading: any thread.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include "Com.h"

namespace talvorn::sim {

class ClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    // The factory is static: its references do not keep the process alive.
    STDMETHODIMP_(ULONG) AddRef() override { return GuardedCount([&]() -> ULONG { return 2; }); }
    STDMETHODIMP_(ULONG) Release() override { return GuardedCount([&]() -> ULONG { return 1; }); }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    STDMETHODIMP LockServer(BOOL fLock) override;
};

}  // namespace talvorn::sim
