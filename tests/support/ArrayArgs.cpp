/*
 * Builds VARIANT arguments inside OwnedVariant holders; VariantArray fills an array that NewArray
 * made.
 */
#include "support/ArrayArgs.h"

namespace talvorn::test {

OwnedVariant NewArray(VARTYPE elementType, LONG count) {
    OwnedVariant v;
    VARIANT* p = v.put();
    p->parray = SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(count));
    p->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    return v;
}

OwnedVariant VariantArray(const std::vector<OwnedVariant>& values) {
    OwnedVariant v = NewArray(VT_VARIANT, static_cast<LONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(v.get()->parray, &i, const_cast<VARIANT*>(&values[static_cast<size_t>(i)].get()));
    // SafeArrayPutElement copied each element, so `values` keeps its own contents and may be
    // destroyed independently.
    return v;
}

OwnedVariant Omitted() {
    OwnedVariant v;
    v.get()->vt = VT_ERROR;
    v.get()->scode = DISP_E_PARAMNOTFOUND;
    return v;
}

}  // namespace talvorn::test
