// NewArray: the array argument a client dimensions for a call (result
// arrays of AddItems, Read, Write, ...): a VARIANT holding a new
// one-dimensional SAFEARRAY of `count` elements of `elementType`, lower
// bound 0, every element zero or empty.
// Ownership: the OwnedVariant owns the array; the elements the caller puts
// in it go with it.
// Threading: none.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "support/OwnedVariant.h"

namespace talvorn::test {

OwnedVariant NewArray(VARTYPE elementType, LONG count);

}  // namespace talvorn::test
