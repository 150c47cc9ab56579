#include "frame/ArrayArgument.h"

#include <oleauto.h>

#include "frame/ArrayRefusal.h"

namespace talvorn {

namespace {

SAFEARRAY* HeldArray(const VARIANT* arg) {
    if (arg->vt & VT_BYREF) return arg->pparray ? *arg->pparray : nullptr;
    return arg->parray;
}

// Bytes of element storage the array has, capped so it cannot overflow.
ULONGLONG StorageBytes(const SAFEARRAY* psa) {
    ULONGLONG elements = psa->cDims ? 1 : 0;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        elements *= psa->rgsabound[d].cElements;
        if (elements > 0xFFFFFFFFull) elements = 0xFFFFFFFFull;
    }
    return elements * psa->cbElements;
}

}  // namespace

ULONG ArrayElementWidth(VARTYPE elementType) {
    switch (elementType) {
        case VT_I2: case VT_BOOL: return 2;
        case VT_I4: case VT_BSTR: case VT_DISPATCH: return 4;
        case VT_DATE: return 8;
        case VT_VARIANT: return sizeof(VARIANT);
        default: return 0;
    }
}

HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, void** data) {
    if (!data) return E_INVALIDARG;
    *data = nullptr;
    if (!arg) return E_INVALIDARG;
    const VARTYPE vt = arg->vt;
    if (vt == VT_EMPTY || vt == VT_ERROR) return omittable ? S_OK : E_INVALIDARG;
    if (vt != (VT_ARRAY | elementType) && vt != (VT_ARRAY | VT_BYREF | elementType))
        return E_INVALIDARG;
    if ((vt & VT_BYREF) && !arg->pparray) return E_INVALIDARG;
    SAFEARRAY* psa = HeldArray(arg);
    if (!psa) return E_INVALIDARG;
    void* p = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &p))) return E_INVALIDARG;
    *data = p;
    return S_OK;
}

HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, LONG count,
                            void** data) {
    HRESULT hr = AccessArrayArgument(arg, elementType, omittable, data);
    if (FAILED(hr) || !*data) return hr;
    const ULONGLONG need = count < 0 ? ~0ull : static_cast<ULONGLONG>(count) * ArrayElementWidth(elementType);
    if (count < 0 || need > StorageBytes(HeldArray(arg))) {
        UnaccessArrayArgument(arg, *data);
        *data = nullptr;
        return E_INVALIDARG;
    }
    return S_OK;
}

void UnaccessArrayArgument(const VARIANT* arg, void* data) {
    if (!data || !arg) return;
    SAFEARRAY* psa = HeldArray(arg);
    if (psa) SafeArrayUnaccessData(psa);
}

ArrayArgumentSet::~ArrayArgumentSet() {
    for (int i = m_count - 1; i >= 0; --i) UnaccessArrayArgument(m_entries[i].arg, m_entries[i].data);
}

HRESULT ArrayArgumentSet::AccessOne(const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count,
                                    void** data) {
    *data = nullptr;
    if (m_count >= kMax) return E_INVALIDARG;
    HRESULT hr = AccessArrayArgument(arg, elementType, omittable ? TRUE : FALSE, count, data);
    if (FAILED(hr)) return ReportArrayRefusal(hr, arg, elementType, omittable, count, *m_piid);
    if (*data) m_entries[m_count++] = Entry{arg, *data};
    return hr;
}

}  // namespace talvorn
