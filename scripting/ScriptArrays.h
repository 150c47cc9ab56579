// Conversions between what a script engine can make and read, and the typed
// arrays the list methods of the TALVORN interfaces take and fill.
//
// In: a VBScript array (VT_ARRAY|VT_VARIANT, often by reference through
// VT_BYREF|VT_VARIANT), a JScript array (an object with "length" and indexed
// members), a typed array, or a scalar (a list of one). Every element is
// converted to the element type the method needs.
// Out: any array becomes a one-dimensional VT_ARRAY|VT_VARIANT, which both
// engines can index (they cannot index VT_ARRAY|VT_I4 or VT_ARRAY|VT_DATE).
// Ownership: the caller owns every SAFEARRAY and VARIANT returned.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn_script {

// Elements of a script value as a new one-dimensional array of vt (lower
// bound 0) and their number. VT_EMPTY/VT_ERROR (an omitted argument) gives
// S_FALSE with *out null and *count 0.
HRESULT ScriptToTypedArray(const VARIANT* in, VARTYPE vt, SAFEARRAY** out, LONG* count);

// A new VT_ARRAY|VT_VARIANT copy of any array (all dimensions, in storage
// order), written to *out. A null array gives an empty one.
HRESULT TypedToScriptArray(SAFEARRAY* in, VARIANT* out);

// A new one-dimensional array of count elements of vt, zero-initialised.
SAFEARRAY* NewTypedArray(VARTYPE vt, LONG count);

// A JScript array given as one value (an item value to write) reaches us
// as an object; no server takes that. This replaces *value, when it is such
// an array (an object with "length"), by a one-dimensional typed array of
// its elements: of elementType when that is a fixed type (the item's
// requested array type), else of the one type all elements share, VT_R8
// for numbers of both kinds JScript makes (VT_I4 and VT_R8), VT_VARIANT
// for anything else. S_FALSE when *value is not such an array (it stays as
// it is); a failure when an element does not convert (*value unchanged).
HRESULT ScriptArrayValueToTyped(VARIANT* value, VARTYPE elementType);

}  // namespace talvorn_script
