#include "support/ArrayArgs.h"

namespace talvorn::test {

OwnedVariant NewArray(VARTYPE elementType, LONG count) {
    OwnedVariant v;
    VARIANT* p = v.put();
    p->parray = SafeArrayCreateVector(elementType, 0, static_cast<ULONG>(count));
    p->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    return v;
}

}  // namespace talvorn::test
