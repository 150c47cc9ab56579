/*
 * Holds the named results of one companion call and serves them to a script through late binding.
 * The companion fills it with Put, PutLong or PutDispatch and hands it over; the engine turns a
 * name into a DISPID with GetIDsOfNames and reads the value with Invoke. A DISPID is the entry's
 * position in m_values plus one, so entries may be appended but not removed or reordered once a
 * script has seen the bag.
 */
#include "scripting/ResultBag.h"

#include <oleauto.h>

#include <new>

#include "frame/Result.h"

namespace talvorn_script {

ResultBag* ResultBag::Create() { return new (std::nothrow) ResultBag(); }

ResultBag::~ResultBag() {
    for (auto& v : m_values) VariantClear(&v.second);
}

void ResultBag::Put(const wchar_t* name, VARIANT* value) {
    // Moves by shallow copy: the bag now owns the string, array or object, and resetting the
    // source keeps the caller from freeing it too.
    VARIANT v = *value;
    VariantInit(value);
    m_values.emplace_back(name, v);
}

void ResultBag::PutLong(const wchar_t* name, LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    Put(name, &v);
}

void ResultBag::PutDispatch(const wchar_t* name, IDispatch* value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = value;
    if (value) value->AddRef();
    Put(name, &v);
}

STDMETHODIMP ResultBag::QueryInterface(REFIID riid, void** ppv) try {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
} TALVORN_CATCH_ALL

STDMETHODIMP_(ULONG) ResultBag::AddRef() try { return InterlockedIncrement(&m_cRef); } TALVORN_CATCH_ALL_COUNT

STDMETHODIMP_(ULONG) ResultBag::Release() try {
    LONG c = InterlockedDecrement(&m_cRef);
    if (c == 0) delete this;
    return c;
} TALVORN_CATCH_ALL_COUNT

STDMETHODIMP ResultBag::GetTypeInfoCount(UINT* pctinfo) try {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP ResultBag::GetTypeInfo(UINT, LCID, ITypeInfo** ppTypeInfo) try {
    if (ppTypeInfo) *ppTypeInfo = nullptr;
    return DISP_E_BADINDEX;
} TALVORN_CATCH_ALL

STDMETHODIMP ResultBag::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) try {
    if (!names || !dispids) return E_POINTER;
    HRESULT hr = S_OK;
    for (UINT n = 0; n < count; ++n) {
        dispids[n] = DISPID_UNKNOWN;
        if (n > 0) { hr = DISP_E_UNKNOWNNAME; continue; }   // no named arguments
        // The search runs on to the end, so of two entries with the same name the later one is
        // found.
        for (size_t i = 0; i < m_values.size(); ++i)
            if (_wcsicmp(m_values[i].first.c_str(), names[n]) == 0) dispids[n] = static_cast<DISPID>(i + 1);
        if (dispids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
} TALVORN_CATCH_ALL

STDMETHODIMP ResultBag::Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO*, UINT*) try {
    if (dispid < 1 || static_cast<size_t>(dispid) > m_values.size()) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
    if (params && params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (!result) return S_OK;
    VariantInit(result);
    // The script gets its own copy and may clear it, while the bag keeps the value for the next
    // read.
    return VariantCopy(result, &m_values[dispid - 1].second);
} TALVORN_CATCH_ALL

}  // namespace talvorn_script
