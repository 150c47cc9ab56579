#include "frame/ArrayArgument.h"

#include <oleauto.h>

#include "frame/ArgumentValue.h"
#include "frame/ArrayRefusal.h"

namespace talvorn {

namespace {

// The array an argument holds, directly or by reference, looked through a
// script variable passed by reference; null when there is none.
SAFEARRAY* HeldArray(const VARIANT* arg) {
    arg = ReferencedVariant(arg);
    if (!arg) return nullptr;
    if (arg->vt & VT_BYREF) return arg->pparray ? *arg->pparray : nullptr;
    return arg->parray;
}

// Bytes of element storage the array has, capped so it cannot overflow; an
// array without a data block has none, whatever its bounds claim.
ULONGLONG StorageBytes(const SAFEARRAY* psa) {
    if (!psa->pvData) return 0;
    ULONGLONG elements = psa->cDims ? 1 : 0;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        elements *= psa->rgsabound[d].cElements;
        if (elements > 0xFFFFFFFFull) elements = 0xFFFFFFFFull;
    }
    return elements * psa->cbElements;
}

const USHORT kResourceFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD;

// The resource flag an array of these elements carries, 0 for plain ones.
USHORT ResourceFeature(VARTYPE elementType) {
    switch (elementType) {
        case VT_BSTR: return FADF_BSTR;
        case VT_VARIANT: return FADF_VARIANT;
        case VT_DISPATCH: return FADF_DISPATCH;
        default: return 0;
    }
}

// Whether the array itself holds elements of the type the member reads and
// writes. The VARIANT's tag is only the caller's claim: an array of 4-byte
// integers under a VT_ARRAY|VT_BSTR tag would have its integers taken for
// string pointers, and a write of BSTRs or VARIANTs into an array of plain
// elements would leave its owner an array it cannot destroy. So the element
// size must match; the element type, where the array records one, must be
// the expected one; and the flags that tell SafeArrayDestroy what to free
// must be those of the expected type. An array that records no type and
// carries no such flag is taken as plain elements of its element size,
// which is enough for integers, dates and booleans, but never for strings,
// VARIANTs or interfaces.
//
// Item objects are the one exception: Wine's marshalling rebuilds a caller's
// VT_DISPATCH array in another apartment with neither a recorded type nor a
// flag. Such an array is taken as plain pointer-sized storage that the call
// only writes: what it held is never released (ArrayArgumentHoldsInterfaces
// says so), since its elements are not known to be interfaces.
bool HoldsElementsOf(SAFEARRAY* psa, VARTYPE elementType) {
    if (psa->cbElements != ArrayElementWidth(elementType)) return false;
    const USHORT resources = psa->fFeatures & kResourceFeatures;
    const USHORT expected = ResourceFeature(elementType);
    if (resources != 0 && resources != expected) return false;
    VARTYPE own = VT_EMPTY;
    if (SUCCEEDED(SafeArrayGetVartype(psa, &own))) return own == elementType;
    return resources == expected || (elementType == VT_DISPATCH && resources == 0);
}

// The access itself; `count`, when given, is checked against the storage
// before anything is locked.
//
// An array is left locked exactly when a data pointer is handed out, since
// UnaccessArrayArgument can release only those: an array with no data
// block (there is then nothing to reach, and a checked Count is 0) is
// unlocked again at once. Otherwise such an array would stay locked for
// good and its owner could never destroy it.
//
// A script passes a variable as VT_BYREF|VT_VARIANT; the VARIANT it points
// at is the argument, in any of its forms.
HRESULT Access(const VARIANT* arg, VARTYPE elementType, BOOL omittable, const LONG* count, void** data,
               SAFEARRAY** locked) {
    if (!data) return E_INVALIDARG;
    *data = nullptr;
    if (locked) *locked = nullptr;
    arg = ReferencedVariant(arg);
    if (!arg) return E_INVALIDARG;
    const VARTYPE vt = arg->vt;
    if (vt == VT_EMPTY || vt == VT_ERROR) return omittable ? S_OK : E_INVALIDARG;
    if (vt != (VT_ARRAY | elementType) && vt != (VT_ARRAY | VT_BYREF | elementType))
        return E_INVALIDARG;
    if ((vt & VT_BYREF) && !arg->pparray) return E_INVALIDARG;
    SAFEARRAY* psa = HeldArray(arg);
    if (!psa) return E_INVALIDARG;
    if (!HoldsElementsOf(psa, elementType)) return E_INVALIDARG;
    if (count) {
        if (*count < 0) return E_INVALIDARG;
        const ULONGLONG need = static_cast<ULONGLONG>(*count) * ArrayElementWidth(elementType);
        if (need > StorageBytes(psa)) return E_INVALIDARG;
    }
    void* p = nullptr;
    if (FAILED(SafeArrayAccessData(psa, &p))) return E_INVALIDARG;
    if (!p) {
        SafeArrayUnaccessData(psa);
        return S_OK;
    }
    *data = p;
    if (locked) *locked = psa;
    return S_OK;
}

}  // namespace

ULONG ArrayElementWidth(VARTYPE elementType) {
    switch (elementType) {
        case VT_I2: case VT_BOOL: return 2;
        case VT_I4: return 4;
        // Pointers: 8 bytes in an x64 process.
        case VT_BSTR: return sizeof(BSTR);
        case VT_DISPATCH: return sizeof(IDispatch*);
        case VT_DATE: return 8;
        case VT_VARIANT: return sizeof(VARIANT);
        default: return 0;
    }
}

HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, void** data) {
    return Access(arg, elementType, omittable, nullptr, data, nullptr);
}

HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, LONG count,
                            void** data) {
    return Access(arg, elementType, omittable, &count, data, nullptr);
}

bool ArrayArgumentHoldsInterfaces(const VARIANT* arg) {
    SAFEARRAY* psa = HeldArray(arg);
    if (!psa) return false;
    if (psa->fFeatures & (FADF_DISPATCH | FADF_UNKNOWN)) return true;
    VARTYPE own = VT_EMPTY;
    return SUCCEEDED(SafeArrayGetVartype(psa, &own)) && (own == VT_DISPATCH || own == VT_UNKNOWN);
}

void UnaccessArrayArgument(const VARIANT* arg, void* data) {
    if (!data || !arg) return;
    SAFEARRAY* psa = HeldArray(arg);
    if (psa) SafeArrayUnaccessData(psa);
}

// The set unlocks the arrays it locked, not whatever the arguments hold by
// then: a variable passed by reference may have been given another array
// while the call ran.
ArrayArgumentSet::~ArrayArgumentSet() {
    for (int i = m_count - 1; i >= 0; --i) SafeArrayUnaccessData(m_locked[i]);
}

HRESULT ArrayArgumentSet::AccessOne(const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count,
                                    void** data) {
    *data = nullptr;
    if (m_count >= kMax) return E_INVALIDARG;
    SAFEARRAY* locked = nullptr;
    HRESULT hr = talvorn::Access(arg, elementType, omittable ? TRUE : FALSE, &count, data, &locked);
    if (locked) m_locked[m_count++] = locked;
    if (FAILED(hr)) return ReportArrayRefusal(hr, arg, elementType, omittable, count, *m_piid);
    return hr;
}

}  // namespace talvorn
