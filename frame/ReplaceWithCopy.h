// ReplaceWithCopy: makes a VARIANT that owns its value a copy of another,
// writing into the storage it already owns where that storage fits the new
// value. A cache refreshed with values of the same form each time (a
// string of the same length, an array of the same shape) then allocates
// nothing: under Wine an allocation and the free of the block it replaces
// cost more than the rest of handling a value.
// Ownership: *dst keeps owning its value; *src is only read.
// Threading: pure.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

// *dst (a value it owns, or empty) becomes a copy of *src. The storage of
// *dst is written over in place when both hold a non-null BSTR of the same
// byte length, or both an array of the same type of plain elements (numbers
// and the like) with the same bounds, element size and features, not
// locked; otherwise a copy is made by VariantCopy and only then is the old
// value cleared. On failure (VariantCopy's result) *dst is unchanged.
HRESULT ReplaceWithCopy(VARIANT* dst, const VARIANT* src);

}  // namespace talvorn
