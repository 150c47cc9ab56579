// Array arguments: which VARIANT forms AccessArrayArgument takes, where the
// data pointer points, the Count check against the caller's storage, and
// that every array it locked is unlocked exactly once (cLocks back to 0) on
// every path, while refused and omitted arrays are never touched.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/ArrayArgument.h"
#include "frame/Scoped.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::AccessArrayArgument;
using talvorn::ArrayArgumentSet;
using talvorn::ScopedSafeArray;
using talvorn::UnaccessArrayArgument;

// A one-dimensional array of `n` elements of `vt` with lower bound `lbound`;
// VT_I4 elements hold 100, 101, ... in storage order.
SAFEARRAY* MakeArray(VARTYPE vt, ULONG n, LONG lbound = 0) {
    SAFEARRAYBOUND b{n, lbound};
    SAFEARRAY* psa = SafeArrayCreate(vt, 1, &b);
    if (psa && vt == VT_I4) {
        LONG* p = static_cast<LONG*>(psa->pvData);
        for (ULONG i = 0; i < n; ++i) p[i] = static_cast<LONG>(100 + i);
    }
    return psa;
}

// VarRef*: a script variable passed by reference (VT_BYREF|VT_VARIANT)
// holding the array directly, by reference, or holding nothing.
enum class Form { Direct, ByRef, Empty, Error, Scalar, NullArray, NullRef, RefToNull, RawTag,
                  VarRef, VarRefToByRef, VarRefEmpty, VarRefNull, VarRefToVarRef };

struct Case {
    const char* label;
    Form form;
    VARTYPE arrayType;     // element type the array is created with
    VARTYPE expected;      // element type the parameter expects
    bool omittable;
    LONG count;
    HRESULT hr;
    bool data;             // a data pointer is handed out
    VARTYPE rawTag = 0;    // Form::RawTag: the VARIANT's tag as given
    ULONG elements = 3;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

const Case kCases[] = {
    {"direct I4", Form::Direct, VT_I4, VT_I4, false, 3, S_OK, true},
    {"by reference I4", Form::ByRef, VT_I4, VT_I4, false, 3, S_OK, true},
    {"direct BSTR", Form::Direct, VT_BSTR, VT_BSTR, false, 3, S_OK, true},
    {"direct BOOL", Form::Direct, VT_BOOL, VT_BOOL, false, 3, S_OK, true},
    {"direct DISPATCH", Form::Direct, VT_DISPATCH, VT_DISPATCH, false, 3, S_OK, true},
    {"direct VARIANT", Form::Direct, VT_VARIANT, VT_VARIANT, false, 3, S_OK, true},
    {"by reference I2", Form::ByRef, VT_I2, VT_I2, false, 3, S_OK, true},
    {"by reference DATE", Form::ByRef, VT_DATE, VT_DATE, false, 3, S_OK, true},
    {"Count zero", Form::Direct, VT_I4, VT_I4, false, 0, S_OK, true},
    {"empty, optional", Form::Empty, VT_I4, VT_I4, true, 3, S_OK, false},
    {"empty, required", Form::Empty, VT_I4, VT_I4, false, 3, E_INVALIDARG, false},
    {"error, optional", Form::Error, VT_I4, VT_I4, true, 3, S_OK, false},
    {"error, required", Form::Error, VT_I4, VT_I4, false, 3, E_INVALIDARG, false},
    {"empty, optional, Count negative", Form::Empty, VT_I4, VT_I4, true, -1, S_OK, false},
    {"array of VARIANT where I4 expected", Form::Direct, VT_VARIANT, VT_I4, false, 3, E_INVALIDARG, false},
    {"array of VARIANT by reference where I4 expected", Form::ByRef, VT_VARIANT, VT_I4, true, 3,
     E_INVALIDARG, false},
    {"array of I4 where BSTR expected", Form::Direct, VT_I4, VT_BSTR, true, 3, E_INVALIDARG, false},
    {"scalar I4", Form::Scalar, VT_I4, VT_I4, true, 1, E_INVALIDARG, false},
    {"null array pointer", Form::NullArray, VT_I4, VT_I4, false, 0, E_INVALIDARG, false},
    {"null reference", Form::NullRef, VT_I4, VT_I4, false, 0, E_INVALIDARG, false},
    {"reference to a null array", Form::RefToNull, VT_I4, VT_I4, false, 0, E_INVALIDARG, false},
    {"VT_VECTOR bit", Form::RawTag, VT_I4, VT_I4, false, 3, E_INVALIDARG, false, VT_VECTOR | VT_I4},
    {"VT_RESERVED bit", Form::RawTag, VT_I4, VT_I4, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_RESERVED | VT_I4},
    {"VT_RESERVED bit by reference", Form::RawTag, VT_I4, VT_I4, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_BYREF | VT_RESERVED | VT_I4},
    {"VT_ARRAY|VT_VECTOR", Form::RawTag, VT_I4, VT_I4, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_VECTOR | VT_I4},
    {"by-reference scalar", Form::RawTag, VT_I4, VT_I4, false, 1, E_INVALIDARG, false, VT_BYREF | VT_I4},
    {"Count negative", Form::Direct, VT_I4, VT_I4, false, -1, E_INVALIDARG, false},
    {"Count most negative", Form::ByRef, VT_I4, VT_I4, false, LONG(0x80000000), E_INVALIDARG, false},
    {"Count one beyond the storage", Form::Direct, VT_I4, VT_I4, false, 4, E_INVALIDARG, false},
    {"Count beyond the storage, by reference", Form::ByRef, VT_I4, VT_I4, false, 4, E_INVALIDARG, false},
    {"Count beyond, VARIANT elements", Form::Direct, VT_VARIANT, VT_VARIANT, false, 4, E_INVALIDARG, false},
    {"Count beyond, DATE elements", Form::ByRef, VT_DATE, VT_DATE, false, 4, E_INVALIDARG, false},
    {"Count beyond, BOOL elements", Form::Direct, VT_BOOL, VT_BOOL, false, 4, E_INVALIDARG, false},
    {"Count huge", Form::Direct, VT_I4, VT_I4, false, 0x7FFFFFFF, E_INVALIDARG, false},
    {"empty array, Count zero", Form::Direct, VT_I4, VT_I4, false, 0, S_OK, true, 0, 0},
    {"empty array, Count one", Form::Direct, VT_I4, VT_I4, false, 1, E_INVALIDARG, false, 0, 0},
    {"variable holding an I4 array", Form::VarRef, VT_I4, VT_I4, false, 3, S_OK, true},
    {"variable holding a BSTR array", Form::VarRef, VT_BSTR, VT_BSTR, false, 2, S_OK, true},
    {"variable holding an I4 array by reference", Form::VarRefToByRef, VT_I4, VT_I4, false, 3, S_OK, true},
    {"variable holding a VARIANT array where I4 expected", Form::VarRef, VT_VARIANT, VT_I4, false, 3,
     E_INVALIDARG, false},
    {"variable holding an I4 array, Count beyond", Form::VarRef, VT_I4, VT_I4, false, 4, E_INVALIDARG, false},
    {"variable holding nothing, optional", Form::VarRefEmpty, VT_I4, VT_I4, true, 3, S_OK, false},
    {"variable holding nothing, required", Form::VarRefEmpty, VT_I4, VT_I4, false, 3, E_INVALIDARG, false},
    {"null variable reference", Form::VarRefNull, VT_I4, VT_I4, true, 3, E_INVALIDARG, false},
    {"reference to a variable reference", Form::VarRefToVarRef, VT_I4, VT_I4, false, 3, E_INVALIDARG, false},
    // The tag claims what the array does not hold.
    {"BSTR tag over I4 array", Form::RawTag, VT_I4, VT_BSTR, false, 3, E_INVALIDARG, false, VT_ARRAY | VT_BSTR},
    {"BSTR tag by reference over I4 array", Form::RawTag, VT_I4, VT_BSTR, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_BYREF | VT_BSTR},
    {"VARIANT tag over I4 array", Form::RawTag, VT_I4, VT_VARIANT, false, 1, E_INVALIDARG, false,
     VT_ARRAY | VT_VARIANT},
    {"VARIANT tag over DECIMAL array", Form::RawTag, VT_DECIMAL, VT_VARIANT, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_VARIANT},
    {"DISPATCH tag over I4 array", Form::RawTag, VT_I4, VT_DISPATCH, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_DISPATCH},
    {"DISPATCH tag over UNKNOWN array", Form::RawTag, VT_UNKNOWN, VT_DISPATCH, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_DISPATCH},
    {"I4 tag over BSTR array", Form::RawTag, VT_BSTR, VT_I4, false, 3, E_INVALIDARG, false, VT_ARRAY | VT_I4},
    {"I4 tag over DISPATCH array", Form::RawTag, VT_DISPATCH, VT_I4, false, 3, E_INVALIDARG, false,
     VT_ARRAY | VT_I4},
    {"I4 tag over UI4 array", Form::RawTag, VT_UI4, VT_I4, false, 3, E_INVALIDARG, false, VT_ARRAY | VT_I4},
    {"BOOL tag over I2 array", Form::RawTag, VT_I2, VT_BOOL, false, 3, E_INVALIDARG, false, VT_ARRAY | VT_BOOL},
    {"DATE tag over R8 array", Form::RawTag, VT_R8, VT_DATE, false, 3, E_INVALIDARG, false, VT_ARRAY | VT_DATE},
    {"I2 tag over I4 array, Count 0", Form::RawTag, VT_I4, VT_I2, false, 0, E_INVALIDARG, false, VT_ARRAY | VT_I2},
};

class ArrayArgumentForms : public talvorn::test::LeakCheckedTest,
                           public ::testing::WithParamInterface<Case> {};

TEST_P(ArrayArgumentForms, AccessAndRelease) {
    const Case& c = GetParam();
    ScopedSafeArray array(MakeArray(c.arrayType, c.elements));
    ASSERT_TRUE(array.get());
    SAFEARRAY* held = array.get();
    SAFEARRAY* nullArray = nullptr;

    VARIANT arg, variable, outerVariable;
    VariantInit(&arg);
    VariantInit(&variable);
    VariantInit(&outerVariable);
    switch (c.form) {
        case Form::VarRef: variable.vt = VT_ARRAY | c.arrayType; variable.parray = held; break;
        case Form::VarRefToByRef:
        case Form::VarRefToVarRef:
            variable.vt = VT_ARRAY | VT_BYREF | c.arrayType;
            variable.pparray = &held;
            break;
        default: break;
    }
    switch (c.form) {
        case Form::VarRef: case Form::VarRefToByRef: case Form::VarRefEmpty:
            arg.vt = VT_BYREF | VT_VARIANT;
            arg.pvarVal = &variable;
            break;
        case Form::VarRefNull: arg.vt = VT_BYREF | VT_VARIANT; arg.pvarVal = nullptr; break;
        case Form::VarRefToVarRef:
            outerVariable.vt = VT_BYREF | VT_VARIANT;
            outerVariable.pvarVal = &variable;
            arg.vt = VT_BYREF | VT_VARIANT;
            arg.pvarVal = &outerVariable;
            break;
        case Form::Direct: arg.vt = VT_ARRAY | c.arrayType; arg.parray = held; break;
        case Form::ByRef: arg.vt = VT_ARRAY | VT_BYREF | c.arrayType; arg.pparray = &held; break;
        case Form::Empty: arg.vt = VT_EMPTY; break;
        case Form::Error: arg.vt = VT_ERROR; arg.scode = DISP_E_PARAMNOTFOUND; break;
        case Form::Scalar: arg.vt = VT_I4; arg.lVal = 7; break;
        case Form::NullArray: arg.vt = VT_ARRAY | VT_I4; arg.parray = nullptr; break;
        case Form::NullRef: arg.vt = VT_ARRAY | VT_BYREF | VT_I4; arg.pparray = nullptr; break;
        case Form::RefToNull: arg.vt = VT_ARRAY | VT_BYREF | VT_I4; arg.pparray = &nullArray; break;
        case Form::RawTag:
            arg.vt = c.rawTag;
            if (c.rawTag & VT_BYREF) arg.pparray = &held; else arg.parray = held;
            break;
    }

    void* data = reinterpret_cast<void*>(1);   // must be cleared first
    HRESULT hr = AccessArrayArgument(&arg, c.expected, c.omittable, c.count, &data);
    EXPECT_EQ(c.hr, hr);
    if (c.data) {
        EXPECT_EQ(held->pvData, data);   // the first stored element
        EXPECT_EQ(1u, held->cLocks);
    } else {
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, held->cLocks) << "a refused or omitted array stays unlocked";
    }
    UnaccessArrayArgument(&arg, data);
    EXPECT_EQ(0u, held->cLocks);
}

INSTANTIATE_TEST_SUITE_P(Table, ArrayArgumentForms, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             std::string s;
                             for (const char* p = i.param.label; *p; ++p)
                                 s += (isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             return s;
                         });

class ArrayArgumentTest : public talvorn::test::LeakCheckedTest {};

// Without a Count the four-argument form takes the same forms.
TEST_F(ArrayArgumentTest, WithoutCountTheSameFormsAreTaken) {
    ScopedSafeArray array(MakeArray(VT_I4, 2));
    SAFEARRAY* held = array.get();
    VARIANT direct;
    direct.vt = VT_ARRAY | VT_I4;
    direct.parray = held;
    VARIANT byref;
    byref.vt = VT_ARRAY | VT_BYREF | VT_I4;
    byref.pparray = &held;
    VARIANT variants;
    variants.vt = VT_ARRAY | VT_VARIANT;
    variants.parray = held;
    void* p = nullptr;
    EXPECT_EQ(S_OK, AccessArrayArgument(&direct, VT_I4, FALSE, &p));
    EXPECT_EQ(held->pvData, p);
    UnaccessArrayArgument(&direct, p);
    EXPECT_EQ(S_OK, AccessArrayArgument(&byref, VT_I4, FALSE, &p));
    EXPECT_EQ(held->pvData, p);
    UnaccessArrayArgument(&byref, p);
    EXPECT_EQ(E_INVALIDARG, AccessArrayArgument(&variants, VT_I4, TRUE, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0u, held->cLocks);
}

// A VT_ERROR argument is "omitted" whatever code it carries.
TEST_F(ArrayArgumentTest, AnyErrorCodeMeansOmitted) {
    for (SCODE code : {DISP_E_PARAMNOTFOUND, S_OK, E_FAIL, static_cast<SCODE>(0x12345678)}) {
        VARIANT arg;
        arg.vt = VT_ERROR;
        arg.scode = code;
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(S_OK, AccessArrayArgument(&arg, VT_I4, TRUE, 5, &p)) << std::hex << code;
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(E_INVALIDARG, AccessArrayArgument(&arg, VT_I4, FALSE, 5, &p)) << std::hex << code;
    }
}

// Lower bound 1: the block starts at the first stored element, so with
// Count 2 the elements with indexes 1 and 2 are the ones used.
TEST_F(ArrayArgumentTest, LowerBoundOneStartsAtTheFirstStoredElement) {
    ScopedSafeArray array(MakeArray(VT_I4, 3, 1));
    SAFEARRAY* held = array.get();
    LONG idx = 1, v1 = 0, v2 = 0;
    SafeArrayGetElement(held, &idx, &v1);
    idx = 2;
    SafeArrayGetElement(held, &idx, &v2);
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_BYREF | VT_I4;
    arg.pparray = &held;
    LONG* data = nullptr;
    ArrayArgumentSet args;
    ASSERT_EQ(S_OK, args.Access(&arg, VT_I4, false, 2, &data));
    EXPECT_EQ(v1, data[0]);
    EXPECT_EQ(v2, data[1]);
    EXPECT_EQ(E_INVALIDARG, [&] {
        ArrayArgumentSet more;
        LONG* d = nullptr;
        return more.Access(&arg, VT_I4, false, 4, &d);
    }());
    EXPECT_EQ(1u, held->cLocks);
}

// Two dimensions: one flat block in storage order; Count is compared with
// the element count of all dimensions together.
TEST_F(ArrayArgumentTest, TwoDimensionsAreOneFlatBlock) {
    SAFEARRAYBOUND b[2] = {{2, 0}, {3, 1}};
    ScopedSafeArray array(SafeArrayCreate(VT_I4, 2, b));
    SAFEARRAY* held = array.get();
    LONG* raw = static_cast<LONG*>(held->pvData);
    for (int i = 0; i < 6; ++i) raw[i] = 10 * i;
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_I4;
    arg.parray = held;
    void* p = nullptr;
    ASSERT_EQ(S_OK, AccessArrayArgument(&arg, VT_I4, FALSE, 6, &p));
    EXPECT_EQ(raw, p);
    EXPECT_EQ(50, static_cast<LONG*>(p)[5]);
    UnaccessArrayArgument(&arg, p);
    EXPECT_EQ(E_INVALIDARG, AccessArrayArgument(&arg, VT_I4, FALSE, 7, &p));
    EXPECT_EQ(0u, held->cLocks);
}

// The count check compares bytes of the array's own storage; an array of
// 2-byte elements under an I4 tag is refused outright, whatever Count says,
// rather than read as half as many 4-byte elements.
TEST_F(ArrayArgumentTest, ArrayOfAnotherElementSizeIsRefused) {
    ScopedSafeArray array(MakeArray(VT_I2, 4));   // 8 bytes
    SAFEARRAY* held = array.get();
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_I4;
    arg.parray = held;
    void* p = nullptr;
    for (LONG count : {0L, 2L, 3L}) {
        EXPECT_EQ(E_INVALIDARG, AccessArrayArgument(&arg, VT_I4, FALSE, count, &p)) << count;
        EXPECT_EQ(nullptr, p);
    }
    EXPECT_EQ(0u, held->cLocks);
}

// Descriptors built by hand: what the array records about its elements
// (element size, the resource flags, a recorded type) against what the
// member expects. Zero-filled storage, so every flag is safe to destroy.
TEST_F(ArrayArgumentTest, HandBuiltDescriptorsAreJudgedByWhatTheyRecord) {
    struct Case {
        const char* label;
        VARTYPE recorded;    // VT_EMPTY: SafeArrayAllocDescriptor, no type
        ULONG cbElements;    // forced element size
        USHORT addFeatures;
        USHORT dropFeatures;
        VARTYPE expected;
        HRESULT hr;
    };
    // Strings and objects are pointers, a VARIANT 16 bytes in an x86
    // process and 24 in an x64 one: the rows about them use the widths of
    // the process they run in.
    const ULONG kPtr = sizeof(void*);
    const ULONG kVar = sizeof(VARIANT);
    const Case cases[] = {
        {"untyped 4-byte as I4", VT_EMPTY, 4, 0, 0, VT_I4, S_OK},
        {"untyped 2-byte as BOOL", VT_EMPTY, 2, 0, 0, VT_BOOL, S_OK},
        {"untyped 8-byte as DATE", VT_EMPTY, 8, 0, 0, VT_DATE, S_OK},
        {"untyped 2-byte as I4", VT_EMPTY, 2, 0, 0, VT_I4, E_INVALIDARG},
        {"untyped pointer-wide as BSTR", VT_EMPTY, kPtr, 0, 0, VT_BSTR, E_INVALIDARG},
        {"untyped VARIANT-wide as VARIANT", VT_EMPTY, kVar, 0, 0, VT_VARIANT, E_INVALIDARG},
        // As marshalling rebuilds an ItemObjects array in another apartment:
        // written only, its old elements never released.
        {"untyped pointer-wide as DISPATCH", VT_EMPTY, kPtr, 0, 0, VT_DISPATCH, S_OK},
        // Narrower than a pointer, each written pointer would run into the
        // next element and the last one past the storage.
        {"untyped half-pointer-wide as DISPATCH", VT_EMPTY, kPtr / 2, 0, 0, VT_DISPATCH, E_INVALIDARG},
        {"untyped with FADF_BSTR as BSTR", VT_EMPTY, kPtr, FADF_BSTR, 0, VT_BSTR, S_OK},
        {"untyped with FADF_VARIANT as VARIANT", VT_EMPTY, kVar, FADF_VARIANT, 0, VT_VARIANT, S_OK},
        {"untyped with FADF_DISPATCH as DISPATCH", VT_EMPTY, kPtr, FADF_DISPATCH, 0, VT_DISPATCH, S_OK},
        {"untyped with FADF_BSTR as I4", VT_EMPTY, 4, FADF_BSTR, 0, VT_I4, E_INVALIDARG},
        {"untyped with FADF_UNKNOWN as DISPATCH", VT_EMPTY, kPtr, FADF_UNKNOWN, 0, VT_DISPATCH, E_INVALIDARG},
        {"untyped with FADF_VARIANT, 4-byte, as VARIANT", VT_EMPTY, 4, FADF_VARIANT, 0, VT_VARIANT, E_INVALIDARG},
        {"I4 with FADF_BSTR added as I4", VT_I4, 4, FADF_BSTR, 0, VT_I4, E_INVALIDARG},
        {"I4 with FADF_BSTR added as BSTR", VT_I4, kPtr, FADF_BSTR, 0, VT_BSTR, E_INVALIDARG},
        {"I4 with FADF_RECORD added as I4", VT_I4, 4, FADF_RECORD, 0, VT_I4, E_INVALIDARG},
        {"BSTR without FADF_BSTR as BSTR", VT_BSTR, kPtr, 0, FADF_BSTR, VT_BSTR, S_OK},
        {"BSTR with FADF_VARIANT instead as BSTR", VT_BSTR, kPtr, FADF_VARIANT, FADF_BSTR, VT_BSTR, E_INVALIDARG},
        {"BSTR with FADF_BSTR and its type dropped", VT_BSTR, kPtr, FADF_BSTR, FADF_HAVEVARTYPE, VT_BSTR, S_OK},
        {"I4 with its type dropped as I4", VT_I4, 4, 0, FADF_HAVEVARTYPE, VT_I4, S_OK},
        {"I4 with its type dropped as BSTR", VT_I4, kPtr, 0, FADF_HAVEVARTYPE, VT_BSTR, E_INVALIDARG},
        {"I4 with 2-byte elements as I4", VT_I4, 2, 0, 0, VT_I4, E_INVALIDARG},
        {"VARIANT with 4-byte elements as VARIANT", VT_VARIANT, 4, 0, 0, VT_VARIANT, E_INVALIDARG},
        {"static, fixed-size I4", VT_I4, 4, FADF_STATIC | FADF_FIXEDSIZE, 0, VT_I4, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SAFEARRAY* psa = nullptr;
        if (c.recorded == VT_EMPTY) {
            ASSERT_EQ(S_OK, SafeArrayAllocDescriptor(1, &psa));
        } else {
            ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(c.recorded, 1, &psa));
        }
        psa->rgsabound[0].cElements = 3;
        psa->rgsabound[0].lLbound = 0;
        const USHORT original = psa->fFeatures;
        const ULONG originalSize = psa->cbElements;
        psa->cbElements = kVar;   // room for the largest element kind, zero-filled
        ASSERT_EQ(S_OK, SafeArrayAllocData(psa));
        psa->cbElements = c.cbElements;
        psa->fFeatures = static_cast<USHORT>((original | c.addFeatures) & ~c.dropFeatures);
        VARIANT arg;
        arg.vt = VT_ARRAY | c.expected;
        arg.parray = psa;
        void* p = nullptr;
        EXPECT_EQ(c.hr, AccessArrayArgument(&arg, c.expected, FALSE, 2, &p));
        EXPECT_EQ(c.hr == S_OK, p != nullptr);
        UnaccessArrayArgument(&arg, p);
        EXPECT_EQ(0u, psa->cLocks);
        psa->fFeatures = original;
        psa->cbElements = originalSize ? originalSize : kVar;
        EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
    }
}

// A lock the array refuses is a bad argument, and nothing stays locked.
TEST_F(ArrayArgumentTest, RefusedLockIsInvalidArgument) {
    ScopedSafeArray array(MakeArray(VT_I4, 3));
    SAFEARRAY* held = array.get();
    void* probe = nullptr;
    // Find the platform's lock limit rather than assume it.
    ULONG limit = 0;
    held->cLocks = 0xFFFF;
    if (SUCCEEDED(SafeArrayAccessData(held, &probe))) {
        SafeArrayUnaccessData(held);
        held->cLocks = 0;
        GTEST_SKIP() << "this platform's SAFEARRAY takes more than 0xFFFF locks";
    }
    limit = held->cLocks;
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_I4;
    arg.parray = held;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_INVALIDARG, AccessArrayArgument(&arg, VT_I4, FALSE, 3, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(limit, held->cLocks);
    held->cLocks = 0;
}

// Unaccess picks the array by the argument's VT_BYREF bit and ignores a
// null data pointer (an omitted or refused array).
TEST_F(ArrayArgumentTest, UnaccessIgnoresNullData) {
    ScopedSafeArray array(MakeArray(VT_I4, 1));
    SAFEARRAY* held = array.get();
    VARIANT arg;
    arg.vt = VT_ARRAY | VT_I4;
    arg.parray = held;
    void* p = nullptr;
    ASSERT_EQ(S_OK, SafeArrayAccessData(held, &p));
    UnaccessArrayArgument(&arg, nullptr);
    EXPECT_EQ(1u, held->cLocks);
    SafeArrayUnaccessData(held);
}

// A set of several arguments of one call: at the first refusal the ones
// already locked stay locked until the set ends, and each is unlocked once;
// omitted ones are never touched.
TEST_F(ArrayArgumentTest, SetUnlocksEachAccessedArrayOnceOnEveryPath) {
    ScopedSafeArray a(MakeArray(VT_I4, 3)), b(MakeArray(VT_BSTR, 3)), c(MakeArray(VT_VARIANT, 3));
    SAFEARRAY* pb = b.get();
    VARIANT va, vb, vc, omitted;
    va.vt = VT_ARRAY | VT_I4;
    va.parray = a.get();
    vb.vt = VT_ARRAY | VT_BYREF | VT_BSTR;
    vb.pparray = &pb;
    vc.vt = VT_ARRAY | VT_VARIANT;
    vc.parray = c.get();
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    {
        ArrayArgumentSet args;
        LONG* da = nullptr;
        BSTR* db = nullptr;
        LONG* dc = nullptr;
        VARIANT* dn = nullptr;
        EXPECT_EQ(S_OK, args.Access(&va, VT_I4, false, 3, &da));
        EXPECT_EQ(S_OK, args.Access(&omitted, VT_VARIANT, true, 3, &dn));
        EXPECT_EQ(S_OK, args.Access(&vb, VT_BSTR, false, 3, &db));
        EXPECT_EQ(E_INVALIDARG, args.Access(&vc, VT_I4, false, 3, &dc));
        EXPECT_EQ(nullptr, dc);
        EXPECT_EQ(nullptr, dn);
        EXPECT_EQ(1u, a.get()->cLocks);
        EXPECT_EQ(1u, pb->cLocks);
        EXPECT_EQ(0u, c.get()->cLocks);
    }
    EXPECT_EQ(0u, a.get()->cLocks);
    EXPECT_EQ(0u, pb->cLocks);
    EXPECT_EQ(0u, c.get()->cLocks);
}

// The same array passed as two arguments is locked twice and unlocked twice.
TEST_F(ArrayArgumentTest, SameArrayTwiceIsUnlockedTwice) {
    ScopedSafeArray a(MakeArray(VT_I4, 2));
    VARIANT v;
    v.vt = VT_ARRAY | VT_I4;
    v.parray = a.get();
    {
        ArrayArgumentSet args;
        LONG* d1 = nullptr;
        LONG* d2 = nullptr;
        ASSERT_EQ(S_OK, args.Access(&v, VT_I4, false, 2, &d1));
        ASSERT_EQ(S_OK, args.Access(&v, VT_I4, false, 2, &d2));
        EXPECT_EQ(2u, a.get()->cLocks);
    }
    EXPECT_EQ(0u, a.get()->cLocks);
}

// A typed array without a data block: its descriptor claims elements but
// there is no storage behind them. Any positive Count is beyond the storage;
// with Count 0 it is accepted. Either way the array is unlocked afterwards
// (the caller can destroy it), also when no data pointer was handed out.
TEST_F(ArrayArgumentTest, ArrayWithoutDataBlock) {
    for (bool byRef : {false, true}) {
        for (LONG count : {0L, 1L, 2L}) {
            SCOPED_TRACE(::testing::Message() << (byRef ? "by reference" : "direct") << ", Count " << count);
            SAFEARRAY* psa = nullptr;
            ASSERT_EQ(S_OK, SafeArrayAllocDescriptorEx(VT_I4, 1, &psa));
            psa->rgsabound[0].cElements = 2;
            ASSERT_EQ(nullptr, psa->pvData);
            VARIANT arg;
            if (byRef) {
                arg.vt = VT_ARRAY | VT_BYREF | VT_I4;
                arg.pparray = &psa;
            } else {
                arg.vt = VT_ARRAY | VT_I4;
                arg.parray = psa;
            }
            {
                ArrayArgumentSet args;
                LONG* data = reinterpret_cast<LONG*>(1);
                EXPECT_EQ(count ? E_INVALIDARG : S_OK, args.Access(&arg, VT_I4, false, count, &data));
                EXPECT_EQ(nullptr, data);
            }
            EXPECT_EQ(0u, psa->cLocks);
            void* p = reinterpret_cast<void*>(1);
            EXPECT_EQ(count ? E_INVALIDARG : S_OK, AccessArrayArgument(&arg, VT_I4, FALSE, count, &p));
            UnaccessArrayArgument(&arg, p);
            EXPECT_EQ(0u, psa->cLocks);
            EXPECT_EQ(S_OK, SafeArrayDestroy(psa));
        }
    }
}

// Writes through the data pointer of a by-reference result array land in
// the caller's array.
TEST_F(ArrayArgumentTest, WritesLandInTheCallersArray) {
    ScopedSafeArray a(MakeArray(VT_I4, 2));
    SAFEARRAY* held = a.get();
    VARIANT v;
    v.vt = VT_ARRAY | VT_BYREF | VT_I4;
    v.pparray = &held;
    {
        ArrayArgumentSet args;
        LONG* d = nullptr;
        ASSERT_EQ(S_OK, args.Access(&v, VT_I4, false, 2, &d));
        d[1] = -5;
    }
    LONG idx = 1, got = 0;
    SafeArrayGetElement(held, &idx, &got);
    EXPECT_EQ(-5, got);
}

}  // namespace
