// Group and item objects built while the type library is not registered:
// one "Can´t find type library!" per object, and a group that keeps none of
// its creation arguments. The library is unregistered only around the
// constructions and registered again the way the module registers it, so
// the prefix ends as it started. These cases run alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test {
namespace {

const wchar_t kNoTypeLibrary[] = L"Can\u00B4t find type library!";

class TypeLibraryMissing : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;

    // Runs `build` with the type library unregistered.
    template <class F>
    void WithoutTypeLibrary(F build) {
        BSTR path = nullptr;
        ASSERT_EQ(S_OK, QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 9, &path)) << "type library not registered";
        std::wstring file(path, SysStringLen(path));
        SysFreeString(path);
        // Both locales it is registered under: a lookup for locale 9 falls
        // back to the neutral one.
        HRESULT hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 9, SYS_WIN32);
        const bool neutral = SUCCEEDED(QueryPathOfRegTypeLib(LIBID_TALVORN, 1, 0, 0, &path));
        SysFreeString(path);
        if (SUCCEEDED(hrUnregister) && neutral) hrUnregister = UnRegisterTypeLib(LIBID_TALVORN, 1, 0, 0, SYS_WIN32);
        if (SUCCEEDED(hrUnregister)) build();
        // Registered again before anything is asserted, whatever happened.
        ComPtr<ITypeLib> lib;
        const HRESULT hrLoad = LoadTypeLibEx(file.c_str(), REGKIND_NONE, lib.put());
        const HRESULT hrRegister =
            lib ? RegisterTypeLib(lib.get(), const_cast<LPOLESTR>(file.c_str()), nullptr) : hrLoad;
        if (neutral) {
            const std::wstring key = L"TypeLib\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}\\1.0\\0\\win32";
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, file.c_str(),
                                                  static_cast<DWORD>(file.size() * sizeof(wchar_t))));
        }
        for (LCID lcid : {LCID(9), LCID(0)}) {
            ComPtr<ITypeLib> again;
            EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TALVORN, 1, 0, lcid, again.put())) << "locale " << lcid;
        }
        ASSERT_EQ(S_OK, hrUnregister);
        ASSERT_EQ(S_OK, hrRegister);
    }
};

TEST_F(TypeLibraryMissing, EachGroupAndItemShowsTheBoxOnce) {
    const ULONG serverRefs = conn.server->RefCount();
    OPCGroup* named = nullptr;
    OPCGroup* unnamed = nullptr;
    OPCItem* item = nullptr;
    OPCGroup* plain = nullptr;
    WithoutTypeLibrary([&] {
        named = new OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 500, 9, L"Named", nullptr);
        unnamed = new OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 500, 9, nullptr, nullptr);
        item = new OPCItem();
        plain = new OPCGroup();   // the default constructor loads nothing
    });
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(MessageBoxWatcher::Global().Texts(),
              (std::vector<std::wstring>{kNoTypeLibrary, kNoTypeLibrary, kNoTypeLibrary}));

    for (OPCGroup* g : {named, unnamed}) {
        EXPECT_TRUE(g->m_strName.empty());
        EXPECT_EQ(g->m_hClientGroup, 0u);
        EXPECT_EQ(g->m_dwUpdateRate, 0u);
        EXPECT_EQ(g->m_bActive, 0);
        EXPECT_EQ(g->m_pOPCServer, nullptr);
        EXPECT_EQ(g->m_pTypeInfoItemMgt, nullptr);
        EXPECT_EQ(g->m_pTypeInfoGroupState, nullptr);
        EXPECT_EQ(g->m_pTypeInfoSyncIO, nullptr);
        EXPECT_EQ(g->m_pTypeInfoAsyncIO, nullptr);
        // Late binding finds nothing, and says so.
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"Count");
        EXPECT_EQ(DISP_E_UNKNOWNNAME, g->m_xItemMgt.GetIDsOfNames(IID_NULL, &name, 1, 9, &id));
    }
    EXPECT_EQ(conn.server->RefCount(), serverRefs);
    EXPECT_EQ(item->m_pTypeInfo, nullptr);
    EXPECT_EQ(item->m_hClient, -1);
    EXPECT_EQ(conn.Log().Size(), 0u);

    named->GetIDispatch()->Release();
    unnamed->GetIDispatch()->Release();
    plain->GetIDispatch()->Release();
    item->GetIDispatch()->Release();
}

// The items of one AddItems call share one load of the type library; when
// that load fails, each item still reports it, once, and is still added.
TEST_F(TypeLibraryMissing, EachItemOfOneAddItemsShowsTheBoxOnce) {
    TestGroup group(conn);
    AddItemsArgs args({L"A", L"B", L"C"}, {true, true, true}, {1, 2, 3});
    HRESULT hr = E_UNEXPECTED;
    WithoutTypeLibrary([&] { hr = args.Call(group.Mgt(), 3); });
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(MessageBoxWatcher::Global().Texts(),
              (std::vector<std::wstring>{kNoTypeLibrary, kNoTypeLibrary, kNoTypeLibrary}));
    EXPECT_EQ(3u, group->m_mapItems.size());
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(nullptr, args.Object(i));
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"ItemID");
        EXPECT_EQ(DISP_E_UNKNOWNNAME, args.Object(i)->GetIDsOfNames(IID_NULL, &name, 1, 9, &id))
            << "item " << i << " has no type information";
    }
}

}  // namespace
}  // namespace talvorn::test
