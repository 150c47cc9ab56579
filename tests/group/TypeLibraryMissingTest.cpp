// Group and item objects built while the type library is not registered:
// one "Can´t find type library!" per object, and a group that keeps none of
// its creation arguments; and what a client callback run inside one of
// those boxes may do to the call that shows them. The library is
// unregistered only around the constructions (TypeLibraryAbsence.h). These
// cases run alone (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"
#include "support/BoxReentry.h"
#include "support/MessageBoxWatcher.h"
#include "support/TypeLibraryAbsence.h"

namespace talvorn::test {
namespace {

const wchar_t kNoTypeLibrary[] = L"Can\u00B4t find type library!";

class TypeLibraryMissing : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;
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
        EXPECT_TRUE(g->Name().empty());
        EXPECT_EQ(g->ClientGroupHandle(), 0u);
        EXPECT_EQ(g->UpdateRate(), 0u);
        EXPECT_EQ(g->Active(), 0);
        EXPECT_EQ(g->ServerInterface(), nullptr);
        EXPECT_EQ(g->ItemMgtTypeInfo(), nullptr);
        EXPECT_EQ(g->GroupStateTypeInfo(), nullptr);
        EXPECT_EQ(g->SyncIOTypeInfo(), nullptr);
        EXPECT_EQ(g->AsyncIOTypeInfo(), nullptr);
        // Late binding finds nothing, and says so.
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"Count");
        EXPECT_EQ(DISP_E_UNKNOWNNAME, g->ItemMgtPart().GetIDsOfNames(IID_NULL, &name, 1, 9, &id));
    }
    EXPECT_EQ(conn.server->RefCount(), serverRefs);
    EXPECT_EQ(item->TypeInfo(), nullptr);
    EXPECT_EQ(item->ClientHandle(), -1);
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
    EXPECT_EQ(3u, group->Items().size());
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(nullptr, args.Object(i));
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"ItemID");
        EXPECT_EQ(DISP_E_UNKNOWNNAME, args.Object(i)->GetIDsOfNames(IID_NULL, &name, 1, 9, &id))
            << "item " << i << " has no type information";
    }
}

// A client callback dispatched by the box of one of the items removes the
// group (its server object disconnects it) and drops the last reference to
// it: the call ends with E_FAIL, hands out no item and reaches no OPC call,
// and the items made so far end.
TEST_F(TypeLibraryMissing, AddItemsOfAGroupRemovedInsideAnItemsBox) {
    for (size_t atBox : {1u, 2u}) {
        SCOPED_TRACE(atBox);
        MessageBoxWatcher::Global().Clear();
        TestGroup group(conn);
        OPCGroup* g = group.release();
        BoxReentry reentry(atBox, [g] {
            g->Disconnect();
            g->GetIDispatch()->Release();
        });
        AddItemsArgs args({L"A", L"B", L"C"}, {true, true, true}, {1, 2, 3});
        HRESULT hr = E_UNEXPECTED;
        WithoutTypeLibrary([&] { hr = args.Call(&g->ItemMgtPart(), 3); });
        EXPECT_TRUE(reentry.Ran());
        EXPECT_EQ(E_FAIL, hr);
        EXPECT_EQ(MessageBoxWatcher::Global().Texts().size(), atBox) << "items made after the removal";
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(nullptr, args.Object(i)) << "item " << i;
        EXPECT_EQ(conn.Log().Count("IOPCItemMgt::AddItems"), 0u) << conn.Log().Dump();
        EXPECT_TRUE(conn.fake->Items().empty());
    }
}

}  // namespace
}  // namespace talvorn::test
