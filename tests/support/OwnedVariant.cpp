/*
 * Builds VARIANTs of the common automation types and manages what they own. The factories start
 * from an empty OwnedVariant, set the type tag and the matching union field, and return it by
 * value, so the caller's object holds the only reference to the string or array. The string and
 * array factories allocate, and the destructor's VariantClear releases that memory according to
 * the tag, so tag and field must always agree.
 */
#include "support/OwnedVariant.h"

#include "support/FakeDescribe.h"

namespace talvorn::test {

OwnedVariant::OwnedVariant(const VARIANT& v) {
    // VariantCopy first clears its destination, so m_v needs a valid VT_EMPTY tag before the call.
    VariantInit(&m_v);
    VariantCopy(&m_v, const_cast<VARIANT*>(&v));
}

OwnedVariant& OwnedVariant::operator=(const OwnedVariant& o) {
    if (this != &o) VariantCopy(&m_v, const_cast<VARIANT*>(&o.m_v));
    return *this;
}

OwnedVariant& OwnedVariant::operator=(OwnedVariant&& o) noexcept {
    if (this != &o) {
        // The old value is released before the bitwise copy overwrites its pointer. Resetting the
        // source afterwards leaves one owner, otherwise both destructors would free the same
        // memory.
        VariantClear(&m_v);
        m_v = o.m_v;
        VariantInit(&o.m_v);
    }
    return *this;
}

OwnedVariant OwnedVariant::I2(SHORT v) {
    OwnedVariant o;
    o.m_v.vt = VT_I2;
    o.m_v.iVal = v;
    return o;
}

OwnedVariant OwnedVariant::I4(LONG v) {
    OwnedVariant o;
    o.m_v.vt = VT_I4;
    o.m_v.lVal = v;
    return o;
}

OwnedVariant OwnedVariant::R4(float v) {
    OwnedVariant o;
    o.m_v.vt = VT_R4;
    o.m_v.fltVal = v;
    return o;
}

OwnedVariant OwnedVariant::R8(double v) {
    OwnedVariant o;
    o.m_v.vt = VT_R8;
    o.m_v.dblVal = v;
    return o;
}

OwnedVariant OwnedVariant::Bool(bool v) {
    OwnedVariant o;
    o.m_v.vt = VT_BOOL;
    // VARIANT_TRUE is -1, not 1, so the bool cannot be stored directly.
    o.m_v.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
    return o;
}

OwnedVariant OwnedVariant::Str(const std::wstring& s) {
    OwnedVariant o;
    o.m_v.vt = VT_BSTR;
    // The explicit length keeps embedded nulls.
    o.m_v.bstrVal = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return o;
}

OwnedVariant OwnedVariant::Date(double d) {
    OwnedVariant o;
    o.m_v.vt = VT_DATE;
    o.m_v.date = d;
    return o;
}

OwnedVariant OwnedVariant::Array(VARTYPE elementType, const void* data, ULONG count, LONG lowerBound) {
    OwnedVariant o;
    SAFEARRAYBOUND bound{count, lowerBound};
    SAFEARRAY* psa = SafeArrayCreate(elementType, 1, &bound);
    if (!psa) return o;
    void* p = nullptr;
    // An empty array skips the copy, as data may then be null, but still yields a real array with
    // zero elements. Elements are copied bitwise, so types that own memory, such as VT_BSTR, go
    // through StrArray.
    if (count && SUCCEEDED(SafeArrayAccessData(psa, &p))) {
        memcpy(p, data, static_cast<size_t>(count) * SafeArrayGetElemsize(psa));
        SafeArrayUnaccessData(psa);
    }
    o.m_v.vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    o.m_v.parray = psa;
    return o;
}

OwnedVariant OwnedVariant::I2Array(std::initializer_list<SHORT> values, LONG lowerBound) {
    std::vector<SHORT> v(values);
    return Array(VT_I2, v.data(), static_cast<ULONG>(v.size()), lowerBound);
}

OwnedVariant OwnedVariant::I4Array(std::initializer_list<LONG> values, LONG lowerBound) {
    std::vector<LONG> v(values);
    return Array(VT_I4, v.data(), static_cast<ULONG>(v.size()), lowerBound);
}

OwnedVariant OwnedVariant::StrArray(std::initializer_list<const wchar_t*> values, LONG lowerBound) {
    OwnedVariant o;
    SAFEARRAYBOUND bound{static_cast<ULONG>(values.size()), lowerBound};
    SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 1, &bound);
    if (!psa) return o;
    // SafeArrayPutElement takes the real index, so three strings with lower bound 1 go to 1, 2 and
    // 3.
    LONG i = lowerBound;
    for (const wchar_t* s : values) {
        BSTR b = SysAllocString(s);
        SafeArrayPutElement(psa, &i, b);  // copies the string
        SysFreeString(b);
        ++i;
    }
    o.m_v.vt = VT_ARRAY | VT_BSTR;
    o.m_v.parray = psa;
    return o;
}

std::string OwnedVariant::Text() const { return VariantText(m_v); }

}  // namespace talvorn::test
