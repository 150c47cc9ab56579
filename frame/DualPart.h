// DualPart<Iface>: an interface part for a dual interface. IDispatch is
// answered through the interface's cached type information, which the owner
// loaded at construction: GetIDsOfNames by DispGetIDsOfNames, Invoke by
// DispInvoke on this part's own vtable, so every automation call ends in the
// part's own members from slot 7 on.
//
// Ownership: the part holds no reference of its own to the type information;
// it reads the owner's cache member, which the owner releases.
// Threading: as the owner.
#pragma once
#include <oleauto.h>

#include "frame/CmdTarget.h"

namespace talvorn {

template <class Iface>
class DualPart : public PartBase<Iface> {
public:
    // typeInfo: the owner's cache member for this interface. invokeTypeInfo:
    // the one Invoke dispatches through; by default the same. A part whose
    // lookups are answered with another interface's type information still
    // invokes only through its own, so no dispatch identifier can reach a
    // member its interface does not have.
    DualPart(CmdTarget* owner, ITypeInfo* const* typeInfo, ITypeInfo* const* invokeTypeInfo = nullptr)
        : PartBase<Iface>(owner), m_ppTypeInfo(typeInfo),
          m_ppInvokeTypeInfo(invokeTypeInfo ? invokeTypeInfo : typeInfo) {}

    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }

    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** ppTypeInfo) override {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        if (!ppTypeInfo) return E_POINTER;
        *ppTypeInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        ITypeInfo* ti = *m_ppTypeInfo;
        if (!ti) return E_FAIL;
        ti->AddRef();
        *ppTypeInfo = ti;
        return S_OK;
    }

    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        ITypeInfo* ti = *m_ppTypeInfo;
        if (!ti) {
            if (dispids)
                for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        return DispGetIDsOfNames(ti, names, count, dispids);
    }

    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepinfo, UINT* argerr) override {
        AutoModuleContext ctx(this->m_pOwner->ModuleContext());
        ITypeInfo* ti = *m_ppInvokeTypeInfo;
        if (!ti) return DISP_E_MEMBERNOTFOUND;
        HRESULT hr = DispInvoke(static_cast<Iface*>(this), ti, dispid, flags, params, result, excepinfo, argerr);
        // JScript's Enumerator asks for the enumerator as a method only; the
        // member is a property get, so the same call is answered as one.
        if (hr == DISP_E_MEMBERNOTFOUND && dispid == DISPID_NEWENUM && flags == DISPATCH_METHOD)
            hr = DispInvoke(static_cast<Iface*>(this), ti, dispid, DISPATCH_PROPERTYGET, params, result, excepinfo,
                            argerr);
        return hr;
    }

private:
    ITypeInfo* const* m_ppTypeInfo;
    ITypeInfo* const* m_ppInvokeTypeInfo;
};


}  // namespace talvorn
