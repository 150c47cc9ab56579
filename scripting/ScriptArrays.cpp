/*
 * Converts between script values and SAFEARRAYs in two steps: CollectElements flattens the input
 * into a vector of VARIANT copies, and the public functions then build a fresh one-dimensional
 * array from that vector. Callers receive the new array only when each element went in, so a
 * failed element leaves them nothing half-built. Whoever calls CollectElements has to clear the
 * vector afterwards, on failure too, because the elements gathered before the error stay in it.
 */
#include "scripting/ScriptArrays.h"

#include <dispex.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/DispatchEx.h"
#include "frame/Scoped.h"

namespace talvorn_script {

namespace {

// Follows VT_BYREF|VT_VARIANT links to the value itself. A null pointer comes back as null, so
// callers test the result.
const VARIANT* Deref(const VARIANT* v) {
    while (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    return v;
}

// Asks GetIDsOfNames first and falls back to IDispatchEx::GetDispID, which gives the object a
// second chance to resolve names such as array indexes. Without IDispatchEx the first error is
// returned.
HRESULT GetMember(IDispatch* obj, const wchar_t* name, VARIANT* out) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
        talvorn::ComPtr<IDispatchEx> ex;
        if (SUCCEEDED(obj->QueryInterface(talvorn::kIID_IDispatchEx, ex.put_void())) && ex) {
            talvorn::ScopedBstr b(name);
            hr = ex->GetDispID(b.get(), fdexNameCaseSensitive, &id);
        }
    }
    if (FAILED(hr)) return hr;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VariantInit(out);
    return obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
}

// Collects the elements of a script value as VARIANTs (copies).
HRESULT CollectElements(const VARIANT* in, std::vector<VARIANT>* elems) {
    in = Deref(in);
    if (!in) return E_INVALIDARG;
    if (in->vt & VT_ARRAY) {
        SAFEARRAY* psa = (in->vt & VT_BYREF) ? (in->pparray ? *in->pparray : nullptr) : in->parray;
        if (!psa) return S_OK;
        VARTYPE et = VT_EMPTY;
        if (FAILED(SafeArrayGetVartype(psa, &et))) et = static_cast<VARTYPE>(in->vt & VT_TYPEMASK);
        // The element count is the product of all bounds: a 2 by 3 array gives 1 * 2 * 3 = 6, and
        // an array without dimensions gives 0.
        ULONG total = psa->cDims ? 1 : 0;
        for (USHORT d = 0; d < psa->cDims; ++d) total *= psa->rgsabound[d].cElements;
        BYTE* data = nullptr;
        if (FAILED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)))) return E_INVALIDARG;
        HRESULT hr = S_OK;
        for (ULONG i = 0; i < total && SUCCEEDED(hr); ++i) {
            VARIANT v;
            VariantInit(&v);
            void* p = data + static_cast<size_t>(i) * psa->cbElements;
            if (et == VT_VARIANT) {
                hr = VariantCopyInd(&v, static_cast<VARIANT*>(p));
            } else {
                // A typed element is wrapped as a by-reference VARIANT so that VariantCopyInd
                // makes an owned copy of it, with a new string or an added reference where needed.
                VARIANT ref;
                VariantInit(&ref);
                ref.vt = static_cast<VARTYPE>(VT_BYREF | et);
                ref.byref = p;
                hr = VariantCopyInd(&v, &ref);
            }
            elems->push_back(v);
        }
        SafeArrayUnaccessData(psa);
        return hr;
    }
    if (in->vt == VT_DISPATCH && in->pdispVal) {
        // A JScript array: "length" and the members "0", "1", ...
        VARIANT len;
        // Without a length the object counts as a single value, a list of one.
        if (FAILED(GetMember(in->pdispVal, L"length", &len))) {
            VARIANT v;
            VariantInit(&v);
            HRESULT hr = VariantCopy(&v, const_cast<VARIANT*>(in));
            elems->push_back(v);
            return hr;
        }
        HRESULT hr = VariantChangeType(&len, &len, 0, VT_I4);
        if (FAILED(hr)) return hr;
        for (LONG i = 0; i < len.lVal; ++i) {
            VARIANT v;
            // An index without a member ends the whole conversion with that error; it is not
            // filled with an empty value.
            hr = GetMember(in->pdispVal, std::to_wstring(i).c_str(), &v);
            if (FAILED(hr)) return hr;
            elems->push_back(v);
        }
        return S_OK;
    }
    VARIANT v;
    VariantInit(&v);
    HRESULT hr = VariantCopyInd(&v, const_cast<VARIANT*>(in));
    elems->push_back(v);
    return hr;
}

// Dates, Booleans and strings are not numbers here, so mixing them with numbers gives VT_VARIANT
// instead of VT_R8.
bool IsNumber(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

// The element type a list of script values has in common.
VARTYPE CommonType(const std::vector<VARIANT>& elems) {
    if (elems.empty()) return VT_VARIANT;
    VARTYPE common = elems[0].vt;
    bool numbers = true;
    // VT_EMPTY marks a mismatch. VT_I4 with VT_R8 ends as VT_EMPTY with numbers still true, giving
    // VT_R8; VT_I4 with VT_BSTR gives VT_VARIANT; VT_I4 throughout stays VT_I4.
    for (const VARIANT& v : elems) {
        numbers = numbers && IsNumber(v.vt);
        if (v.vt != common) common = VT_EMPTY;
    }
    if (common == VT_EMPTY) return static_cast<VARTYPE>(numbers ? VT_R8 : VT_VARIANT);
    switch (common) {
    case VT_EMPTY: case VT_NULL: case VT_DISPATCH: case VT_UNKNOWN: case VT_ERROR:
        return VT_VARIANT;
    case VT_DECIMAL:   // not an array element type servers take
        return VT_R8;
    default:
        return (common & VT_ARRAY) ? static_cast<VARTYPE>(VT_VARIANT) : common;
    }
}

}  // namespace

HRESULT ScriptArrayValueToTyped(VARIANT* value, VARTYPE elementType) {
    const VARIANT* d = Deref(value);
    if (!d || d->vt != VT_DISPATCH || !d->pdispVal) return S_FALSE;
    VARIANT len;
    if (FAILED(GetMember(d->pdispVal, L"length", &len))) return S_FALSE;
    VariantClear(&len);
    std::vector<VARIANT> elems;
    HRESULT hr = CollectElements(d, &elems);
    if (SUCCEEDED(hr)) {
        const bool fixed = elementType != VT_EMPTY && elementType != VT_VARIANT;
        SAFEARRAY* psa = nullptr;
        LONG count = 0;
        // The copies are put into a VT_VARIANT array so that ScriptToTypedArray can do the element
        // conversion; passing the object again would read its members from the script a second
        // time.
        VARIANT list;
        VariantInit(&list);
        list.vt = VT_ARRAY | VT_VARIANT;
        list.parray = NewTypedArray(VT_VARIANT, static_cast<LONG>(elems.size()));
        if (!list.parray) hr = E_OUTOFMEMORY;
        for (LONG i = 0; SUCCEEDED(hr) && i < static_cast<LONG>(elems.size()); ++i)
            hr = SafeArrayPutElement(list.parray, &i, &elems[i]);
        if (SUCCEEDED(hr)) hr = ScriptToTypedArray(&list, fixed ? elementType : CommonType(elems), &psa, &count);
        VariantClear(&list);
        if (SUCCEEDED(hr)) {
            VARIANT typed;
            VariantInit(&typed);
            VARTYPE et = VT_VARIANT;
            SafeArrayGetVartype(psa, &et);
            typed.vt = static_cast<VARTYPE>(VT_ARRAY | et);
            typed.parray = psa;
            // The array replaces the value the caller passed, also when
            // that came by reference.
            VARIANT* target = const_cast<VARIANT*>(d);
            // Reached only after the elements have converted, so a failure leaves the caller's
            // value as it was. Clearing drops the value's reference to the script object, whose
            // elements were copied before.
            VariantClear(target);
            *target = typed;
        }
    }
    for (auto& v : elems) VariantClear(&v);
    return FAILED(hr) ? hr : S_OK;
}

SAFEARRAY* NewTypedArray(VARTYPE vt, LONG count) {
    SAFEARRAYBOUND b = {static_cast<ULONG>(count < 0 ? 0 : count), 0};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT ScriptToTypedArray(const VARIANT* in, VARTYPE vt, SAFEARRAY** out, LONG* count) {
    *out = nullptr;
    *count = 0;
    const VARIANT* d = Deref(in);
    // Omitted and empty differ: an omitted argument gives no array, an empty script array gives a
    // valid one with no elements and S_OK.
    if (!d || d->vt == VT_EMPTY || d->vt == VT_ERROR) return S_FALSE;
    std::vector<VARIANT> elems;
    HRESULT hr = CollectElements(d, &elems);
    talvorn::ScopedSafeArray psa;
    if (SUCCEEDED(hr)) {
        psa.reset(NewTypedArray(vt, static_cast<LONG>(elems.size())));
        if (!psa.get()) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        for (LONG i = 0; i < static_cast<LONG>(elems.size()) && SUCCEEDED(hr); ++i) {
            if (vt == VT_VARIANT) {
                hr = SafeArrayPutElement(psa.get(), &i, &elems[i]);
                continue;
            }
            VARIANT c;
            VariantInit(&c);
            hr = VariantChangeType(&c, &elems[i], 0, vt);
            if (SUCCEEDED(hr)) {
                // SafeArrayPutElement wants the BSTR or IDispatch pointer itself, but the address
                // of the data for plain values. It stores its own copy or reference, so c is
                // cleared afterwards.
                void* p = (vt == VT_BSTR) ? static_cast<void*>(c.bstrVal)
                        : (vt == VT_DISPATCH) ? static_cast<void*>(c.pdispVal)
                        : static_cast<void*>(&c.lVal);
                hr = SafeArrayPutElement(psa.get(), &i, p);
            }
            VariantClear(&c);
        }
    }
    for (auto& v : elems) VariantClear(&v);
    if (FAILED(hr)) return hr;
    *out = psa.release();
    *count = static_cast<LONG>(elems.size());
    return S_OK;
}

HRESULT TypedToScriptArray(SAFEARRAY* in, VARIANT* out) {
    VariantInit(out);
    VARIANT src;
    VariantInit(&src);
    std::vector<VARIANT> elems;
    HRESULT hr = S_OK;
    if (in) {
        VARTYPE et = VT_VARIANT;
        SafeArrayGetVartype(in, &et);
        // src only borrows the caller's array and is therefore not cleared.
        src.vt = static_cast<VARTYPE>(VT_ARRAY | et);
        src.parray = in;
        hr = CollectElements(&src, &elems);
    }
    talvorn::ScopedSafeArray psa(SUCCEEDED(hr) ? NewTypedArray(VT_VARIANT, static_cast<LONG>(elems.size())) : nullptr);
    if (SUCCEEDED(hr) && !psa.get()) hr = E_OUTOFMEMORY;
    for (LONG i = 0; SUCCEEDED(hr) && i < static_cast<LONG>(elems.size()); ++i)
        hr = SafeArrayPutElement(psa.get(), &i, &elems[i]);
    for (auto& v : elems) VariantClear(&v);
    if (FAILED(hr)) return hr;
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = psa.release();
    return S_OK;
}

}  // namespace talvorn_script
