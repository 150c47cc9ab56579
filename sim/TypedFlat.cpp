/*
 * Turns the tokens of a typed-branch line into a TypedBranch and computes what an item of such a
 * branch holds at a given count. TypedFlatValue clears the target and leaves single values to
 * Scalar, which it also calls for the elements of an array. Nothing is kept between calls.
 */
#include "TypedFlat.h"

#include "Values.h"

namespace talvorn::sim {
namespace {

// 2000-01-01 00:00 as an automation DATE.
constexpr double kDateBase = 36526.0;

// Overwrites *out without freeing it, so it must hold nothing that needs clearing. Numbers go
// through a wide source value and ConvertValue; the other types are set directly.
void Scalar(VARTYPE vt, uint32_t item, uint32_t k, VARIANT* out) {
    switch (vt) {
    case VT_BOOL:
        out->vt = VT_BOOL;
        out->boolVal = (k & 1) ? VARIANT_TRUE : VARIANT_FALSE;
        return;
    case VT_DATE:
        out->vt = VT_DATE;
        out->date = kDateBase + k / 86400.0;
        return;
    case VT_BSTR: {
        std::wstring s = L"#" + std::to_wstring(k);
        // Item 30 gets length 8 + 5 = 13, so count 123 gives "#123" and nine dots. Text that is
        // already longer is not cut.
        const size_t length = 8 + item % 25;
        if (s.size() < length) s.append(length - s.size(), L'.');
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        if (!out->bstrVal) out->vt = VT_EMPTY;
        return;
    }
    default: break;
    }
    VARIANT src;
    VariantInit(&src);
    if (vt == VT_R4 || vt == VT_R8) {
        src.vt = VT_R8;
        src.dblVal = k + 0.25;
    } else {
        // Integers wrap into their type rather than overflow.
        src.vt = VT_I8;
        src.llVal = static_cast<LONGLONG>(k);
        // The casts keep the low bits, so the value fits before it is converted: k = 200 becomes
        // -56 as VT_I1, and k = 300 becomes 44 as VT_UI1.
        switch (vt) {
        case VT_I1: src.llVal = static_cast<int8_t>(k); break;
        case VT_UI1: src.llVal = static_cast<uint8_t>(k); break;
        case VT_I2: src.llVal = static_cast<int16_t>(k); break;
        case VT_UI2: src.llVal = static_cast<uint16_t>(k); break;
        case VT_I4: src.llVal = static_cast<int32_t>(k); break;
        default: break;
        }
    }
    if (FAILED(ConvertValue(src, vt, out))) {
        VariantClear(out);
        out->vt = vt;  // zero of the type
    }
}

}  // namespace

bool ParseTypedBranch(const std::vector<std::wstring>& tok, TypedBranch* out, std::wstring* why) {
    if (tok.size() != 4) {
        *why = L"expected: typed-branch <Name> <size> <type>[,<type>...]";
        return false;
    }
    TypedBranch b;
    b.name = tok[1];
    // The dot separates the branch from the item in "<Name>.Item00000", so the name itself may not
    // contain one.
    if (!IsValidItemIdSyntax(b.name) || b.name.find(L'.') != std::wstring::npos) {
        *why = L"invalid branch name \"" + b.name + L"\"";
        return false;
    }
    wchar_t* end = nullptr;
    const unsigned long size = std::wcstoul(tok[2].c_str(), &end, 10);
    // wcstoul accepts a minus sign and stops at the first non-digit, hence the tests for '-' and
    // *end. A number too big for it returns ULONG_MAX and fails the upper limit.
    if (tok[2].empty() || !end || *end || tok[2][0] == L'-' || size < 1 || size > 1000000) {
        *why = L"bad size \"" + tok[2] + L"\"";
        return false;
    }
    b.size = size;
    size_t start = 0;
    // The order of the list is kept, since it decides which item gets which type. An empty entry,
    // as after a trailing comma, goes to ParseTypeName like any other name.
    for (;;) {
        const size_t comma = tok[3].find(L',', start);
        const std::wstring name = tok[3].substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        VARTYPE vt = VT_EMPTY;
        if (!ParseTypeName(name, &vt)) {
            *why = L"unknown type \"" + name + L"\"";
            return false;
        }
        b.types.push_back(vt);
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    *out = std::move(b);
    return true;
}

void TypedFlatValue(VARTYPE vt, uint32_t item, uint32_t k, VARIANT* out) {
    VariantClear(out);
    if (!(vt & VT_ARRAY)) {
        Scalar(vt, item, k, out);
        return;
    }
    const VARTYPE elem = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    SAFEARRAY* psa = SafeArrayCreateVector(elem, 0, 4);
    // *out was cleared above, so it stays VT_EMPTY when the array cannot be made.
    if (!psa) return;
    for (LONG i = 0; i < 4; ++i) {
        VARIANT e;
        VariantInit(&e);
        // The sum is unsigned and wraps: after k = 4294967295 the next element counts from 0.
        Scalar(elem, item, k + static_cast<uint32_t>(i), &e);
        SafeArrayPutElement(psa, &i, &e.bVal);
        VariantClear(&e);
    }
    out->vt = vt;
    out->parray = psa;
}

}  // namespace talvorn::sim
