// The typed branches' values: each type carries its item's count in a form
// a client can read back, strings of 8 to 32 characters, and the
// configuration line that makes such a branch.
#include <gtest/gtest.h>

#include <string>

#include "Config.h"
#include "TypedFlat.h"
#include "SimClient.h"

using namespace talvorn::sim;
using simtest::Var;

namespace {

// The count a value of a typed item stands for, read back the way a
// client would; -1 if the value has not the form of its type.
long long CountOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I2: return static_cast<unsigned short>(v.iVal);
    case VT_I4: return static_cast<unsigned long>(v.lVal);
    case VT_UI1: return v.bVal;
    case VT_R8: return v.dblVal - static_cast<long long>(v.dblVal) == 0.25 ? static_cast<long long>(v.dblVal) : -1;
    case VT_R4: return static_cast<double>(v.fltVal) - static_cast<long long>(v.fltVal) == 0.25 ? static_cast<long long>(v.fltVal) : -1;
    case VT_DATE: return static_cast<long long>((v.date - 36526.0) * 86400.0 + 0.5);
    case VT_BSTR: {
        if (!v.bstrVal || v.bstrVal[0] != L'#') return -1;
        return std::wcstoll(v.bstrVal + 1, nullptr, 10);
    }
    default: return -1;
    }
}

}  // namespace

TEST(TypedFlatTest, EachTypeCarriesItsCount) {
    struct Row {
        VARTYPE vt;
        uint32_t k;
        long long expected;  // what the value reads back as
    };
    const Row rows[] = {
        {VT_I4, 1234567, 1234567}, {VT_I2, 70000, 70000 - 65536}, {VT_UI1, 300, 300 - 256},
        {VT_R8, 99, 99},           {VT_R4, 12, 12},               {VT_DATE, 86400 * 3 + 7, 86400 * 3 + 7},
        {VT_BSTR, 4711, 4711},
    };
    for (const Row& r : rows) {
        Var v;
        TypedFlatValue(r.vt, 3, r.k, &v.v);
        EXPECT_EQ(r.vt, v.v.vt) << r.vt;
        EXPECT_EQ(r.expected, CountOf(v.v)) << r.vt;
    }
}

TEST(TypedFlatTest, BooleansAlternateWithTheCount) {
    Var even, odd;
    TypedFlatValue(VT_BOOL, 0, 10, &even.v);
    TypedFlatValue(VT_BOOL, 0, 11, &odd.v);
    ASSERT_EQ(VT_BOOL, even.v.vt);
    ASSERT_EQ(VT_BOOL, odd.v.vt);
    EXPECT_EQ(VARIANT_FALSE, even.v.boolVal);
    EXPECT_EQ(VARIANT_TRUE, odd.v.boolVal);
}

TEST(TypedFlatTest, StringsRunFromEightToThirtyTwoCharacters) {
    UINT shortest = 1000, longest = 0;
    for (uint32_t item = 0; item < 50; ++item) {
        // A count too long for the shortest string still shows whole.
        Var v;
        TypedFlatValue(VT_BSTR, item, 1234567890u, &v.v);
        ASSERT_EQ(VT_BSTR, v.v.vt);
        const UINT n = SysStringLen(v.v.bstrVal);
        shortest = std::min(shortest, n);
        longest = std::max(longest, n);
        EXPECT_EQ(1234567890, CountOf(v.v)) << item;
    }
    EXPECT_EQ(11u, shortest) << "\"#1234567890\" is longer than the shortest padding";
    EXPECT_EQ(32u, longest);
    Var small;
    TypedFlatValue(VT_BSTR, 0, 5, &small.v);
    EXPECT_EQ(std::wstring(L"#5......"), std::wstring(small.v.bstrVal, SysStringLen(small.v.bstrVal)));
}

TEST(TypedFlatTest, ArraysHoldFourCountsFromK) {
    Var v;
    TypedFlatValue(VT_ARRAY | VT_I2, 0, 100, &v.v);
    ASSERT_EQ(VT_ARRAY | VT_I2, v.v.vt);
    ASSERT_EQ(4u, v.v.parray->rgsabound[0].cElements);
    EXPECT_EQ(0, v.v.parray->rgsabound[0].lLbound);
    const SHORT* e = static_cast<const SHORT*>(v.v.parray->pvData);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(100 + i, e[i]);
}

TEST(TypedFlatTest, TheConfigurationLineMakesABranch) {
    Config c;
    std::wstring error;
    ASSERT_TRUE(ParseConfig(L"typed-branch Mixed 7 I2,I4,R8,BOOL,BSTR,DATE,I2[]\nitem A.B I4 register\n", &c, &error))
        << std::string(error.begin(), error.end());
    ASSERT_EQ(1u, c.typedBranches.size());
    const TypedBranch& b = c.typedBranches[0];
    EXPECT_EQ(L"Mixed", b.name);
    EXPECT_EQ(7u, b.size);
    const std::vector<VARTYPE> expected = {VT_I2, VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_DATE, VT_ARRAY | VT_I2};
    EXPECT_EQ(expected, b.types);
    EXPECT_EQ(1u, c.items.size()) << "a typed branch is no item line: the file's items replace the defaults";
}
