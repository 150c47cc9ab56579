#include "frame/ArgumentValue.h"

#include <oleauto.h>

#include <cstring>

namespace talvorn {

namespace {

// Bytes a VT_BYREF|T points at, for the scalar and pointer types a value
// field holds; 0 for the others.
size_t ReferencedSize(VARTYPE base) {
    switch (base) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN: return sizeof(void*);
        default: return 0;
    }
}

}  // namespace

const VARIANT* ReferencedVariant(const VARIANT* arg) {
    if (!arg) return nullptr;
    if (arg->vt == (VT_BYREF | VT_VARIANT)) return arg->pvarVal;
    return arg;
}

bool ArgumentValue(const VARIANT& arg, VARIANT* value) {
    VariantInit(value);
    const VARIANT* v = ReferencedVariant(&arg);
    if (!v) return false;
    if (!(v->vt & VT_BYREF)) {
        *value = *v;
        return true;
    }
    if (!v->byref) return false;
    const VARTYPE base = v->vt & ~VT_BYREF;
    if (base & VT_ARRAY) {
        value->vt = base;
        value->parray = *v->pparray;
        return true;
    }
    if (base == VT_DECIMAL) {
        // A DECIMAL fills the whole VARIANT but its type field.
        value->decVal = *v->pdecVal;
        value->vt = VT_DECIMAL;
        return true;
    }
    const size_t size = ReferencedSize(base);
    if (!size) return false;
    std::memcpy(&value->llVal, v->byref, size);
    value->vt = base;
    return true;
}

}  // namespace talvorn
