// Value rules of the simulation server: which data types it serves, which
// requested types it can convert to, the conversions themselves (arrays
// element by element, because VariantChangeType converts no arrays), value
// comparison for change detection, and the data-type names of the
// configuration file.
// Threading: pure functions, any thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>

namespace talvorn::sim {

// Fixed-size scalar types (no pointers inside), usable as array elements.
bool IsFixedScalarType(VARTYPE vt);
// Scalar types an item may have: the fixed ones and VT_BSTR.
bool IsScalarType(VARTYPE vt);
bool IsNumericType(VARTYPE vt);  // integers, reals, VT_CY
// Bytes of one element of a fixed scalar type (0 for others).
UINT ElementSize(VARTYPE vt);

// Whether a client may request `requested` for an item of type `canonical`:
// VT_EMPTY means the canonical type; scalars convert among scalars, arrays
// among arrays of fixed-size elements or of VARIANT (whose elements then
// keep the canonical element type).
bool IsValidRequestedType(VARTYPE canonical, VARTYPE requested);

// Converts `in` to `target` into *out (initialised by the caller; cleared
// first). Arrays come out one-dimensional with lower bound 0. Returns S_OK,
// DISP_E_TYPEMISMATCH when the value cannot be converted, DISP_E_OVERFLOW
// when it does not fit, or another failure.
HRESULT ConvertValue(const VARIANT& in, VARTYPE target, VARIANT* out);

// Exact equality of two values as served (same type, same bytes).
bool ValuesEqual(const VARIANT& a, const VARIANT& b);

// Numeric value of a numeric scalar; false for anything else.
bool AsDouble(const VARIANT& v, double* out);

// Type names of the configuration file: I1 UI1 I2 UI2 I4 UI4 R4 R8 CY DATE
// BSTR BOOL, arrays with a "[]" suffix.
bool ParseTypeName(const std::wstring& name, VARTYPE* vt);
std::wstring TypeName(VARTYPE vt);

}  // namespace talvorn::sim
