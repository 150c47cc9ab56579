/*
 * Implements late-bound automation for derived objects. An engine turns a member name into an id
 * with GetIDsOfNames, then passes that id to Invoke, which separates an assigned value from the
 * positional arguments and forwards both to the derived Call(). The free functions convert
 * arguments and build results or errors for such Call() code. C++ exceptions thrown by Call() end
 * in Invoke as HRESULTs, because they must not cross a COM boundary.
 */
#include "tools/scripthost/Dispatch.h"

#include <new>

#include "frame/Scoped.h"

namespace talvorn::tools {

STDMETHODIMP DispatchObject::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) DispatchObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

STDMETHODIMP_(ULONG) DispatchObject::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP DispatchObject::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

STDMETHODIMP DispatchObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
}

STDMETHODIMP DispatchObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return E_INVALIDARG;
    // names[0] is the member and later entries are argument names. Presetting them all leaves the
    // argument names unknown even when the member itself is found.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    for (const Member& m : Members()) {
        if (CompareStringOrdinal(names[0], -1, m.name, -1, TRUE) == CSTR_EQUAL) {
            ids[0] = m.id;
            // Named arguments are not supported by any member.
            return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
        }
    }
    return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP DispatchObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* excep, UINT* argErr) {
    if (argErr) *argErr = 0;
    // A member that sets no result then returns Empty. The old content is not freed, since an out
    // parameter may hold garbage.
    if (result) VariantInit(result);
    if (!params) return E_POINTER;
    VARIANT* put = nullptr;
    UINT positional = params->cArgs;
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        // An assignment passes its new value as the one named argument. Named arguments come first
        // in rgvarg, so the value is at index 0 and the positional ones follow.
        if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT || params->cArgs < 1)
            return DISP_E_PARAMNOTOPTIONAL;
        put = &params->rgvarg[0];
        positional = params->cArgs - 1;
    } else if (params->cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    try {
        // rgvarg holds the arguments last one first.
        std::vector<VARIANT*> args;
        args.reserve(positional);
        // For f(a, b) rgvarg is {b, a}, and i = 0 picks index 1, which is a. For obj(a) = v it is
        // {v, a} with positional 1, so only a is taken.
        for (UINT i = 0; i < positional; ++i) args.push_back(&params->rgvarg[params->cArgs - 1 - i]);
        return Call(id, flags, args, put, result, excep);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

HRESULT RaiseScriptError(EXCEPINFO* excep, HRESULT code, const std::wstring& description) {
    if (!excep) return code;
    // Zeroing also clears the help file and the deferred fill-in pointer, which the receiver might
    // otherwise free or call. The two strings set below become the receiver's to free.
    ZeroMemory(excep, sizeof *excep);
    excep->scode = code;
    excep->bstrSource = SysAllocString(L"TALVORN Script Host");
    excep->bstrDescription = SysAllocStringLen(description.data(), static_cast<UINT>(description.size()));
    return DISP_E_EXCEPTION;
}

bool IsMissing(const VARIANT* v) {
    if (!v) return true;
    // A script variable arrives as a reference to another VARIANT, so the marker has to be looked
    // for in the target.
    if (v->vt == (VT_BYREF | VT_VARIANT)) return IsMissing(v->pvarVal);
    return v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND;
}

HRESULT ToLong(const VARIANT* v, LONG* out) {
    ScopedVariant tmp;
    // Converting into a separate variant leaves the caller's argument unchanged, hence the
    // const_cast. On failure *out is not written.
    HRESULT hr = VariantChangeType(tmp.get(), const_cast<VARIANT*>(v), 0, VT_I4);
    if (FAILED(hr)) return hr;
    *out = tmp.get()->lVal;
    return S_OK;
}

HRESULT ToString(const VARIANT* v, std::wstring* out) {
    ScopedVariant tmp;
    // VARIANT_ALPHABOOL turns a Boolean into a word such as "True" instead of "-1".
    HRESULT hr = VariantChangeType(tmp.get(), const_cast<VARIANT*>(v), VARIANT_ALPHABOOL, VT_BSTR);
    if (FAILED(hr)) return hr;
    BSTR b = tmp.get()->bstrVal;
    // A null BSTR counts as an empty string. Taking the stored length keeps any embedded null
    // characters.
    out->assign(b ? b : L"", b ? SysStringLen(b) : 0);
    return S_OK;
}

HRESULT ReturnString(VARIANT* result, const std::wstring& text) {
    if (!result) return S_OK;
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) return E_OUTOFMEMORY;
    result->vt = VT_BSTR;
    result->bstrVal = b;
    return S_OK;
}

}  // namespace talvorn::tools
