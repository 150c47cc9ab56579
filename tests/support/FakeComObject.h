// The COM machinery shared by the fake OPC objects. Each fake object is one
// FakeComObject with one reference count and one FakeFacet per interface;
// a facet forwards IUnknown to the object and remembers its own interface
// name, so that the call log says which interface a QueryInterface came
// through. The object's identity is a facet of its own named "IUnknown".
//
// The COM object holds the test-facing state (FakeOpcServer, FakeOpcGroup,
// ...) through a shared_ptr; the state keeps only a raw back pointer that the
// object clears when it ends, so tests can inspect a fake after the layer has
// released it.
//
// Threading: the reference count is atomic and the live-object table locked;
// the methods themselves expect the test's apartment thread.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <memory>
#include <set>
#include <string>

#include "support/FakeCallLog.h"
#include "support/FakeOpcWorld.h"

namespace talvorn::test {

class FakeComObject {
public:
    ULONG AddRefObject();
    ULONG ReleaseObject();
    ULONG RefCount() const { return static_cast<ULONG>(m_refs); }
    // QueryInterface arriving through the facet named `facet`: logged as
    // "<facet>::QueryInterface(<interface>)", refused when the state says so.
    HRESULT QueryFrom(const char* facet, REFIID riid, void** ppv);
    // The same without a log entry, for the fake's own hand-outs (AddGroup's
    // riid, the class factory's CreateInstance).
    HRESULT QueryQuietly(REFIID riid, void** ppv);

    const std::string& Label() const { return m_label; }
    FakeOpcWorld& World() { return *m_world; }
    const std::shared_ptr<FakeOpcWorld>& WorldPtr() const { return m_world; }
    // What the leak report names: "server1.group1 (group, 2 refs)".
    std::string Description() const;
    // Advise sinks held (groups only); see ReleaseSinksOfLiveFakeGroups.
    virtual int DropSinks() { return 0; }

protected:
    FakeComObject(std::shared_ptr<FakeOpcWorld> world, std::string label, const char* kind);
    virtual ~FakeComObject();

    // The facet for riid without a reference, or null.
    virtual IUnknown* FindFacet(REFIID riid) = 0;
    virtual bool Refuses(REFIID riid) const = 0;

    FakeCall NewCall(const std::string& name) const;
    // Logs the call and runs its hook; true when the world has died, or when
    // the object is a zombie (the call is then recorded as a violation).
    bool Enter(const FakeCall& call);

    // The object's end of life apart from freeing it, for an object kept as a
    // zombie (see FakeZombieScope): what the destructor would give back or
    // tell the state. The destructor still runs later, when the zombie is
    // deleted, so both must be safe to run one after the other.
    virtual void Retire() {}

private:
    friend class FakeZombieScope;
    // Records a call on a zombie.
    void NoteZombieCall(const std::string& what) const;
    // Keeps the object as a zombie instead of deleting it.
    void Bury();

    std::shared_ptr<FakeOpcWorld> m_world;
    std::string m_label;
    const char* m_kind;
    volatile LONG m_refs = 1;
    volatile LONG m_zombie = 0;
};

template <class I, class Owner>
class FakeFacet : public I {
public:
    FakeFacet(Owner* owner, const char* name) : m_owner(owner), m_name(name) {}
    FakeFacet(const FakeFacet&) = delete;
    FakeFacet& operator=(const FakeFacet&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_owner->QueryFrom(m_name, riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return m_owner->AddRefObject(); }
    STDMETHODIMP_(ULONG) Release() override { return m_owner->ReleaseObject(); }

protected:
    Owner* m_owner;
    const char* m_name;
};

// No exception leaves a fake's COM method: a throwing body (std::bad_alloc,
// a throwing hook) gives E_OUTOFMEMORY / E_UNEXPECTED.
template <class F>
HRESULT FakeGuard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Task-memory copy of a wide string, as a server returns it.
wchar_t* CoTaskStrDup(const std::wstring& s);

// Formats a float argument the same way everywhere ("%g").
std::string FloatText(float f);

}  // namespace talvorn::test
