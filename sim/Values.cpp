/*
 * Converts VARIANT values between data types, compares them, and maps type names to type codes and
 * back. One table, searched through FindType or directly by name, decides which types are scalars,
 * how large an element is and which names are accepted. ConvertValue is the entry to conversion:
 * it clears the output, hands arrays to ConvertArray and leaves single values to
 * VariantChangeTypeEx. ConvertArray calls back into ConvertValue for its elements unless the
 * target holds VARIANTs. No mutable state is shared between calls.
 */
#include "Values.h"

#include <cstring>

#include "Com.h"

namespace talvorn::sim {
namespace {

// Conversions between numbers and strings use one fixed locale, so a
// configuration file or a written string means the same on every machine.
constexpr LCID kValueLocale = 0x0409;

struct TypeEntry {
    VARTYPE vt;
    const wchar_t* name;
    // Bytes per value. 0 marks a type that holds a pointer, which keeps VT_BSTR out of requested
    // arrays and plain byte comparison.
    UINT size;
};

constexpr TypeEntry kTypes[] = {
    {VT_I1, L"I1", 1},   {VT_UI1, L"UI1", 1}, {VT_I2, L"I2", 2},     {VT_UI2, L"UI2", 2},
    {VT_I4, L"I4", 4},   {VT_UI4, L"UI4", 4}, {VT_INT, L"INT", 4},   {VT_UINT, L"UINT", 4},
    {VT_R4, L"R4", 4},   {VT_R8, L"R8", 8},   {VT_CY, L"CY", 8},     {VT_DATE, L"DATE", 8},
    {VT_BOOL, L"BOOL", 2}, {VT_I8, L"I8", 8}, {VT_UI8, L"UI8", 8},   {VT_BSTR, L"BSTR", 0},
};

const TypeEntry* FindType(VARTYPE vt) {
    for (const auto& t : kTypes)
        if (t.vt == vt) return &t;
    return nullptr;
}

// Reads element i of a one-dimensional array as a VARIANT of its own type.
HRESULT GetElement(SAFEARRAY* psa, VARTYPE elemVt, LONG index, VARIANT* out) {
    VariantInit(out);
    if (elemVt == VT_VARIANT) return SafeArrayGetElement(psa, &index, out);
    if (elemVt == VT_BSTR) {
        HRESULT hr = SafeArrayGetElement(psa, &index, &out->bstrVal);
        // The tag is set only after a successful read, so a failed one leaves VT_EMPTY and nothing
        // for a later clear to free.
        if (SUCCEEDED(hr)) out->vt = VT_BSTR;
        return hr;
    }
    if (!IsFixedScalarType(elemVt)) return DISP_E_TYPEMISMATCH;
    HRESULT hr = SafeArrayGetElement(psa, &index, &out->bVal);
    if (SUCCEEDED(hr)) out->vt = elemVt;
    return hr;
}

HRESULT ConvertArray(const VARIANT& in, VARTYPE target, VARIANT* out) {
    SAFEARRAY* src = (in.vt & VT_BYREF) ? (in.pparray ? *in.pparray : nullptr) : in.parray;
    if (!src || SafeArrayGetDim(src) != 1) return DISP_E_TYPEMISMATCH;
    const VARTYPE srcElem = static_cast<VARTYPE>(in.vt & VT_TYPEMASK);
    const VARTYPE dstElem = static_cast<VARTYPE>(target & VT_TYPEMASK);
    LONG lb = 0, ub = -1;
    if (FAILED(SafeArrayGetLBound(src, 1, &lb)) || FAILED(SafeArrayGetUBound(src, 1, &ub)))
        return DISP_E_TYPEMISMATCH;
    // Bounds are inclusive: 5 to 7 give 3 elements, read at 5, 6, 7 and written at 0, 1, 2. An
    // empty array, say 0 to -1, gives count 0 and an empty vector.
    const ULONG count = static_cast<ULONG>(ub - lb + 1);
    SAFEARRAY* dst = SafeArrayCreateVector(dstElem, 0, count);
    if (!dst) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (ULONG i = 0; i < count && SUCCEEDED(hr); ++i) {
        Variant element;
        hr = GetElement(src, srcElem, lb + static_cast<LONG>(i), element.put());
        if (FAILED(hr)) break;
        LONG at = static_cast<LONG>(i);
        if (dstElem == VT_VARIANT) {
            // Elements of a VARIANT array keep a fixed-size type of their own,
            // so the array stays free of pointers.
            if (!IsFixedScalarType(element.vt())) { hr = DISP_E_TYPEMISMATCH; break; }
            hr = SafeArrayPutElement(dst, &at, element.ptr());
        } else {
            Variant converted;
            hr = ConvertValue(element.get(), dstElem, converted.put());
            // SafeArrayPutElement wants the address of a fixed-size value; bVal shares its address
            // with the other union members, whatever their size.
            if (SUCCEEDED(hr)) hr = SafeArrayPutElement(dst, &at, &converted.ptr()->bVal);
        }
    }
    if (FAILED(hr)) {
        SafeArrayDestroy(dst);
        return hr;
    }
    // The output is filled in only once all elements are converted; it then owns the new array.
    // Until then it stays empty, as ConvertValue left it.
    out->vt = target;
    out->parray = dst;
    return S_OK;
}

}  // namespace

bool IsFixedScalarType(VARTYPE vt) {
    const TypeEntry* t = FindType(vt);
    return t && t->size != 0;
}

bool IsScalarType(VARTYPE vt) { return FindType(vt) != nullptr; }

bool IsNumericType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY:
        return true;
    default:
        return false;
    }
}

UINT ElementSize(VARTYPE vt) {
    const TypeEntry* t = FindType(vt);
    return t ? t->size : 0;
}

// Only the array flag of the canonical type matters here. For an item of VT_ARRAY | VT_R8,
// VT_ARRAY | VT_I4 is accepted and plain VT_I4 refused.
bool IsValidRequestedType(VARTYPE canonical, VARTYPE requested) {
    if (requested == VT_EMPTY) return true;
    const bool canonicalArray = (canonical & VT_ARRAY) != 0;
    const bool requestedArray = (requested & VT_ARRAY) != 0;
    if (canonicalArray != requestedArray) return false;
    if (!requestedArray) return IsScalarType(requested);
    if (requested & ~(VT_ARRAY | VT_TYPEMASK)) return false;  // no VT_BYREF, VT_VECTOR
    const VARTYPE elem = static_cast<VARTYPE>(requested & VT_TYPEMASK);
    return elem == VT_VARIANT || IsFixedScalarType(elem);
}

HRESULT ConvertValue(const VARIANT& in, VARTYPE target, VARIANT* out) {
    // Clearing comes before the input is read, so `in` and `out` must be different VARIANTs.
    VariantClear(out);
    const VARTYPE inVt = static_cast<VARTYPE>(in.vt & ~VT_BYREF);
    if (target & VT_ARRAY) {
        if (!(inVt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
        return ConvertArray(in, target, out);
    }
    if ((inVt & VT_ARRAY) || !IsScalarType(target)) return DISP_E_TYPEMISMATCH;
    // Values a client may send but that are no data: empty, null, objects.
    if (inVt == VT_EMPTY || inVt == VT_NULL || inVt == VT_DISPATCH || inVt == VT_UNKNOWN ||
        inVt == VT_ERROR)
        return DISP_E_TYPEMISMATCH;
    if (inVt == VT_VARIANT) {
        // By-reference VARIANT: convert what it refers to.
        if (!(in.vt & VT_BYREF) || !in.pvarVal) return DISP_E_TYPEMISMATCH;
        return ConvertValue(*in.pvarVal, target, out);
    }
    // With VARIANT_ALPHABOOL a boolean turns into the word True or False instead of -1 or 0. A
    // value out of range fails here, such as 70000 for VT_I2.
    return VariantChangeTypeEx(out, const_cast<VARIANT*>(&in), kValueLocale, VARIANT_ALPHABOOL,
                               target);
}

// Comparison is by bits, not by numeric value: 0.0 and -0.0 differ, and VT_I4 never equals VT_INT
// even for the same number.
bool ValuesEqual(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (a.vt == VT_EMPTY || a.vt == VT_NULL) return true;
    if (a.vt == VT_BSTR) {
        // The byte length of a null BSTR is 0, so null and empty strings are equal. Comparing by
        // length also covers characters after an embedded null.
        const UINT la = SysStringByteLen(a.bstrVal), lb = SysStringByteLen(b.bstrVal);
        return la == lb && (la == 0 || std::memcmp(a.bstrVal, b.bstrVal, la) == 0);
    }
    if (a.vt & VT_ARRAY) {
        if (!a.parray || !b.parray) return a.parray == b.parray;
        LONG la = 0, ua = -1, lb = 0, ub = -1;
        SafeArrayGetLBound(a.parray, 1, &la);
        SafeArrayGetUBound(a.parray, 1, &ua);
        SafeArrayGetLBound(b.parray, 1, &lb);
        SafeArrayGetUBound(b.parray, 1, &ub);
        // Only the number of elements has to match: an array with bounds 0 to 2 can equal one with
        // bounds 5 to 7.
        if (ua - la != ub - lb) return false;
        const VARTYPE elem = static_cast<VARTYPE>(a.vt & VT_TYPEMASK);
        const LONG n = ua - la + 1;
        if (elem == VT_VARIANT) {
            // VARIANT elements are compared one by one, because their raw bytes may include
            // padding or pointers. A difference in element type alone makes the arrays unequal.
            for (LONG i = 0; i < n; ++i) {
                Variant ea, eb;
                LONG ia = la + i, ib = lb + i;
                if (FAILED(SafeArrayGetElement(a.parray, &ia, ea.put())) ||
                    FAILED(SafeArrayGetElement(b.parray, &ib, eb.put())) ||
                    !ValuesEqual(ea.get(), eb.get()))
                    return false;
            }
            return true;
        }
        const UINT size = ElementSize(elem);
        return size != 0 && a.parray->cbElements == b.parray->cbElements &&
               std::memcmp(a.parray->pvData, b.parray->pvData, size * static_cast<size_t>(n)) == 0;
    }
    const UINT size = ElementSize(a.vt);
    // A type outside the table has no known size and counts as different.
    if (size == 0) return false;
    return std::memcmp(&a.bVal, &b.bVal, size) == 0;
}

bool AsDouble(const VARIANT& v, double* out) {
    // Dates, booleans and strings are refused here, although VariantChangeTypeEx could convert
    // them. On false, *out is left untouched.
    if (!IsNumericType(v.vt)) return false;
    Variant d;
    if (FAILED(VariantChangeTypeEx(d.put(), const_cast<VARIANT*>(&v), kValueLocale, 0, VT_R8)))
        return false;
    *out = d.get().dblVal;
    return true;
}

bool ParseTypeName(const std::wstring& name, VARTYPE* vt) {
    std::wstring base = name;
    bool array = false;
    // The suffix is cut only when something precedes it: "r8[]" becomes "r8" and yields VT_ARRAY |
    // VT_R8, while "[]" alone matches no name.
    if (base.size() > 2 && base.compare(base.size() - 2, 2, L"[]") == 0) {
        array = true;
        base.resize(base.size() - 2);
    }
    for (const auto& t : kTypes) {
        if (_wcsicmp(t.name, base.c_str()) == 0) {
            if (array && t.size == 0) return false;  // no arrays of strings
            *vt = static_cast<VARTYPE>(array ? (VT_ARRAY | t.vt) : t.vt);
            return true;
        }
    }
    return false;
}

std::wstring TypeName(VARTYPE vt) {
    // The mask drops the flags, and only VT_ARRAY is put back, as the suffix. Unknown types become
    // "?", which ParseTypeName does not accept.
    const TypeEntry* t = FindType(static_cast<VARTYPE>(vt & VT_TYPEMASK));
    std::wstring name = t ? t->name : (vt & VT_TYPEMASK) == VT_VARIANT ? L"VARIANT" : L"?";
    if (vt & VT_ARRAY) name += L"[]";
    return name;
}

}  // namespace talvorn::sim
