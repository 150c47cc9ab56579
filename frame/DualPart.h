// DualPart<Iface>: an interface part for a dual interface. IDispatch is
// answered through the interface's cached type information, which the owner
// loaded at construction: GetIDsOfNames by DispGetIDsOfNames, Invoke by
// DispInvoke on this part's own vtable, so every automation call ends in the
// part's own members from slot 7 on. A member that fails comes back as
// DISP_E_EXCEPTION; the exception information then always carries a
// description: the member's own report, or else the owner's describer's.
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

template <class Iface>
class DualPart : public PartBase<Iface> {
public:
    // typeInfo: the owner's member for this interface. invokeTypeInfo:
    // the one Invoke dispatches through; by default the same. A part whose
    // lookups are answered with another interface's type information still
    // invokes only through its own, so no dispatch identifier can reach a
    // member its interface does not have.
    DualPart(CmdTarget* owner, const ComPtr<ITypeInfo>* typeInfo, const ComPtr<ITypeInfo>* invokeTypeInfo = nullptr)
        : PartBase<Iface>(owner), m_ppTypeInfo(typeInfo),
          m_ppInvokeTypeInfo(invokeTypeInfo ? invokeTypeInfo : typeInfo) {}

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override try {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    } TALVORN_CATCH_ALL

    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** ppTypeInfo) override try {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        if (!ppTypeInfo) return E_POINTER;
        *ppTypeInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        if (!*m_ppTypeInfo) return E_FAIL;
        m_ppTypeInfo->copy_to(ppTypeInfo);
        return S_OK;
    } TALVORN_CATCH_ALL

    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override try {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        ITypeInfo* ti = m_ppTypeInfo->get();
        if (!ti) {
            if (dispids)
                for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        return DispGetIDsOfNames(ti, names, count, dispids);
    } TALVORN_CATCH_ALL

    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argerr) override try {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        ITypeInfo* ti = m_ppInvokeTypeInfo->get();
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
                          ScriptEnginesTranslate(code) ? nullptr : this->m_pOwner->DescribeFailure(code));
            return;
        }
        if (!excepinfo->bstrDescription) {
            ComPtr<IErrorInfo> info;
            BSTR text = nullptr;
            if (GetErrorInfo(0, info.put()) == S_OK && info) info->GetDescription(&text);
            FillExcepInfo(excepinfo, code, text ? text : this->m_pOwner->DescribeFailure(code));
        }
        // Handed over through the exception information: nothing stays for
        // a later call to find.
        ForgetReportedError();
    }

    const ComPtr<ITypeInfo>* m_ppTypeInfo;
    const ComPtr<ITypeInfo>* m_ppInvokeTypeInfo;
};


}  // namespace talvorn
