// Whether a VARIANT owns nothing beyond its own 16 bytes: numbers, VT_BOOL,
// VT_DATE, VT_CY, VT_ERROR, VT_DECIMAL, empty and null, never by reference
// or as an array. Such a value is copied by copying the struct and needs no
// VariantClear; the delivery of a data stream moves thousands of them at a
// time, and the calls into the automation runtime for each would cost more
// than the rest of its work.
// Threading: pure.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

inline bool OwnsNoMemory(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_ERROR:
    case VT_DECIMAL:
        return true;
    default:
        return false;
    }
}

// VariantCopy of *from into *to (empty or plain on entry), without the
// runtime for a value that owns no memory.
inline HRESULT CopyVariantValue(VARIANT* to, const VARIANT* from) {
    if (OwnsNoMemory(from->vt) && OwnsNoMemory(to->vt)) {
        *to = *from;
        return S_OK;
    }
    // VariantCopy reads its source only, whatever its declaration says.
    return VariantCopy(to, const_cast<VARIANT*>(from));
}

}  // namespace talvorn
