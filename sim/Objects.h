// ObjectBase: what every COM object of the server shares: an atomic
// reference count, a hold on the process lifetime, and an optional
// registration with the client connection it was made for, so that the
// objects of a client that died can be disconnected from their stubs
// (CoDisconnectObject) and the process can end.
// Threading: any thread; objects are called on RPC threads of the
// multithreaded apartment.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <memory>

#include "Com.h"
#include "Lifetime.h"

namespace talvorn::sim {

class Connection;

class ObjectBase {
public:
    ObjectBase() = default;
    virtual ~ObjectBase();
    ObjectBase(const ObjectBase&) = delete;
    ObjectBase& operator=(const ObjectBase&) = delete;

    // The controlling IUnknown (what CoDisconnectObject is given).
    virtual IUnknown* Identity() = 0;

    ULONG AddRefObject() { return m_refs.AddRefImpl(); }
    ULONG ReleaseObject() {
        const ULONG n = m_refs.ReleaseImpl();
        if (n == 0) delete this;
        return n;
    }
    bool TryAddRef() { return m_refs.TryAddRef(); }
    LONG RefCount() const { return m_refs.RefCount(); }

    // Registers the object with the connection of its client (null: none).
    void AttachTo(const std::shared_ptr<Connection>& connection);
    const std::shared_ptr<Connection>& connection() const { return m_connection; }

private:
    RefCounted m_refs;
    LifetimeToken m_lifetime;
    std::shared_ptr<Connection> m_connection;
};

}  // namespace talvorn::sim

#define SIM_IUNKNOWN_DECL                                                     \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;            \
    STDMETHODIMP_(ULONG) AddRef() override {                                  \
        return GuardedCount([&]() -> ULONG { return AddRefObject(); });       \
    }                                                                         \
    STDMETHODIMP_(ULONG) Release() override {                                 \
        return GuardedCount([&]() -> ULONG { return ReleaseObject(); });      \
    }
