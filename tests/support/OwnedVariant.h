// OwnedVariant: a VARIANT with value semantics for test code and fake state:
// copies go through VariantCopy, destruction through VariantClear. Its BSTRs
// and SAFEARRAYs are task memory, so an OwnedVariant that outlives its test
// shows up in the leak fixture like any other leak.
// Threading: none; used on one thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace talvorn::test {

class OwnedVariant {
public:
    OwnedVariant() { VariantInit(&m_v); }
    explicit OwnedVariant(const VARIANT& v);
    OwnedVariant(const OwnedVariant& o) : OwnedVariant(o.m_v) {}
    OwnedVariant(OwnedVariant&& o) noexcept : m_v(o.m_v) { VariantInit(&o.m_v); }
    OwnedVariant& operator=(const OwnedVariant& o);
    OwnedVariant& operator=(OwnedVariant&& o) noexcept;
    ~OwnedVariant() { VariantClear(&m_v); }

    static OwnedVariant I2(SHORT v);
    static OwnedVariant I4(LONG v);
    static OwnedVariant R4(float v);
    static OwnedVariant R8(double v);
    static OwnedVariant Bool(bool v);
    static OwnedVariant Str(const std::wstring& s);
    static OwnedVariant Date(double d);
    // A one-dimensional array of plain elements (VT_I2, VT_I4, VT_R8, ...)
    // with the given lower bound, filled from `data` (count elements of the
    // type's own size).
    static OwnedVariant Array(VARTYPE elementType, const void* data, ULONG count, LONG lowerBound = 0);
    static OwnedVariant I2Array(std::initializer_list<SHORT> values, LONG lowerBound = 0);
    static OwnedVariant I4Array(std::initializer_list<LONG> values, LONG lowerBound = 0);
    static OwnedVariant StrArray(std::initializer_list<const wchar_t*> values, LONG lowerBound = 0);

    const VARIANT& get() const { return m_v; }
    VARIANT* get() { return &m_v; }
    // Clears and hands out the address, for out-parameters.
    VARIANT* put() { VariantClear(&m_v); return &m_v; }
    VARTYPE vt() const { return m_v.vt; }
    // VariantText of the value: "VT_I4:42".
    std::string Text() const;

private:
    VARIANT m_v;
};

}  // namespace talvorn::test
