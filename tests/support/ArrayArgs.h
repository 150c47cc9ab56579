// Arguments as an automation client builds them for a call: the arrays it
// dimensions itself (result arrays of AddItems, Read, Write, ...; value
// lists) and the VT_ERROR a script passes for an optional argument it
// leaves out.
// Ownership: each OwnedVariant owns its array and what was copied into it.
// Threading: none.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <vector>

#include "support/OwnedVariant.h"

namespace talvorn::test {

// A new one-dimensional SAFEARRAY of `count` elements of `elementType`,
// lower bound 0, every element zero or empty.
OwnedVariant NewArray(VARTYPE elementType, LONG count);
// VT_ARRAY|VT_VARIANT holding copies of `values`.
OwnedVariant VariantArray(const std::vector<OwnedVariant>& values);
// An omitted optional argument: VT_ERROR DISP_E_PARAMNOTFOUND, as
// DispInvoke passes it.
OwnedVariant Omitted();

}  // namespace talvorn::test
