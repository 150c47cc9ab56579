// The enumerations of constants that TALVORN.dll's type library carries,
// compared with tests/frame/ExpectedConstants.h: each enumeration by name,
// its constants in order with their values, and each constant bound by its
// bare name through ITypeComp, the way VBA and a .wsf <reference> look a
// constant up.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "frame/ComPtr.h"
#include "tests/frame/ExpectedConstants.h"
#include "support/Narrowing.h"

namespace {

using talvorn::test::LowBytes;

using talvorn::ComPtr;
namespace ex = talvorn::expected;

class TypeLibraryConstantsTest : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring dll(path, n);
        dll = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"TALVORN.dll";
        ASSERT_EQ(S_OK, LoadTypeLibEx(dll.c_str(), REGKIND_NONE, lib.put()));
    }

    // The enumeration of that name, or null.
    ComPtr<ITypeInfo> FindEnumeration(const wchar_t* name) {
        ComPtr<ITypeInfo> found;
        for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
            TYPEKIND kind;
            if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_ENUM) continue;
            BSTR b = nullptr;
            if (FAILED(lib->GetDocumentation(static_cast<INT>(i), &b, nullptr, nullptr, nullptr))) continue;
            const bool match = b && wcscmp(b, name) == 0;
            SysFreeString(b);
            if (match && SUCCEEDED(lib->GetTypeInfo(i, found.put()))) break;
        }
        return found;
    }

    ComPtr<ITypeLib> lib;
};

TEST_F(TypeLibraryConstantsTest, EveryEnumerationHoldsItsConstantsInOrder) {
    for (const ex::ExpectedEnumeration& want : ex::kEnumerations) {
        SCOPED_TRACE(LowBytes(want.name));
        ComPtr<ITypeInfo> ti = FindEnumeration(want.name);
        ASSERT_TRUE(ti) << "no enumeration";
        TYPEATTR* attr = nullptr;
        ASSERT_EQ(S_OK, ti->GetTypeAttr(&attr));
        const UINT vars = attr->cVars;
        ti->ReleaseTypeAttr(attr);
        ASSERT_EQ(static_cast<UINT>(want.count), vars);
        for (UINT v = 0; v < vars; ++v) {
            VARDESC* vd = nullptr;
            ASSERT_EQ(S_OK, ti->GetVarDesc(v, &vd));
            BSTR name = nullptr;
            UINT got = 0;
            EXPECT_EQ(S_OK, ti->GetNames(vd->memid, &name, 1, &got));
            EXPECT_STREQ(want.constants[v].name, name);
            EXPECT_EQ(VAR_CONST, vd->varkind);
            ASSERT_TRUE(vd->lpvarValue);
            VARIANT value;
            VariantInit(&value);
            EXPECT_EQ(S_OK, VariantChangeType(&value, vd->lpvarValue, 0, VT_I4));
            EXPECT_EQ(want.constants[v].value, value.lVal) << LowBytes(want.constants[v].name);
            SysFreeString(name);
            ti->ReleaseVarDesc(vd);
        }
    }
}

// A client binds a constant by its bare name (case-insensitive, as VBA does)
// and gets its value without knowing the enumeration.
TEST_F(TypeLibraryConstantsTest, EveryConstantBindsByItsNameAlone) {
    ComPtr<ITypeComp> comp;
    ASSERT_EQ(S_OK, lib->GetTypeComp(comp.put()));
    for (const ex::ExpectedEnumeration& e : ex::kEnumerations) {
        for (int c = 0; c < e.count; ++c) {
            std::wstring name = e.constants[c].name;
            SCOPED_TRACE(LowBytes(name));
            for (auto& ch : name) ch = static_cast<wchar_t>(towlower(ch));
            ULONG hash = LHashValOfNameSys(SYS_WIN32, 9, name.c_str());
            ComPtr<ITypeInfo> ti;
            DESCKIND kind = DESCKIND_NONE;
            BINDPTR bound = {};
            ASSERT_EQ(S_OK, comp->Bind(&name[0], hash, 0, ti.put(), &kind, &bound));
            ASSERT_EQ(DESCKIND_VARDESC, kind);
            VARIANT value;
            VariantInit(&value);
            EXPECT_EQ(S_OK, VariantChangeType(&value, bound.lpvardesc->lpvarValue, 0, VT_I4));
            EXPECT_EQ(e.constants[c].value, value.lVal);
            ti->ReleaseVarDesc(bound.lpvardesc);
        }
    }
}

}  // namespace
