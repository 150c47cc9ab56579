// CmdTarget: the base of every automation object.
//
// Ownership: one reference count (signed 32-bit, 1 right after construction)
// shared by all interface parts of the object. At zero the object's
// OnFinalRelease runs its teardown and ends by destroying the object.
// Interface parts are members of the object; they hold only a pointer back to
// it and forward IUnknown to it.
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
class StdDispatchPart : public IDispatch {
public:
    explicit StdDispatchPart(CmdTarget* owner) : m_pOwner(owner) {}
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
    CmdTarget* m_pOwner;
};

// ISupportErrorInfo of every object: S_OK for each interface of the
// object's own table, S_FALSE for any other.
class SupportErrorInfoPart : public ISupportErrorInfo {
public:
    explicit SupportErrorInfoPart(CmdTarget* owner) : m_pOwner(owner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    CmdTarget* m_pOwner;
};

class CmdTarget {
public:
    CmdTarget();
    virtual ~CmdTarget();
    CmdTarget(const CmdTarget&) = delete;
    CmdTarget& operator=(const CmdTarget&) = delete;

    ULONG InternalAddRef();
    ULONG InternalRelease();
    HRESULT InternalQueryInterface(REFIID riid, void** ppv);

    // The module context captured at construction.
    ModuleState* ModuleContext() const { return m_pModuleState; }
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
    volatile LONG m_dwRef = 1;
    ModuleState* m_pModuleState;
    StdDispatchPart m_xStdDispatch;
    SupportErrorInfoPart m_xSupportErrorInfo;
};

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

protected:
    CmdTarget* m_pOwner;
};

// Opens the module context of the part's owner for one interface member and
// drops any description an earlier member left unread; the first statement
// of every member of every part.
#define TALVORN_PART_ENTRY() ::talvorn::MemberEntry talvornCtx_(this->m_pOwner->ModuleContext())

}  // namespace talvorn
