/*
 * Turns a value kind and an item index into a VARTYPE and an item ID, and gets a running count
 * back out of a value of those types. The count is read in two ways, from a VARIANT and from a
 * serialized record in a byte buffer, and both share Digits and FromDate so that equal values give
 * equal counts. FormatCount writes the text form that Digits reads back. Apart from the clock
 * function lookup, nothing here keeps state between calls.
 */
#include "bench/Values.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace bench {

namespace {

// 2000-01-01 00:00 as an automation DATE.
const double kDateBase = 36526.0;

// Reads the digits after '#' and stops at the first other character, so "#42....." gives 42; text
// without a leading '#' gives 0.
LONG Digits(const wchar_t* s, size_t n) {
    if (n < 2 || s[0] != L'#') return 0;
    LONG k = 0;
    for (size_t i = 1; i < n && s[i] >= L'0' && s[i] <= L'9'; ++i) k = k * 10 + (s[i] - L'0');
    return k;
}

// One count is one second after the base date: 36526.5 gives 43200. Adding 0.5 rounds, because
// most seconds are not exact fractions of a day in a double and plain truncation could lose one.
LONG FromDate(double d) { return static_cast<LONG>((d - kDateBase) * 86400.0 + 0.5); }

}  // namespace

const VARTYPE kMixedTypes[7] = {VT_I2, VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_DATE, VT_ARRAY | VT_I2};

VARTYPE KindType(ValueKind kind, DWORD index) {
    switch (kind) {
    case ValueKind::Integers: return VT_I4;
    case ValueKind::Strings: return VT_BSTR;
    case ValueKind::Mixed: return kMixedTypes[index % 7];
    }
    return VT_I4;
}

const wchar_t* KindBranch(ValueKind kind) {
    switch (kind) {
    case ValueKind::Integers: return L"Flat";
    case ValueKind::Strings: return L"Strings";
    case ValueKind::Mixed: return L"Mixed";
    }
    return L"Flat";
}

std::wstring KindItemId(ValueKind kind, DWORD index) {
    wchar_t buf[48];
    // Pads to five digits, as in "Flat.Item00007"; larger indexes just grow longer and still fit
    // the buffer.
    swprintf(buf, 48, L"%ls.Item%05lu", KindBranch(kind), static_cast<unsigned long>(index));
    return buf;
}

std::vector<std::wstring> KindIds(ValueKind kind, DWORD count) {
    std::vector<std::wstring> ids;
    ids.reserve(count);
    for (DWORD i = 0; i < count; ++i) ids.push_back(KindItemId(kind, i));
    return ids;
}

std::string KindLabel(ValueKind kind) {
    switch (kind) {
    case ValueKind::Integers: return "";
    case ValueKind::Strings: return ", strings";
    case ValueKind::Mixed: return ", mixed types";
    }
    return "";
}

LONG CountOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I4: return v.lVal;
    case VT_I2: return v.iVal;
    case VT_R8: return static_cast<LONG>(v.dblVal);
    case VT_DATE: return FromDate(v.date);
    case VT_BSTR: return v.bstrVal ? Digits(v.bstrVal, SysStringLen(v.bstrVal)) : 0;
    case VT_ARRAY | VT_I2:
        return v.parray && v.parray->rgsabound[0].cElements ? static_cast<const SHORT*>(v.parray->pvData)[0] : 0;
    default: return 0;
    }
}

// False means the record is cut short or its array header is inconsistent; an unhandled type
// returns true with a count of 0.
bool CountOfRecord(const BYTE* p, size_t size, size_t offset, LONG* count) {
    *count = 0;
    // Testing offset first keeps the unsigned subtraction from wrapping.
    if (offset > size || size - offset < 16) return false;
    VARTYPE vt;
    std::memcpy(&vt, p + offset, sizeof vt);
    const BYTE* data = p + offset + 8;
    switch (vt) {
    case VT_I4: std::memcpy(count, data, sizeof(LONG)); return true;
    case VT_I2: {
        SHORT s;
        std::memcpy(&s, data, sizeof s);
        *count = s;
        return true;
    }
    case VT_R8: {
        double d;
        std::memcpy(&d, data, sizeof d);
        *count = static_cast<LONG>(d);
        return true;
    }
    case VT_DATE: {
        double d;
        std::memcpy(&d, data, sizeof d);
        *count = FromDate(d);
        return true;
    }
    case VT_BSTR: {
        if (size - offset < 20) return false;
        DWORD bytes;
        std::memcpy(&bytes, p + offset + 16, sizeof bytes);
        if (bytes > size - offset - 20) return false;
        // In place: the characters may sit at any alignment.
        wchar_t chars[40];
        // Forty characters are enough, as StringLength never exceeds 32.
        const size_t n = bytes / 2 < 40 ? bytes / 2 : 40;
        std::memcpy(chars, p + offset + 20, n * sizeof(wchar_t));
        *count = Digits(chars, n);
        return true;
    }
    case VT_ARRAY | VT_I2: {
        if (size - offset < 40) return false;
        DWORD cb, n;
        std::memcpy(&cb, p + offset + 20, sizeof cb);
        std::memcpy(&n, p + offset + 32, sizeof n);
        // Checking cb first also rules out a division by zero, and dividing avoids the overflow
        // that n * cb could have.
        if (cb != sizeof(SHORT) || n > (size - offset - 40) / cb) return false;
        if (n) {
            SHORT first;
            std::memcpy(&first, p + offset + 40, sizeof first);
            *count = first;
        }
        return true;
    }
    default: return true;
    }
}

// Lengths cycle from 8 to 32: index 24 gives 32, index 25 gives 8 again.
size_t StringLength(DWORD index) { return 8 + index % 25; }

// Writes exactly StringLength(index) characters and no terminator, so the caller must supply the
// length.
void FormatCount(DWORD index, LONG k, wchar_t* out) {
    wchar_t digits[16];
    const int n = swprintf(digits, 16, L"#%ld", static_cast<long>(k));
    const size_t length = StringLength(index);
    for (size_t i = 0; i < length; ++i) out[i] = i < static_cast<size_t>(n) ? digits[i] : L'.';
}

double SystemTimeMs() {
    using Precise = VOID(WINAPI*)(LPFILETIME);
    // Looked up once at run time, with the coarser clock as fallback where the export is absent.
    static const Precise precise = reinterpret_cast<Precise>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME ft;
    if (precise) precise(&ft);
    else GetSystemTimeAsFileTime(&ft);
    // FILETIME counts 100 ns units, so 10,000 make a millisecond.
    return static_cast<double>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 1e4;
}

}  // namespace bench
