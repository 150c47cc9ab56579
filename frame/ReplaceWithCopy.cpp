#include "frame/ReplaceWithCopy.h"

#include <oleauto.h>

#include <cstring>

#include "frame/PlainVariant.h"

namespace talvorn {

namespace {

// Array features that say the elements own something (or carry a type
// the element type alone does not tell).
const USHORT kOwningFeatures = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT | FADF_RECORD | FADF_HAVEIID;

bool WriteStringOver(BSTR to, BSTR from) {
    if (!to || !from) return false;
    const UINT bytes = SysStringByteLen(from);
    if (SysStringByteLen(to) != bytes) return false;
    // The terminator after the bytes is the target's own, already there.
    std::memmove(to, from, bytes);
    return true;
}

// The bytes of the elements, when the two arrays are alike in everything
// but their content; false otherwise.
bool SameShape(const SAFEARRAY* to, const SAFEARRAY* from, size_t* bytes) {
    if (to->cDims != from->cDims || to->cbElements != from->cbElements || to->fFeatures != from->fFeatures ||
        (from->fFeatures & kOwningFeatures) || to->cLocks != 0)
        return false;
    size_t n = from->cbElements;
    for (USHORT d = 0; d < from->cDims; ++d) {
        const SAFEARRAYBOUND& a = to->rgsabound[d];
        const SAFEARRAYBOUND& b = from->rgsabound[d];
        if (a.cElements != b.cElements || a.lLbound != b.lLbound) return false;
        if (b.cElements && n > static_cast<size_t>(-1) / b.cElements) return false;
        n *= b.cElements;
    }
    if (n && (!to->pvData || !from->pvData)) return false;
    *bytes = n;
    return true;
}

bool WriteArrayOver(SAFEARRAY* to, SAFEARRAY* from) {
    if (!to || !from) return false;
    size_t bytes = 0;
    if (!SameShape(to, from, &bytes)) return false;
    // An array may record its element type beside the features; it must
    // match too, or a copy would carry another type than the source.
    VARTYPE vtTo = VT_EMPTY, vtFrom = VT_EMPTY;
    const HRESULT hrTo = SafeArrayGetVartype(to, &vtTo);
    const HRESULT hrFrom = SafeArrayGetVartype(from, &vtFrom);
    if (hrTo != hrFrom || vtTo != vtFrom) return false;
    if (bytes) std::memmove(to->pvData, from->pvData, bytes);
    return true;
}

bool WriteOver(VARIANT* dst, const VARIANT* src) {
    if (dst->vt != src->vt) return false;
    if (src->vt == VT_BSTR) return WriteStringOver(dst->bstrVal, src->bstrVal);
    const VARTYPE element = src->vt & VT_TYPEMASK;
    if ((src->vt & ~VT_TYPEMASK) != VT_ARRAY || !OwnsNoMemory(element) || element == VT_EMPTY ||
        element == VT_NULL)
        return false;
    return WriteArrayOver(dst->parray, src->parray);
}

}  // namespace

HRESULT ReplaceWithCopy(VARIANT* dst, const VARIANT* src) {
    if (OwnsNoMemory(src->vt) && OwnsNoMemory(dst->vt)) {
        *dst = *src;
        return S_OK;
    }
    if (WriteOver(dst, src)) return S_OK;
    VARIANT copy;
    VariantInit(&copy);
    // VariantCopy reads its source only, whatever its declaration says.
    const HRESULT hr = VariantCopy(&copy, const_cast<VARIANT*>(src));
    if (FAILED(hr)) {
        // A failed copy may leave the type tag with a null string behind.
        VariantClear(&copy);
        return hr;
    }
    VariantClear(dst);
    *dst = copy;
    return S_OK;
}

}  // namespace talvorn
