// DualPart<Iface>: an interface part for a dual interface. IDispatch is
// answered through the interface's cached type information, which the owner
// loaded at construction: GetIDsOfNames by DispGetIDsOfNames, Invoke by
// DispInvoke on this part's own vtable, so every automation call ends in the
// part's own members from slot 7 on. A member that fails comes back as
// DISP_E_EXCEPTION; the exception information then always carries a
// description: the member's own report, or else the owner's describer's.
//
// DualDispatch<Iface, Links> holds these members for a part whose base Links
// answers IUnknown and gives Owner(), TypeInfoSlot() and
// InvokeTypeInfoSlot(): DualPart's Links keeps the owner and the owner's
// members as pointers; a part that keeps none (see frame/EmbeddedPart.h)
// computes them.
//
// Ownership: the part holds no reference of its own to the type information;
// it reads the owner's member, which owns it.
// Threading: as the owner.
#pragma once
#include <oleauto.h>

#include "frame/CmdTarget.h"
#include "frame/ComPtr.h"
#include "frame/Result.h"

namespace talvorn {

template <class Iface, class Links>
class DualDispatch : public Links {
public:
    using Links::Links;

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override try {
        AutoModuleContext ctx(this->Owner()->ModuleContext());
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    } TALVORN_CATCH_ALL

    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** ppTypeInfo) override try {
        AutoModuleContext ctx(this->Owner()->ModuleContext());
        if (!ppTypeInfo) return E_POINTER;
        *ppTypeInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        const ComPtr<ITypeInfo>* slot = this->TypeInfoSlot();
        if (!*slot) return E_FAIL;
        slot->copy_to(ppTypeInfo);
        return S_OK;
    } TALVORN_CATCH_ALL

    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override try {
        AutoModuleContext ctx(this->Owner()->ModuleContext());
        ITypeInfo* ti = this->TypeInfoSlot()->get();
        if (!ti) {
            if (dispids)
                for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        return DispGetIDsOfNames(ti, names, count, dispids);
    } TALVORN_CATCH_ALL

    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argerr) override try {
        AutoModuleContext ctx(this->Owner()->ModuleContext());
        ITypeInfo* ti = this->InvokeTypeInfoSlot()->get();
        if (!ti) return DISP_E_MEMBERNOTFOUND;
        const DWORD reportsBefore = ErrorReportCount();
        HRESULT hr = DispInvoke(static_cast<Iface*>(this), ti, dispid, flags, params, result, excepinfo, argerr);
        // JScript's Enumerator asks for the enumerator as a method only; the
        // member is a property get, so the same call is answered as one.
        if (hr == DISP_E_MEMBERNOTFOUND && dispid == DISPID_NEWENUM && flags == DISPATCH_METHOD)
            hr = DispInvoke(static_cast<Iface*>(this), ti, dispid, DISPATCH_PROPERTYGET, params, result, excepinfo,
                            argerr);
        if (hr == DISP_E_EXCEPTION) CompleteExcepInfo(excepinfo, reportsBefore);
        return hr;
    } TALVORN_CATCH_ALL

private:
    // The member failed. Its own report, if it made one during this call,
    // is what the dispatch service took from the error slot; anything else
    // found there is stale and is replaced by the owner's description, or,
    // for a code the script engines translate themselves, by nothing.
    // A caller without exception information can still ask GetErrorInfo
    // for the member's own report, which then stays where it is.
    void CompleteExcepInfo(EXCEPINFO* excepinfo, DWORD reportsBefore) {
        if (!excepinfo) return;
        const bool reported = ErrorReportCount() != reportsBefore;
        const HRESULT code = FAILED(excepinfo->scode) ? excepinfo->scode : E_FAIL;
        if (!reported) {
            FillExcepInfo(excepinfo, code,
                          ScriptEnginesTranslate(code) ? nullptr : this->Owner()->DescribeFailure(code));
            return;
        }
        if (!excepinfo->bstrDescription) {
            ComPtr<IErrorInfo> info;
            BSTR text = nullptr;
            if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(&text);
            FillExcepInfo(excepinfo, code, text ? text : this->Owner()->DescribeFailure(code));
        }
        // Handed over through the exception information: nothing stays for
        // a later call to find.
        ForgetReportedError();
    }
};

// The links of a dual part that keeps its owner and the owner's type
// information members as pointers.
template <class Iface>
class DualLinks : public PartBase<Iface> {
public:
    DualLinks(CmdTarget* owner, const ComPtr<ITypeInfo>* typeInfo, const ComPtr<ITypeInfo>* invokeTypeInfo)
        : PartBase<Iface>(owner), m_ppTypeInfo(typeInfo), m_ppInvokeTypeInfo(invokeTypeInfo) {}
    const ComPtr<ITypeInfo>* TypeInfoSlot() const { return m_ppTypeInfo; }
    const ComPtr<ITypeInfo>* InvokeTypeInfoSlot() const { return m_ppInvokeTypeInfo; }

private:
    const ComPtr<ITypeInfo>* m_ppTypeInfo;
    const ComPtr<ITypeInfo>* m_ppInvokeTypeInfo;
};

template <class Iface>
class DualPart : public DualDispatch<Iface, DualLinks<Iface>> {
public:
    // typeInfo: the owner's member for this interface. invokeTypeInfo:
    // the one Invoke dispatches through; by default the same. A part whose
    // lookups are answered with another interface's type information still
    // invokes only through its own, so no dispatch identifier can reach a
    // member its interface does not have.
    DualPart(CmdTarget* owner, const ComPtr<ITypeInfo>* typeInfo, const ComPtr<ITypeInfo>* invokeTypeInfo = nullptr)
        : DualDispatch<Iface, DualLinks<Iface>>(owner, typeInfo, invokeTypeInfo ? invokeTypeInfo : typeInfo) {}
};


}  // namespace talvorn
