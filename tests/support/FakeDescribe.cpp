/*
 * Turns COM values into the text that call-log arguments are compared with. VariantText writes the
 * type from VarTypeText and then the value from ValueOnly, and the two call each other for arrays
 * and references that hold VARIANTs. Values that cannot be read become a marker such as "?" or
 * "<null>" instead of an error, so a log entry can still be written. Nothing is kept between
 * calls.
 */
#include "support/FakeDescribe.h"

#include <cstdio>

#include "opcda.h"

namespace talvorn::test {
namespace {

struct NamedIid {
    const IID* iid;
    const char* name;
};

// Searched from the top by IidName; an interface not listed here is logged as its braced GUID.
const NamedIid kIids[] = {
    {&IID_IUnknown, "IUnknown"},
    {&IID_IOPCServer, "IOPCServer"},
    {&IID_IOPCServerPublicGroups, "IOPCServerPublicGroups"},
    {&IID_IOPCBrowseServerAddressSpace, "IOPCBrowseServerAddressSpace"},
    {&IID_IOPCGroupStateMgt, "IOPCGroupStateMgt"},
    {&IID_IOPCPublicGroupStateMgt, "IOPCPublicGroupStateMgt"},
    {&IID_IOPCSyncIO, "IOPCSyncIO"},
    {&IID_IOPCAsyncIO, "IOPCAsyncIO"},
    {&IID_IOPCItemMgt, "IOPCItemMgt"},
    {&IID_IEnumOPCItemAttributes, "IEnumOPCItemAttributes"},
    {&IID_IDataObject, "IDataObject"},
    {&IID_IAdviseSink, "IAdviseSink"},
    {&IID_IEnumString, "IEnumString"},
    {&IID_IEnumVARIANT, "IEnumVARIANT"},
    {&IID_IDispatch, "IDispatch"},
    {&IID_IClassFactory, "IClassFactory"},
    {&IID_IMarshal, "IMarshal"},
    {&IID_IStdMarshalInfo, "IStdMarshalInfo"},
    {&IID_IExternalConnection, "IExternalConnection"},
    {&IID_IPersist, "IPersist"},
    {&IID_IClientSecurity, "IClientSecurity"},
    {&IID_IMultiQI, "IMultiQI"},
    {&IID_IRpcOptions, "IRpcOptions"},
    {&IID_INoMarshal, "INoMarshal"},
    {&IID_IAgileObject, "IAgileObject"},
};

// The length is explicit, so characters after an embedded null are kept. A null pointer gives an
// empty pair of quotes, which is why ValueOnly tests for null first.
std::string Quoted(const wchar_t* s, UINT len) {
    std::wstring w(s ? s : L"", s ? len : 0);
    return "\"" + Utf8(w) + "\"";
}

}  // namespace

std::string IidName(REFIID iid) {
    for (const NamedIid& n : kIids) {
        if (IsEqualIID(iid, *n.iid)) return n.name;
    }
    // The braced form takes 38 characters and a terminator, so it fits.
    char buf[48];
    std::snprintf(buf, sizeof buf, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0],
                  iid.Data4[1], iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5],
                  iid.Data4[6], iid.Data4[7]);
    return buf;
}

std::string HrText(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

std::string VarTypeText(VARTYPE vt) {
    // Indexed by the VARTYPE number, so the order must not change; "VT_15" fills a number that has
    // no type and keeps VT_I1 at 16.
    static const char* const kBase[] = {
        "VT_EMPTY", "VT_NULL", "VT_I2",       "VT_I4",    "VT_R4",      "VT_R8",
        "VT_CY",    "VT_DATE", "VT_BSTR",     "VT_DISPATCH", "VT_ERROR", "VT_BOOL",
        "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", "VT_15", "VT_I1", "VT_UI1",
        "VT_UI2",   "VT_UI4",  "VT_I8",       "VT_UI8",   "VT_INT",     "VT_UINT"};
    std::string out;
    if (vt & VT_ARRAY) out += "VT_ARRAY|";
    if (vt & VT_BYREF) out += "VT_BYREF|";
    if (vt & VT_VECTOR) out += "VT_VECTOR|";
    // Drops the flag bits to get the index: 0x2003 has the array flag and base 3, giving
    // "VT_ARRAY|VT_I4". A base past the table is written as its number, so 64 gives "VT_64".
    VARTYPE base = vt & VT_TYPEMASK;
    if (base < sizeof kBase / sizeof kBase[0]) {
        out += kBase[base];
    } else {
        out += "VT_" + std::to_string(base);
    }
    return out;
}

namespace {

// The value part of VariantText, without the type.
std::string ValueOnly(const VARIANT& v) {
    // Tested before the plain by-reference case, because an array passed by reference is reached
    // through pparray.
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* psa = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
        if (!psa) return "<null>";
        if (SafeArrayGetDim(psa) != 1) return "<" + std::to_string(SafeArrayGetDim(psa)) + " dims>";
        // These starting bounds make the loop run zero times if the real ones cannot be read,
        // giving "[]" as for an empty array.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(psa, 1, &lo);
        SafeArrayGetUBound(psa, 1, &hi);
        VARTYPE elem = v.vt & VT_TYPEMASK;
        std::string out = "[";
        for (LONG i = lo; i <= hi; ++i) {
            if (i != lo) out += ",";
            VARIANT e;
            VariantInit(&e);
            // VARIANT elements can differ in type, so each is written with its own, as in
            // "[VT_I4:1,VT_BOOL:-1]"; other arrays name the type once, in front.
            if (elem == VT_VARIANT) {
                if (SUCCEEDED(SafeArrayGetElement(psa, &i, &e))) {
                    out += VariantText(e);
                } else {
                    out += "?";
                }
            } else {
                // Every element type fits the VARIANT's value field.
                if (SUCCEEDED(SafeArrayGetElement(psa, &i, &e.lVal))) {
                    // Set after the copy has succeeded: until then e is VT_EMPTY and VariantClear
                    // frees nothing, afterwards it frees what the copy owns, such as a BSTR.
                    e.vt = elem;
                    out += ValueOnly(e);
                } else {
                    out += "?";
                }
            }
            VariantClear(&e);
        }
        return out + "]";
    }
    if (v.vt & VT_BYREF) {
        if (!v.byref) return "<null>";
        // The inner type is written too, so a reference to a VARIANT holding 42 reads
        // "VT_BYREF|VT_VARIANT:VT_I4:42".
        if ((v.vt & VT_TYPEMASK) == VT_VARIANT) return VariantText(*v.pvarVal);
        VARIANT d;
        VariantInit(&d);
        std::string out = "?";
        // The copy has the reference resolved, so the recursive call takes one of the direct cases
        // below.
        if (SUCCEEDED(VariantCopyInd(&d, const_cast<VARIANT*>(&v)))) out = ValueOnly(d);
        VariantClear(&d);
        return out;
    }
    switch (v.vt) {
        case VT_BSTR:
            return v.bstrVal ? Quoted(v.bstrVal, SysStringLen(v.bstrVal)) : "<null>";
        case VT_DISPATCH:
        case VT_UNKNOWN:
            return PtrText(v.punkVal);
        case VT_ERROR:
            return HrText(v.scode);
        case VT_BOOL:
            // The raw number, so VARIANT_TRUE is logged as -1.
            return std::to_string(v.boolVal);
        default:
            break;
    }
    VARIANT s;
    VariantInit(&s);
    std::string out = "?";
    // A fixed locale is passed, so the text does not follow the user's default locale. A type that
    // cannot be converted to a string leaves "?".
    if (SUCCEEDED(VariantChangeTypeEx(&s, const_cast<VARIANT*>(&v), 0x409, 0, VT_BSTR))) {
        out = Utf8(std::wstring(s.bstrVal, SysStringLen(s.bstrVal)));
    }
    VariantClear(&s);
    return out;
}

}  // namespace

std::string VariantText(const VARIANT& v) {
    if (v.vt == VT_EMPTY || v.vt == VT_NULL) return VarTypeText(v.vt);
    return VarTypeText(v.vt) + ":" + ValueOnly(v);
}

std::string FiletimeText(const FILETIME& ft) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX:0x%08lX", static_cast<unsigned long>(ft.dwHighDateTime),
                  static_cast<unsigned long>(ft.dwLowDateTime));
    return buf;
}

std::string ClipboardFormatText(UINT cf) {
    wchar_t name[128];
    // Returns 0 for predefined formats, which have no registered name, so CF_TEXT becomes "cf:1".
    int n = GetClipboardFormatNameW(cf, name, 128);
    if (n > 0) return Utf8(std::wstring(name, static_cast<size_t>(n)));
    return "cf:" + std::to_string(cf);
}

std::string HandleList(const DWORD* handles, DWORD count) {
    // Null is tested before the count: a null array of 0 gives "<null>", a real one gives "[]".
    if (!handles) return "<null>";
    std::string out = "[";
    for (DWORD i = 0; i < count; ++i) {
        if (i) out += ",";
        out += std::to_string(handles[i]);
    }
    return out + "]";
}

std::string PtrText(const void* p) { return p ? "ptr" : "<null>"; }

}  // namespace talvorn::test
