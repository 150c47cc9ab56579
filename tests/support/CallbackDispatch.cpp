#include "CallbackDispatch.h"

#include <cwchar>

namespace talvorn::test {

STDMETHODIMP CallbackDispatch::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CallbackDispatch::AddRef() { return ++m_refs; }

STDMETHODIMP_(ULONG) CallbackDispatch::Release() {
    const ULONG n = --m_refs;
    if (n == 0) {
        m_refs = 1;
        delete this;
    }
    return n;
}

STDMETHODIMP CallbackDispatch::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP CallbackDispatch::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
}

STDMETHODIMP CallbackDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
    if (!names || !dispids || count < 1) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
    if (_wcsicmp(names[0], L"OnDataChange") == 0)
        dispids[0] = kDispOnDataChange;
    else if (_wcsicmp(names[0], L"OnAsyncWriteComplete") == 0)
        dispids[0] = kDispOnAsyncWriteComplete;
    else
        return DISP_E_UNKNOWNNAME;
    // The methods take no named arguments, so any further name is unknown.
    return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

STDMETHODIMP CallbackDispatch::Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                      EXCEPINFO*, UINT*) {
    if (result) VariantInit(result);
    return OnCall(dispid, flags, params);
}

}  // namespace talvorn::test
