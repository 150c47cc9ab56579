// ReplaceWithCopy: the target ends as VariantCopy's copy of the source,
// owning its own storage, written over in place exactly when the old storage fits
// (same string length; same array type, shape and features of plain
// elements), the old value freed otherwise (the leak fixture sees any
// block left over or freed twice), and nothing changed when the copy
// fails.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "frame/ReplaceWithCopy.h"
#include "support/LeakCheckedTest.h"
#include "support/MallocSpy.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {
namespace {

class ReplaceWithCopyTest : public LeakCheckedTest {};

const VARIANT& V(const OwnedVariant& o) { return o.get(); }

// The storage a value owns, to tell a write in place from a new copy.
const void* Storage(const VARIANT& v) {
    if (v.vt == VT_BSTR) return v.bstrVal;
    if (v.vt & VT_ARRAY) return v.parray;
    return nullptr;
}

OwnedVariant Matrix(LONG first) {
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
    OwnedVariant v;
    v.get()->parray = SafeArrayCreate(VT_R8, 2, bounds);
    if (!v.get()->parray) return v;
    v.get()->vt = VT_ARRAY | VT_R8;
    double* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(v.get()->parray, reinterpret_cast<void**>(&data)))) {
        for (int i = 0; i < 6; ++i) data[i] = first + i + 0.5;
        SafeArrayUnaccessData(v.get()->parray);
    }
    return v;
}

OwnedVariant NullString() {
    OwnedVariant v;
    v.get()->vt = VT_BSTR;
    v.get()->bstrVal = nullptr;
    return v;
}

OwnedVariant OddBytes(const char* bytes, UINT n) {
    OwnedVariant v;
    v.get()->bstrVal = SysAllocStringByteLen(bytes, n);
    if (v.get()->bstrVal) v.get()->vt = VT_BSTR;
    return v;
}

struct Row {
    const char* label;
    std::function<OwnedVariant()> target;
    std::function<OwnedVariant()> source;
    bool inPlace;
};

class ReplaceWithCopyRows : public ReplaceWithCopyTest, public ::testing::WithParamInterface<Row> {};

TEST_P(ReplaceWithCopyRows, EndsAsAnOwnedCopyOfTheSource) {
    const Row& row = GetParam();
    OwnedVariant target = row.target();
    const OwnedVariant source = row.source();
    const std::string sourceText = source.Text();
    // What VariantCopy makes of it (a null string becomes an empty one).
    const std::string copyText = OwnedVariant(V(source)).Text();
    const void* before = Storage(V(target));
    const UINT byteLength = source.vt() == VT_BSTR ? SysStringByteLen(source.get().bstrVal) : 0;

    ASSERT_EQ(ReplaceWithCopy(target.get(), &source.get()), S_OK);

    EXPECT_EQ(target.Text(), copyText);
    EXPECT_EQ(source.Text(), sourceText);
    if (target.vt() == VT_BSTR && V(source).bstrVal) {
        EXPECT_EQ(SysStringByteLen(V(target).bstrVal), byteLength);
        if (V(target).bstrVal) {
            EXPECT_EQ(0, std::memcmp(V(target).bstrVal, source.get().bstrVal, byteLength));
        }
    }
    const void* after = Storage(V(target));
    if (after) {
        EXPECT_NE(after, Storage(source.get())) << "the target shares the source's storage";
    }
    EXPECT_EQ(after != nullptr && after == before, row.inPlace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceWithCopyRows,
    ::testing::Values(
        Row{"StringOfTheSameLength", [] { return OwnedVariant::Str(L"old!"); }, [] { return OwnedVariant::Str(L"new!"); },
            true},
        Row{"EmptyStringOverEmptyString", [] { return OwnedVariant::Str(L""); }, [] { return OwnedVariant::Str(L""); },
            true},
        Row{"OddByteLengthOfTheSameLength", [] { return OddBytes("abc", 3); }, [] { return OddBytes("xyz", 3); }, true},
        Row{"OddByteLengthOverEvenOne", [] { return OddBytes("ab", 2); }, [] { return OddBytes("xyz", 3); }, false},
        Row{"LongerString", [] { return OwnedVariant::Str(L"old"); }, [] { return OwnedVariant::Str(L"newer"); }, false},
        Row{"ShorterString", [] { return OwnedVariant::Str(L"older"); }, [] { return OwnedVariant::Str(L"new"); },
            false},
        Row{"NullStringSource", [] { return OwnedVariant::Str(L""); }, NullString, false},
        Row{"StringOverNullString", NullString, [] { return OwnedVariant::Str(L""); }, false},
        Row{"StringOverNumber", [] { return OwnedVariant::I4(5); }, [] { return OwnedVariant::Str(L"text"); }, false},
        Row{"NumberOverString", [] { return OwnedVariant::Str(L"text"); }, [] { return OwnedVariant::R8(2.5); }, false},
        Row{"NumberOverNumber", [] { return OwnedVariant::I4(5); }, [] { return OwnedVariant::Bool(true); }, false},
        Row{"StringOverArray", [] { return OwnedVariant::I4Array({1, 2}); }, [] { return OwnedVariant::Str(L"ab"); },
            false},
        Row{"ArrayOfTheSameShape", [] { return OwnedVariant::I4Array({1, 2, 3}); },
            [] { return OwnedVariant::I4Array({4, 5, 6}); }, true},
        Row{"TwoDimensionsOfTheSameShape", [] { return Matrix(0); }, [] { return Matrix(10); }, true},
        Row{"ArrayOfAnotherLength", [] { return OwnedVariant::I4Array({1, 2, 3}); },
            [] { return OwnedVariant::I4Array({4, 5}); }, false},
        Row{"ArrayWithAnotherLowerBound", [] { return OwnedVariant::I4Array({1, 2}, 0); },
            [] { return OwnedVariant::I4Array({4, 5}, 1); }, false},
        Row{"ArrayOfAnotherElementType", [] { return OwnedVariant::I2Array({1, 2}); },
            [] { return OwnedVariant::I4Array({4, 5}); }, false},
        Row{"ArrayOfStrings", [] { return OwnedVariant::StrArray({L"a", L"b"}); },
            [] { return OwnedVariant::StrArray({L"c", L"d"}); }, false},
        Row{"EmptyArrays", [] { return OwnedVariant::Array(VT_I4, nullptr, 0); },
            [] { return OwnedVariant::Array(VT_I4, nullptr, 0); }, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A vector made by SafeArrayCreateVector and one made by SafeArrayCreate
// differ in their features: the copy keeps the source's.
TEST_F(ReplaceWithCopyTest, AnArrayWithOtherFeaturesIsCopiedAnew) {
    OwnedVariant target = OwnedVariant::I4Array({1, 2});
    OwnedVariant source;
    source.get()->parray = SafeArrayCreateVector(VT_I4, 0, 2);
    ASSERT_NE(source.get()->parray, nullptr);
    source.get()->vt = VT_ARRAY | VT_I4;
    if (V(source).parray->fFeatures == V(target).parray->fFeatures) GTEST_SKIP() << "no difference here";
    const void* before = Storage(V(target));
    ASSERT_EQ(ReplaceWithCopy(target.get(), &V(source)), S_OK);
    EXPECT_NE(Storage(V(target)), before);
    EXPECT_EQ(target.Text(), source.Text());
}

// The copy is made before the old value goes: without memory for it, or
// for a kind of value VariantCopy refuses, the target keeps what it held.
TEST_F(ReplaceWithCopyTest, AFailedCopyLeavesTheTargetAsItWas) {
    OwnedVariant target = OwnedVariant::Str(L"kept");
    const OwnedVariant longer = OwnedVariant::Str(L"much longer");
    MallocSpy::Arm(1);
    const HRESULT hr = ReplaceWithCopy(target.get(), &longer.get());
    MallocSpy::Disarm();
    EXPECT_EQ(hr, E_OUTOFMEMORY);
    EXPECT_EQ(target.Text(), "VT_BSTR:\"kept\"");

    OwnedVariant array = OwnedVariant::I4Array({1, 2});
    const OwnedVariant otherArray = OwnedVariant::I4Array({1, 2, 3});
    MallocSpy::Arm(1);
    EXPECT_EQ(ReplaceWithCopy(array.get(), &otherArray.get()), E_OUTOFMEMORY);
    MallocSpy::Disarm();
    EXPECT_EQ(array.Text(), "VT_ARRAY|VT_I4:[1,2]");

    VARIANT unknownKind;
    VariantInit(&unknownKind);
    unknownKind.vt = 0x7F;
    EXPECT_TRUE(FAILED(ReplaceWithCopy(target.get(), &unknownKind)));
    EXPECT_EQ(target.Text(), "VT_BSTR:\"kept\"");
}

}  // namespace
}  // namespace talvorn::test
