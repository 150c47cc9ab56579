/*
 * Examines a refused argument a second time and turns the first broken rule it finds into one
 * sentence, passed to ReportError with the caller's HRESULT. The tests run from the outside in:
 * presence, type tag, array pointer, sign of Count, element width, storage. Their order matters,
 * because later ones dereference what earlier ones have checked.
 */
#include "frame/ArrayRefusal.h"

#include <cwchar>

#include "frame/ArrayArgument.h"
#include "frame/ErrorInfo.h"

namespace talvorn {

namespace {

const wchar_t* TypeName(VARTYPE vt) {
    switch (vt) {
        case VT_I2: return L"16-bit integers";
        case VT_I4: return L"32-bit integers";
        case VT_BOOL: return L"booleans";
        case VT_BSTR: return L"strings";
        case VT_DISPATCH: return L"objects";
        case VT_DATE: return L"dates";
        case VT_VARIANT: return L"variants";
        default: return L"the expected type";
    }
}

// Needs a non-null v already known to carry VT_ARRAY. By reference there are two pointers to
// follow, and a null at either level gives null.
const SAFEARRAY* Held(const VARIANT* v) {
    if (v->vt & VT_BYREF) return v->pparray ? *v->pparray : nullptr;
    return v->parray;
}

// Clamping to 32 bits after each factor keeps the next 32-bit multiplication within 64 bits.
// Bounds of 3 and 4 give 12; no dimensions, or a zero bound, give 0.
ULONGLONG Elements(const SAFEARRAY* psa) {
    ULONGLONG n = psa->cDims ? 1 : 0;
    for (USHORT d = 0; d < psa->cDims; ++d) {
        n *= psa->rgsabound[d].cElements;
        if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
    }
    return n;
}

}  // namespace

HRESULT ReportArrayRefusal(HRESULT hr, const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count,
                           REFIID iid) {
    wchar_t text[160];
    const VARIANT* v = arg;
    // A script variable arrives by reference; the rule is about what it holds.
    if (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
    if (!v || ((v->vt == VT_EMPTY || v->vt == VT_ERROR) && !omittable)) {
        swprintf(text, 160, L"a required array argument (an array of %ls) is missing", TypeName(elementType));
    } else if ((v->vt & ~VT_BYREF) != (VT_ARRAY | elementType)) {
        swprintf(text, 160, L"an array argument must be an array of %ls", TypeName(elementType));
    } else if (!Held(v)) {
        swprintf(text, 160, L"an array argument holds no array");
    } else if (count < 0) {
        swprintf(text, 160, L"Count is negative");
    } else {
        const SAFEARRAY* psa = Held(v);
        const ULONG width = ArrayElementWidth(elementType);
        // An array without a data block holds nothing, whatever its bounds say.
        const ULONGLONG storage = psa->pvData ? Elements(psa) * psa->cbElements : 0;
        // Width goes first because the storage test counts in bytes of it: ten 4-byte elements
        // store 40 bytes, so Count 11 needs 44 and is too large.
        if (psa->cbElements != width)
            swprintf(text, 160, L"an array argument does not hold the %ls its type claims", TypeName(elementType));
        else if (static_cast<ULONGLONG>(count) * width > storage)
            swprintf(text, 160, L"Count is larger than the array");
        else
            swprintf(text, 160, L"an array argument does not hold the %ls its type claims, or cannot be locked",
                     TypeName(elementType));
    }
    return ReportError(hr, text, iid);
}

}  // namespace talvorn
