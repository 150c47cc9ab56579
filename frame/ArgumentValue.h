// The value behind a VARIANT argument that a caller may pass by reference.
//
// Script hosts pass a variable as VT_BYREF|VT_VARIANT pointing at it, and
// typed clients pass a typed variable as VT_BYREF|T; both mean the value the
// variable holds. Every member that reads the value of a VARIANT argument
// reads it through these two functions, so that a variable and a literal of
// the same value behave alike.
//
// Ownership: nothing is copied or owned. The results borrow the argument's
// strings, arrays and interfaces, are never cleared, and are used only while
// the argument lives. Threading: none of their own; the caller's thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

// The VARIANT the argument stands for: the one a VT_BYREF|VT_VARIANT points
// at (one level, as callers pass it), otherwise the argument itself. Null
// when that reference is null.
const VARIANT* ReferencedVariant(const VARIANT* arg);

// The argument as a by-value VARIANT: the referenced VARIANT looked through
// as above, then a VT_BYREF|T read through its pointer into a VARIANT of
// type T whose value field holds just that value (the rest zero). False,
// with *value VT_EMPTY, for a null reference, for a reference to a type
// whose size is not known, and for a reference that still points at a
// reference.
bool ArgumentValue(const VARIANT& arg, VARIANT* value);

}  // namespace talvorn
