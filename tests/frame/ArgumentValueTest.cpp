// The value behind a possibly by-reference VARIANT argument: which forms are
// looked through, that exactly the referenced value (and no neighbouring
// byte) lands in the value field, and which references give no value.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>

#include "frame/ArgumentValue.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ArgumentValue;
using talvorn::ReferencedVariant;

class ArgumentValueTest : public talvorn::test::LeakCheckedTest {};

// Nothing is copied or owned: the VARIANT only points at p, so p must outlive it and no test
// clears it. The type is OR-ed in, so VT_ARRAY | VT_I4 works as well as a scalar type, and a null
// p makes a null reference.
VARIANT ByRef(VARTYPE vt, void* p) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | vt;
    v.byref = p;
    return v;
}

TEST_F(ArgumentValueTest, ScalarsByReferenceReadOnlyTheirOwnBytes) {
    // Each variable sits in front of bytes that are not part of it.
    struct Storage {
        // The widest case takes 8 bytes, so at least 8 filler bytes follow each variable.
        BYTE bytes[16];
    };
    struct Case {
        const char* label;
        VARTYPE vt;
        size_t size;
    };
    const Case cases[] = {
        {"UI1", VT_UI1, 1}, {"I1", VT_I1, 1},     {"I2", VT_I2, 2},   {"BOOL", VT_BOOL, 2},
        {"UI2", VT_UI2, 2}, {"I4", VT_I4, 4},     {"UI4", VT_UI4, 4}, {"R4", VT_R4, 4},
        {"INT", VT_INT, 4}, {"ERROR", VT_ERROR, 4}, {"R8", VT_R8, 8},  {"DATE", VT_DATE, 8},
        {"CY", VT_CY, 8},   {"I8", VT_I8, 8},     {"BSTR", VT_BSTR, sizeof(void*)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Storage s;
        // The filler is nonzero, so a read wider than the type shows up where zeros are expected.
        std::memset(s.bytes, 0xA5, sizeof s.bytes);
        for (size_t i = 0; i < c.size; ++i) s.bytes[i] = static_cast<BYTE>(i + 1);
        VARIANT arg = ByRef(c.vt, s.bytes);
        VARIANT value;
        ASSERT_TRUE(ArgumentValue(arg, &value));
        EXPECT_EQ(c.vt, value.vt);
        // The whole 8-byte field is compared, so the unused part must be zeroed too: an I2 must
        // give 01 02 and then six zeros. The BSTR row holds made-up pointer bits, which must be
        // copied but never followed or freed.
        BYTE expected[8] = {};
        for (size_t i = 0; i < c.size; ++i) expected[i] = static_cast<BYTE>(i + 1);
        EXPECT_EQ(0, std::memcmp(expected, &value.llVal, sizeof expected));
    }
}

TEST_F(ArgumentValueTest, VariableByReferenceIsLookedThroughOnce) {
    VARIANT inner;
    inner.vt = VT_I4;
    inner.lVal = 8;
    VARIANT outer = ByRef(VT_VARIANT, &inner);
    EXPECT_EQ(&inner, ReferencedVariant(&outer));
    VARIANT value;
    ASSERT_TRUE(ArgumentValue(outer, &value));
    EXPECT_EQ(VT_I4, value.vt);
    EXPECT_EQ(8, value.lVal);

    // A variable that itself holds a typed reference.
    SHORT s = -3;
    // Two steps are allowed here, one through the variable and one through its typed reference;
    // the result's type has no VT_BYREF left.
    VARIANT innerRef = ByRef(VT_I2, &s);
    VARIANT outerRef = ByRef(VT_VARIANT, &innerRef);
    ASSERT_TRUE(ArgumentValue(outerRef, &value));
    EXPECT_EQ(VT_I2, value.vt);
    EXPECT_EQ(-3, value.iVal);

    // A reference to a reference to a variable is not a form callers use.
    VARIANT twice = ByRef(VT_VARIANT, &outer);
    // This would take two steps through variables. The refusal must also reset value, which still
    // holds the -3 from above.
    EXPECT_FALSE(ArgumentValue(twice, &value));
    EXPECT_EQ(VT_EMPTY, value.vt);
}

TEST_F(ArgumentValueTest, ByValueArgumentsAreThemselves) {
    VARIANT arg;
    arg.vt = VT_R8;
    arg.dblVal = 2.5;
    EXPECT_EQ(&arg, ReferencedVariant(&arg));
    VARIANT value;
    ASSERT_TRUE(ArgumentValue(arg, &value));
    EXPECT_EQ(VT_R8, value.vt);
    EXPECT_EQ(2.5, value.dblVal);
}

TEST_F(ArgumentValueTest, ArraysAndDecimalsByReference) {
    SAFEARRAYBOUND b{2, 0};
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, &b);
    ASSERT_TRUE(psa);
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_BYREF | VT_I4;
    arg.pparray = &psa;
    VARIANT value;
    ASSERT_TRUE(ArgumentValue(arg, &value));
    EXPECT_EQ(VT_ARRAY | VT_I4, value.vt);
    // The result is the caller's own array, not a copy, so it is destroyed once, through psa, and
    // value is not cleared.
    EXPECT_EQ(psa, value.parray);
    SafeArrayDestroy(psa);

    // A DECIMAL overlays the whole VARIANT, and its reserved first word shares the place of vt.
    // That word is zero here, so a plain copy without setting vt afterwards would read as
    // VT_EMPTY.
    DECIMAL d;
    std::memset(&d, 0, sizeof d);
    d.Lo64 = 1234;
    d.scale = 2;
    VARIANT dec = ByRef(VT_DECIMAL, &d);
    ASSERT_TRUE(ArgumentValue(dec, &value));
    EXPECT_EQ(VT_DECIMAL, value.vt);
    EXPECT_EQ(1234u, value.decVal.Lo64);
    EXPECT_EQ(2, value.decVal.scale);
}

TEST_F(ArgumentValueTest, NullOrUnknownReferencesGiveNoValue) {
    VARIANT value;
    // value starts uninitialised, so the failing call itself must write VT_EMPTY and the zeros.
    for (VARTYPE vt : {VARTYPE(VT_I4), VARTYPE(VT_VARIANT), VARTYPE(VT_BSTR), VARTYPE(VT_DECIMAL), VARTYPE(VT_ARRAY | VT_I4)}) {
        SCOPED_TRACE(vt);
        VARIANT arg = ByRef(vt, nullptr);
        EXPECT_FALSE(ArgumentValue(arg, &value));
        EXPECT_EQ(VT_EMPTY, value.vt);
        EXPECT_EQ(0, value.llVal);
    }
    VARIANT outer = ByRef(VT_VARIANT, nullptr);
    EXPECT_EQ(nullptr, ReferencedVariant(&outer));
    LONG x = 1;
    // The pointer is valid, so the refusal comes from the type alone.
    VARIANT record = ByRef(VT_RECORD, &x);
    EXPECT_FALSE(ArgumentValue(record, &value));
}

}  // namespace
