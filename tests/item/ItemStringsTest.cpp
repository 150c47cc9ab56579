// The item's ID and access path, kept in the object's own allocation when
// the group makes it (OPCItem::Make) or in a block of its own when it is
// given them later (Init): both kinds answer with exactly the strings they
// were given, embedded nulls and empty strings included, and build a
// definition with each string terminated where the server reads it.
#include <gtest/gtest.h>

#include <string>

#include "frame/Scoped.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"

namespace talvorn::test {
namespace {

struct StringsRow {
    const char* label;
    std::wstring itemID;
    std::wstring accessPath;
    bool made;   // by Make; otherwise new and the Init that takes strings
};

class ItemStringsFixture : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;
};

class ItemStringsTest : public ItemStringsFixture, public ::testing::WithParamInterface<StringsRow> {
protected:

    static std::wstring Held(BSTR b) { return std::wstring(b, SysStringLen(b)); }

    // The item, its construction reference held by the returned owner.
    ComPtr<IOPCItemDisp> MakeItem(const StringsRow& row, OPCItem** item) {
        if (row.made) {
            *item = OPCItem::Make(row.accessPath, row.itemID);
            if (*item) (*item)->Init(conn.itemMgt.get(), TRUE, VT_EMPTY, 5);
        } else {
            *item = new OPCItem();
            ScopedBstr id, path;
            id.reset(SysAllocStringLen(row.itemID.data(), static_cast<UINT>(row.itemID.size())));
            path.reset(SysAllocStringLen(row.accessPath.data(), static_cast<UINT>(row.accessPath.size())));
            EXPECT_EQ((*item)->Init(conn.itemMgt.get(), path.get(), id.get(), TRUE, VT_EMPTY, 5), S_OK);
        }
        if (!*item) return {};
        return ComPtr<IOPCItemDisp>::Attach(static_cast<IOPCItemDisp*>((*item)->GetIDispatch()));
    }
};

TEST_P(ItemStringsTest, TheItemAnswersWithTheStringsItWasGiven) {
    const StringsRow& row = GetParam();
    OPCItem* item = nullptr;
    ComPtr<IOPCItemDisp> disp = MakeItem(row, &item);
    ASSERT_TRUE(disp);

    EXPECT_EQ(std::wstring(item->ItemID()), row.itemID);
    EXPECT_EQ(std::wstring(item->AccessPath()), row.accessPath);
    // Each view is followed by its terminator.
    EXPECT_EQ(item->ItemID().data()[row.itemID.size()], L'\0');
    EXPECT_EQ(item->AccessPath().data()[row.accessPath.size()], L'\0');

    ScopedBstr id, path;
    ASSERT_EQ(disp->get_ItemID(id.put()), S_OK);
    ASSERT_EQ(disp->get_AccessPath(path.put()), S_OK);
    ASSERT_NE(id.get(), nullptr);
    ASSERT_NE(path.get(), nullptr);
    EXPECT_EQ(Held(id.get()), row.itemID);
    EXPECT_EQ(Held(path.get()), row.accessPath);

    // What a server reads of the definition: each string up to its first
    // null, as with the BSTRs the definition held before.
    OPCITEMDEF def;
    item->BuildItemDef(&def);
    ASSERT_NE(def.szItemID, nullptr);
    ASSERT_NE(def.szAccessPath, nullptr);
    EXPECT_EQ(std::wstring(def.szItemID), std::wstring(row.itemID.c_str()));
    EXPECT_EQ(std::wstring(def.szAccessPath), std::wstring(row.accessPath.c_str()));
    EXPECT_EQ(Held(def.szItemID), row.itemID);
    EXPECT_EQ(Held(def.szAccessPath), row.accessPath);
    SysFreeString(def.szItemID);
    SysFreeString(def.szAccessPath);

    // The definition AddItems sends reads the item's own strings.
    OPCITEMDEF inPlace;
    item->BuildItemDefInPlace(&inPlace);
    EXPECT_EQ(inPlace.szItemID, item->ItemID().data());
    EXPECT_EQ(inPlace.szAccessPath, item->AccessPath().data());
    EXPECT_EQ(std::wstring(inPlace.szItemID), std::wstring(row.itemID.c_str()));
    EXPECT_EQ(std::wstring(inPlace.szAccessPath), std::wstring(row.accessPath.c_str()));
    EXPECT_EQ(inPlace.hClient, 5u);
    EXPECT_EQ(inPlace.bActive, TRUE);
    EXPECT_EQ(inPlace.vtRequestedDataType, VT_EMPTY);
}

const StringsRow kRows[] = {
    {"MadeWithBoth", L"Plant.Line1.Speed", L"PLC7", true},
    {"MadeWithoutPath", L"Tag0", L"", true},
    {"MadeWithNeither", L"", L"", true},
    {"MadeWithOnlyPath", L"", L"Path", true},
    {"MadeWithEmbeddedNull", std::wstring(L"Tag\0Tail", 8), std::wstring(L"P\0Q", 3), true},
    {"MadeWithLongID", std::wstring(5000, L'x') + L"end", L"Path", true},
    {"GivenBoth", L"Plant.Line1.Speed", L"PLC7", false},
    {"GivenNeither", L"", L"", false},
    {"GivenEmbeddedNull", std::wstring(L"Tag\0Tail", 8), std::wstring(L"P\0Q", 3), false},
};

INSTANTIATE_TEST_SUITE_P(Rows, ItemStringsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.label); });

// A second Init with strings replaces the strings of the first.
TEST_F(ItemStringsFixture, ASecondInitReplacesTheStrings) {
    OPCItem* item = new OPCItem();
    ComPtr<IOPCItemDisp> disp = ComPtr<IOPCItemDisp>::Attach(static_cast<IOPCItemDisp*>(item->GetIDispatch()));
    ScopedBstr id1(L"First"), path1(L"P1"), id2(L"Second.Item"), path2(L"");
    ASSERT_EQ(item->Init(conn.itemMgt.get(), path1.get(), id1.get(), TRUE, VT_EMPTY, 1), S_OK);
    ASSERT_EQ(item->Init(conn.itemMgt.get(), path2.get(), id2.get(), TRUE, VT_EMPTY, 2), S_OK);
    EXPECT_EQ(std::wstring(item->ItemID()), L"Second.Item");
    EXPECT_EQ(std::wstring(item->AccessPath()), L"");
    EXPECT_EQ(item->ClientHandle(), 2);
}

// Null BSTRs are empty strings.
TEST_F(ItemStringsFixture, NullStringsAreEmpty) {
    OPCItem* item = new OPCItem();
    ComPtr<IOPCItemDisp> disp = ComPtr<IOPCItemDisp>::Attach(static_cast<IOPCItemDisp*>(item->GetIDispatch()));
    ASSERT_EQ(item->Init(conn.itemMgt.get(), nullptr, nullptr, TRUE, VT_EMPTY, 1), S_OK);
    EXPECT_TRUE(item->ItemID().empty());
    EXPECT_TRUE(item->AccessPath().empty());
    EXPECT_EQ(item->AccessPath().data()[0], L'\0');
}

}  // namespace
}  // namespace talvorn::test
