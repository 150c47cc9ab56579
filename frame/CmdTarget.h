// CmdTarget: the base of every automation object.
//
// Ownership: one reference count (signed 32-bit, 1 right after construction)
// shared by all interface parts of the object. At zero the object's
// OnFinalRelease runs its teardown and ends by destroying the object.
// Interface parts are members of the object; they forward IUnknown to it. A
// part finds its object by a pointer back to it, or, where it sits at a
// place fixed by its class (the standard dispatch part of every object, the
// item's one part), from its own address: those parts keep nothing but
// their vtable, which matters for an object held by the hundred thousand.
// The object's own vtable is its ISupportErrorInfo part.
//
// QueryInterface order: the class's interface hook, then the class's
// interface table in order, then the base table, whose only entry
// (IID_IDispatch -> a dispatch part that describes no members) is reached by
// classes whose own table has no IDispatch entry. IID_IUnknown is answered by
// the first part of the class's own table. Every object also answers
// ISupportErrorInfo (after its own table), for the interfaces of its table:
// their failing members leave a description in the thread's error slot.
//
// Threading: no locks. Objects are used on the apartment thread that made
// them; the reference count is interlocked because the OPC server may
// release an advise sink from an RPC thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstddef>

#include "frame/ErrorInfo.h"
#include "frame/ModuleContext.h"
#include "frame/Result.h"

namespace talvorn {

class CmdTarget;

struct InterfaceEntry {
    const IID* piid;
    IUnknown* (*part)(CmdTarget* self);
};

// The class library's standard dispatch part: answers IDispatch but
// describes no members, so every name lookup and call through it fails.
// Its object is the CmdTarget it is a member of.
class StdDispatchPart : public IDispatch {
public:
    StdDispatchPart() = default;
    StdDispatchPart(const StdDispatchPart&) = delete;
    StdDispatchPart& operator=(const StdDispatchPart&) = delete;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTypeInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                               DISPID* dispids) override;
    STDMETHODIMP Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                        VARIANT* result, EXCEPINFO* excepinfo, UINT* argerr) override;

private:
    CmdTarget* Owner();
};

// The object itself is its ISupportErrorInfo part: S_OK for each interface
// of its own table, S_FALSE for any other. Its own vtable serves that
// interface, so the part costs no pointer of its own.
class CmdTarget : public ISupportErrorInfo {
public:
    CmdTarget();
    virtual ~CmdTarget();
    CmdTarget(const CmdTarget&) = delete;
    CmdTarget& operator=(const CmdTarget&) = delete;

    // ISupportErrorInfo.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

    ULONG InternalAddRef();
    ULONG InternalRelease();
    HRESULT InternalQueryInterface(REFIID riid, void** ppv);

    // The module's context, the one every object of the module calls in.
    ModuleState* ModuleContext() const { return GetModuleState(); }
    LONG RefCount() const { return m_dwRef; }

    // The part answering IID_IUnknown (the first part of the class's table).
    IUnknown* GetControllingUnknown();

    // True when riid is in the class's own interface table.
    bool OwnsInterface(REFIID riid) const;

    // The description of a failure hr of one of this object's members that
    // did not report one itself; IDispatch::Invoke puts it into the
    // caller's exception information. The default gives the system's text
    // for hr; objects override it to say what their state means (no
    // connection, removed) and to ask the OPC server about its own codes.
    // A new BSTR, or null without memory.
    virtual BSTR DescribeFailure(HRESULT hr);

    // Passes on hr from an OPC call with this object's description of it
    // (DescribeFailure) as the error of interface iid; a success, or a code
    // the script engines translate themselves, goes on as it is.
    HRESULT Forward(HRESULT hr, REFIID iid);
    // Reports failure hr with this object's description of it.
    HRESULT ReportDescribed(HRESULT hr, REFIID iid);

protected:
    // Teardown at the last release; the default destroys the object.
    virtual void OnFinalRelease();
    // Consulted before the interface table; S_OK with *ppv set answers the
    // query (the hook decides about the reference).
    virtual HRESULT GetInterfaceHook(REFIID riid, void** ppv);
    virtual const InterfaceEntry* GetInterfaceMap(size_t* count) const = 0;

private:
    friend class StdDispatchPart;

    // The part before the count: in a 64-bit build a derived class's first
    // 32-bit member then fills the room after the count.
    StdDispatchPart m_xStdDispatch;
    volatile LONG m_dwRef = 1;
};

// The object that holds a member at offset within it, from the member's
// address: for parts that keep no pointer back. The offset is offsetof of a
// member of a class without virtual bases, which sits at the same place in
// every object of the class (GCC warns about offsetof in any class with
// virtual functions; the callers silence that warning for the one line).
template <class Owner>
Owner* OwnerAtOffset(const void* member, size_t offset) {
    return reinterpret_cast<Owner*>(const_cast<char*>(static_cast<const char*>(member)) - offset);
}
// IUnknown of an interface part: forwards to the owning object inside the
// owner's module context.
template <class Iface>
class PartBase : public Iface {
public:
    explicit PartBase(CmdTarget* owner) : m_pOwner(owner) {}
    PartBase(const PartBase&) = delete;
    PartBase& operator=(const PartBase&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override try {
        AutoModuleContext ctx(m_pOwner->ModuleContext());
        return m_pOwner->InternalQueryInterface(riid, ppv);
    } TALVORN_CATCH_ALL
    STDMETHODIMP_(ULONG) AddRef() override try {
        AutoModuleContext ctx(m_pOwner->ModuleContext());
        return m_pOwner->InternalAddRef();
    } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP_(ULONG) Release() override try {
        AutoModuleContext ctx(m_pOwner->ModuleContext());
        return m_pOwner->InternalRelease();
    } TALVORN_CATCH_ALL_COUNT

    CmdTarget* Owner() const { return m_pOwner; }

protected:
    CmdTarget* m_pOwner;
};

// Opens the module context of the part's owner for one interface member and
// drops any description an earlier member left unread; the first statement
// of every member of every part.
#define TALVORN_PART_ENTRY() ::talvorn::MemberEntry talvornCtx_(this->Owner()->ModuleContext())

}  // namespace talvorn
