// Item management of a connected group against the fake OPC group: the
// handle convention, the fixed order of AddItems, what becomes of refused
// items and of the item objects of a failed call, and the list methods'
// per-item rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frame/LiveObjects.h"
#include "group/GroupTestSupport.h"
#include "support/FakeDescribe.h"
#include "support/LeakCheckedTest.h"

namespace talvorn::test {
namespace {

// The literal does not fit a signed 32-bit long and is therefore unsigned; the cast makes it the
// negative HRESULT that the error arrays are compared with.
const HRESULT kUnknownItem = static_cast<HRESULT>(0xC0040007L);   // OPC_E_UNKNOWNITEMID

// Leaves out interface queries, so the expected lists name the OPC calls alone and do not depend
// on how often an interface is asked for.
std::vector<std::string> Work(FakeCallLog& log) { return log.NamesWithoutQueryInterface(); }

// The expected handles rest on the fake's numbering: an item without a rule for its handle gets
// the next number from 1000 up, and a refused item uses up none.
class ItemMgtTest : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;
    TestGroup group{conn};

    IOPCItemMgtDisp* mgt() { return group.Mgt(); }
    // Adds items A, B, ... (all active) and returns their arguments, which
    // hold the client's references.
    std::unique_ptr<AddItemsArgs> AddTwo() {
        // A gets server handle 1000 and client handle 11, B gets 1001 and 12. Keep the result in a
        // variable for as long as the items are needed from the client's side: dropping it
        // releases the client's references and changes the reference and live object counts.
        auto a = std::make_unique<AddItemsArgs>(std::initializer_list<const wchar_t*>{L"A", L"B"},
                                                std::initializer_list<bool>{true, true},
                                                std::initializer_list<LONG>{11, 12});
        EXPECT_EQ(S_OK, a->Call(mgt(), 2));
        // Clearing the log here lets a test check for exactly the calls it makes itself.
        conn.Log().Clear();
        return a;
    }
};

// The order is fixed by what is known when. A server handle exists only after AddItems returns, so
// rebinding needs a second call. Activation comes last because an inactive item sends no data
// changes, so none can arrive under a handle the group does not look up.
TEST_F(ItemMgtTest, AddItemsAddsInactiveRebindsThenActivatesTheActiveOnes) {
    AddItemsArgs a({L"A", L"B", L"C"}, {true, false, true}, {11, 12, 13});
    ASSERT_EQ(S_OK, a.Call(mgt(), 3));

    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::AddItems", "IOPCItemMgt::SetClientHandles",
                                                          "IOPCItemMgt::SetActiveState"}))
        << conn.Log().Dump();
    FakeCall add = conn.Log().Last("IOPCItemMgt::AddItems");
    EXPECT_EQ(add.Arg("dwCount"), "3");
    // Each item is sent inactive, whatever the client asked for, and still with the client's own
    // handle: for i = 1 the key is "pItemArray[1]." and hClient is 12.
    for (int i = 0; i < 3; ++i) {
        std::string k = "pItemArray[" + std::to_string(i) + "].";
        SCOPED_TRACE(k);
        EXPECT_EQ(add.Arg(k + "bActive"), "0");
        EXPECT_EQ(add.Arg(k + "hClient"), std::to_string(11 + i));
        EXPECT_EQ(add.Arg(k + "szAccessPath"), "");   // empty, not null
        EXPECT_EQ(add.Arg(k + "vtRequestedDataType"), "0");
        EXPECT_EQ(add.Arg(k + "dwBlobSize"), "0");
        EXPECT_EQ(add.Arg(k + "pBlob"), "<null>");
    }
    // After the rebinding both lists are equal, so the server's callbacks name an item by the
    // handle that is also its key in the group's table.
    FakeCall rebind = conn.Log().Last("IOPCItemMgt::SetClientHandles");
    EXPECT_EQ(rebind.Arg("phServer"), "[1000,1001,1002]");
    EXPECT_EQ(rebind.Arg("phClient"), "[1000,1001,1002]");
    // B was asked for as inactive, so its handle 1001 is missing from the list.
    FakeCall activate = conn.Log().Last("IOPCItemMgt::SetActiveState");
    EXPECT_EQ(activate.Arg("phServer"), "[1000,1002]");
    EXPECT_EQ(activate.Arg("bActive"), "1");

    // The client's arrays are filled by position. The types and access rights are what the fake
    // reports for items without a rule.
    EXPECT_EQ(I4s(a.serverHandles), (std::vector<LONG>{1000, 1001, 1002}));
    EXPECT_EQ(I4s(a.errors), (std::vector<LONG>{0, 0, 0}));
    EXPECT_EQ(I4s(a.canonicalTypes), (std::vector<LONG>{VT_I4, VT_I4, VT_I4}));
    EXPECT_EQ(I4s(a.accessRights), (std::vector<LONG>{3, 3, 3}));

    // The OPC server knows each item by its server handle as client handle;
    // the item objects keep the client's handle.
    ASSERT_EQ(group->Items().size(), 3u);
    const VARIANT_BOOL expectedActive[] = {VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE};
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const DWORD h = 1000 + i;
        EXPECT_EQ(conn.fake->FindItem(h)->hClient, h);
        EXPECT_EQ(conn.fake->FindItem(h)->active, expectedActive[i] ? TRUE : FALSE);
        OPCItem* item = TableItem(group.get(), h);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(a.Object(i), item->GetIDispatch());
        EXPECT_EQ(item->Dispatch(), item->GetIDispatch());
        // The count is read before the query below, which adds a reference of its own.
        EXPECT_EQ(item->RefCount(), 2);   // the table's and the client's
        EXPECT_EQ(item->ServerHandle(), h);
        EXPECT_EQ(item->AccessRights(), 3u);
        ComPtr<IOPCItemDisp> disp;
        ASSERT_EQ(S_OK, item->GetIDispatch()->QueryInterface(IID_IOPCItemDisp, disp.put_void()));
        LONG client = 0;
        // The client sees 11, 12 and 13 here, although the server now holds 1000 to 1002 as client
        // handles.
        EXPECT_EQ(S_OK, disp->get_ClientHandle(&client));
        EXPECT_EQ(client, static_cast<LONG>(11 + i));
        VARIANT_BOOL active = 0;
        EXPECT_EQ(S_OK, disp->get_Active(&active));
        EXPECT_EQ(active, expectedActive[i]);
    }
    LONG count = 0;
    EXPECT_EQ(S_OK, mgt()->get_Count(&count));
    EXPECT_EQ(count, 3);
}

// With nothing to activate, the third step is dropped and not sent with an empty handle list.
TEST_F(ItemMgtTest, AddItemsWithNoActiveItemNeverCallsSetActiveState) {
    AddItemsArgs a({L"A", L"B"}, {false, false}, {1, 2});
    ASSERT_EQ(S_OK, a.Call(mgt(), 2));
    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::AddItems", "IOPCItemMgt::SetClientHandles"}));
    EXPECT_FALSE(conn.fake->FindItem(1000)->active);
    EXPECT_FALSE(conn.fake->FindItem(1001)->active);
}

// One refusal makes the whole call S_FALSE but does not undo the others. Results keep the client's
// positions, so the refused item shows 0 and null in the middle, while the lists sent to the
// server close the gap: [1000,0,1001] for the client, [1000,1001] for the rebinding.
TEST_F(ItemMgtTest, AddItemsWithARejectedItemKeepsTheOthers) {
    conn.fake->itemRules[L"Bad"].error = kUnknownItem;
    const long live = TalvornLiveObjectCount();
    AddItemsArgs a({L"A", L"Bad", L"C"}, {true, true, false}, {1, 2, 3});
    EXPECT_EQ(S_FALSE, a.Call(mgt(), 3));

    EXPECT_EQ(I4s(a.errors), (std::vector<LONG>{0, kUnknownItem, 0}));
    EXPECT_EQ(I4s(a.serverHandles), (std::vector<LONG>{1000, 0, 1001}));
    EXPECT_NE(a.Object(0), nullptr);
    EXPECT_EQ(a.Object(1), nullptr);
    EXPECT_NE(a.Object(2), nullptr);
    EXPECT_EQ(TalvornLiveObjectCount(), live + 2);   // the refused item's object is gone
    EXPECT_EQ(group->Items().size(), 2u);
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetClientHandles").Arg("phServer"), "[1000,1001]");
    // C was accepted but asked for as inactive, so A alone is activated.
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetActiveState").Arg("phServer"), "[1000]");
}

// Both errors come back as the server gave them, each in its place. With no accepted item left
// there is nothing to rebind, and the call ends after the first step, still with S_FALSE and not
// with a failure code.
TEST_F(ItemMgtTest, AddItemsWithEveryItemRejected) {
    conn.fake->itemRules[L"X"].error = kUnknownItem;
    conn.fake->itemRules[L"Y"].error = E_INVALIDARG;
    const long live = TalvornLiveObjectCount();
    AddItemsArgs a({L"X", L"Y"}, {true, true}, {1, 2});
    EXPECT_EQ(S_FALSE, a.Call(mgt(), 2));
    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::AddItems"}));
    EXPECT_EQ(I4s(a.errors), (std::vector<LONG>{kUnknownItem, E_INVALIDARG}));
    EXPECT_EQ(I4s(a.serverHandles), (std::vector<LONG>{0, 0}));
    EXPECT_EQ(a.Object(0), nullptr);
    EXPECT_EQ(a.Object(1), nullptr);
    EXPECT_EQ(TalvornLiveObjectCount(), live);
    EXPECT_TRUE(group->Items().empty());
}

// Zero is a valid count, unlike a negative one: the server is asked with an empty list and its
// answer decides. The array's single element lies beyond the count and stays null.
TEST_F(ItemMgtTest, AddItemsWithCountZeroStillAsksTheServer) {
    AddItemsArgs a({L"A"}, {true}, {1});
    EXPECT_EQ(S_FALSE, a.Call(mgt(), 0));
    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::AddItems"}));
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::AddItems").Arg("dwCount"), "0");
    EXPECT_EQ(a.Object(0), nullptr);
}

// The rules make the server answer with handle 5 twice. The table has one entry per handle, so the
// first object keeps it. The call is still S_OK, and the client gets two separate objects.
TEST_F(ItemMgtTest, AddItemsWithADuplicateServerHandleKeepsTheFirstObject) {
    conn.fake->itemRules[L"A"].hServer = 5;
    conn.fake->itemRules[L"B"].hServer = 5;
    const long live = TalvornLiveObjectCount();
    AddItemsArgs a({L"A", L"B"}, {true, true}, {1, 2});
    EXPECT_EQ(S_OK, a.Call(mgt(), 2));
    ASSERT_EQ(group->Items().size(), 1u);
    EXPECT_EQ(TableItem(group.get(), 5)->GetIDispatch(), a.Object(0));
    ASSERT_NE(a.Object(1), nullptr);
    EXPECT_EQ(TalvornLiveObjectCount(), live + 2);

    // The second object lives on the client's reference alone, detached.
    ComPtr<IOPCItemDisp> second;
    ASSERT_EQ(S_OK, a.Object(1)->QueryInterface(IID_IOPCItemDisp, second.put_void()));
    // Without a connection the write fails, while the item ID below is still answered from the
    // object itself. The temporary owner lives until the whole expression ends, so the shallow
    // copy passed by V stays valid during the call.
    EXPECT_EQ(E_FAIL, second->Write(V(OwnedVariant::I4(1))));
    BSTR id = nullptr;
    EXPECT_EQ(S_OK, second->get_ItemID(&id));
    EXPECT_STREQ(id, L"B");
    SysFreeString(id);
    second.reset();

    IDispatch* found = nullptr;
    // A lookup by the shared handle leads to the first object. The second can be reached only
    // through the pointer the client was given.
    EXPECT_EQ(S_OK, mgt()->Item(V(OwnedVariant::I4(5)), &found));
    EXPECT_EQ(found, a.Object(0));
    if (found) found->Release();
}

// One way for AddItems to fail as a whole: how the fake is programmed, the result the client must
// see, and the exact calls the server should have heard by then.
struct WholeFailureCase {
    const char* label;
    void (*program)(FakeOpcGroup&);
    HRESULT expected;
    std::vector<std::string> calls;
};
// Googletest finds this by its name and prints the label instead of the raw bytes of the case.
void PrintTo(const WholeFailureCase& c, std::ostream* os) { *os << c.label; }

class AddItemsWholeFailure : public ItemMgtTest, public ::testing::WithParamInterface<WholeFailureCase> {};

// Whatever the call put into ItemObjects is taken back: the elements are
// null and no item object outlives the call.
TEST_P(AddItemsWholeFailure, LeavesNoItemObjectBehind) {
    const WholeFailureCase& c = GetParam();
    // The fake is programmed before the live objects are counted, so the count compared at the end
    // covers the call alone.
    c.program(*conn.fake);
    const long live = TalvornLiveObjectCount();
    AddItemsArgs a({L"A", L"B"}, {true, true}, {1, 2});
    EXPECT_EQ(c.expected, a.Call(mgt(), 2));
    // The list shows where the call stopped. Neither expected list contains SetActiveState,
    // although both items were asked for as active.
    EXPECT_EQ(Work(conn.Log()), c.calls);
    EXPECT_EQ(a.Object(0), nullptr);
    EXPECT_EQ(a.Object(1), nullptr);
    EXPECT_EQ(TalvornLiveObjectCount(), live);
    EXPECT_TRUE(group->Items().empty());
}

// The two points at which a call can stop: at the answer to AddItems, or at the rebinding that
// follows it.
const std::vector<std::string> kAddOnly{"IOPCItemMgt::AddItems"};
const std::vector<std::string> kAddRebind{"IOPCItemMgt::AddItems", "IOPCItemMgt::SetClientHandles"};

// The server's own failure code is passed on, while a missing result or error array becomes
// E_FAIL. A rebinding answered with S_FALSE counts as a whole failure too: an item left with the
// client's handle at the server could not be found again by its server handle.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddItemsWholeFailure,
    ::testing::Values(
        WholeFailureCase{"ServerFails", [](FakeOpcGroup& g) { g.addItems.hr = E_OUTOFMEMORY; }, E_OUTOFMEMORY,
                         kAddOnly},
        WholeFailureCase{"NoResults", [](FakeOpcGroup& g) { g.addItems.omitResults = true; }, E_FAIL, kAddOnly},
        WholeFailureCase{"NoErrors", [](FakeOpcGroup& g) { g.addItems.omitErrors = true; }, E_FAIL, kAddOnly},
        WholeFailureCase{"RebindFails", [](FakeOpcGroup& g) { g.setClientHandles.hr = E_FAIL; }, E_FAIL,
                         kAddRebind},
        WholeFailureCase{"RebindPartial", [](FakeOpcGroup& g) { g.setClientHandles.hr = S_FALSE; }, E_FAIL,
                         kAddRebind}),
    [](const ::testing::TestParamInfo<WholeFailureCase>& i) { return std::string(i.param.label); });

// ItemObjects is in and out: each element a call replaces, by a new item
// object or by null, gives up the reference it held, whether the call
// succeeds, refuses some items or fails as a whole.
TEST_F(ItemMgtTest, AddItemsReleasesWhatAReusedItemObjectsArrayHeld) {
    AddItemsArgs a({L"A", L"B", L"C"}, {true, true, true}, {11, 12, 13});
    ASSERT_EQ(S_OK, a.Call(mgt(), 3));
    std::vector<OPCItem*> first;
    // These pointers are borrowed from the table. The items are not removed during the test, so
    // their counts may still be read after the array has let them go.
    for (DWORD h : {1000u, 1001u, 1002u}) first.push_back(TableItem(group.get(), h));
    for (OPCItem* item : first) ASSERT_EQ(item->RefCount(), 2) << "the table's and the array's";

    conn.fake->itemRules[L"Y"].error = kUnknownItem;
    // Just the item IDs are replaced. The next call gets the same ItemObjects array, still holding
    // the first three objects.
    a.itemIDs = OwnedVariant::StrArray({L"X", L"Y", L"Z"});
    EXPECT_EQ(S_FALSE, a.Call(mgt(), 3));
    for (OPCItem* item : first) EXPECT_EQ(item->RefCount(), 1) << "only the table's";
    EXPECT_NE(a.Object(0), nullptr);
    EXPECT_EQ(a.Object(1), nullptr);
    // X follows the first three items and gets 1003. Y is refused and takes no number.
    OPCItem* x = TableItem(group.get(), 1003);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->RefCount(), 2);

    // Now the call fails as a whole. The array gives up X, whose count falls from 2 to 1, but X
    // stays in the table: a failed call does not touch items added by earlier ones.
    conn.fake->addItems.hr = E_FAIL;
    EXPECT_EQ(E_FAIL, a.Call(mgt(), 3));
    EXPECT_EQ(x->RefCount(), 1) << "only the table's";
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a.Object(i), nullptr) << "element " << i;
}

// Marshalling from another apartment rebuilds ItemObjects with neither a
// recorded type nor a flag. Such an array is accepted and written, but what
// it held is not known to be interfaces and is never released.
TEST_F(ItemMgtTest, AddItemsWritesAnItemObjectsArrayThatSaysNothingOfItsElements) {
    AddItemsArgs a({L"A", L"B"}, {true, true}, {11, 12});
    SAFEARRAY* plain = nullptr;
    // A descriptor made this way records no element type. The element size and the bound must be
    // set before the data is allocated, because the size of the data is computed from them.
    ASSERT_EQ(S_OK, SafeArrayAllocDescriptor(1, &plain));
    plain->cbElements = sizeof(IDispatch*);
    plain->rgsabound[0].cElements = 2;
    ASSERT_EQ(S_OK, SafeArrayAllocData(plain));
    auto** slots = static_cast<IDispatch**>(plain->pvData);
    // Calling Release through this value would crash the test, so getting past the call shows that
    // the old content was overwritten without being released.
    slots[0] = reinterpret_cast<IDispatch*>(static_cast<UINT_PTR>(0x1234));   // not a pointer
    slots[1] = nullptr;
    // This VARIANT does not own the array and is not cleared; the array is destroyed directly at
    // the end.
    VARIANT objects;
    objects.vt = VT_ARRAY | VT_DISPATCH;
    objects.parray = plain;
    ASSERT_EQ(S_OK, mgt()->AddItems(2, V(a.itemIDs), V(a.activeStates), V(a.clientHandles), a.serverHandles.get(),
                                    a.errors.get(), &objects, V(a.accessPaths), V(a.requestedTypes), 0,
                                    a.canonicalTypes.get(), a.accessRights.get()));
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(slots[i], nullptr) << "element " << i;
        EXPECT_EQ(TableItem(group.get(), 1000 + i)->GetIDispatch(), slots[i]) << "element " << i;
        // Destroying an array without an interface flag does not release its elements, so the
        // references have to be given back by hand.
        slots[i]->Release();   // the reference the array was given
    }
    // The call must leave no lock behind: SafeArrayDestroy refuses an array that is still locked.
    EXPECT_EQ(0u, plain->cLocks);
    ASSERT_EQ(S_OK, SafeArrayDestroy(plain));
}

TEST_F(ItemMgtTest, AddItemsPassesAccessPathsAndTheLowWordOfRequestedTypes) {
    AddItemsArgs a({L"A", L"B"}, {false, false}, {1, 2});
    a.accessPaths = OwnedVariant::StrArray({L"P1", L"P2"});
    // Only the low 16 bits count as a type: 0x10002 becomes 2, which is VT_I2. VT_R8 is 5 and
    // passes unchanged.
    a.requestedTypes = OwnedVariant::I4Array({0x10002, VT_R8});
    // Leaving out one optional result array must not keep the other from being filled, as the
    // access rights at the end show.
    a.canonicalTypes = Omitted();
    ASSERT_EQ(S_OK, a.Call(mgt(), 2));
    FakeCall add = conn.Log().Last("IOPCItemMgt::AddItems");
    EXPECT_EQ(add.Arg("pItemArray[0].szAccessPath"), "P1");
    EXPECT_EQ(add.Arg("pItemArray[0].vtRequestedDataType"), "2");
    EXPECT_EQ(add.Arg("pItemArray[1].vtRequestedDataType"), "5");
    EXPECT_EQ(TableItem(group.get(), 1000)->AccessPath(), L"P1");
    EXPECT_EQ(TableItem(group.get(), 1000)->RequestedType(), static_cast<DWORD>(VT_I2));
    EXPECT_EQ(TableItem(group.get(), 1001)->RequestedType(), static_cast<DWORD>(VT_R8));
    EXPECT_EQ(I4s(a.accessRights), (std::vector<LONG>{3, 3}));
}

// Starts from a valid call for two items and spoils one thing: an argument, through the function,
// or the count.
struct BadArgumentCase {
    const char* label;
    void (*spoil)(AddItemsArgs&);
    LONG count;
};
void PrintTo(const BadArgumentCase& c, std::ostream* os) { *os << c.label; }

class AddItemsBadArgument : public ItemMgtTest, public ::testing::WithParamInterface<BadArgumentCase> {};

TEST_P(AddItemsBadArgument, IsRefusedBeforeTheServerHearsOfIt) {
    const BadArgumentCase& c = GetParam();
    const long live = TalvornLiveObjectCount();
    AddItemsArgs a({L"A", L"B"}, {true, true}, {1, 2});
    c.spoil(a);
    EXPECT_EQ(E_INVALIDARG, a.Call(mgt(), c.count));
    // The whole log is checked here, without filtering, so not even an interface query may reach
    // the server. The arguments are therefore checked before any item object is made or any call
    // is sent.
    EXPECT_EQ(conn.Log().Size(), 0u) << conn.Log().Dump();
    EXPECT_EQ(TalvornLiveObjectCount(), live);
}

// The first five cases give an array of the wrong type, a scalar or nothing where an array is
// needed. The last two leave the arrays alone: a count of 3 goes beyond their two elements, and -1
// is below zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddItemsBadArgument,
    ::testing::Values(
        BadArgumentCase{"IdsAsVariants",
                        [](AddItemsArgs& a) { a.itemIDs = ZeroArray(VT_VARIANT, 2); }, 2},
        BadArgumentCase{"ActiveStatesAsI4", [](AddItemsArgs& a) { a.activeStates = OwnedVariant::I4Array({1, 1}); },
                        2},
        BadArgumentCase{"ClientHandlesOmitted", [](AddItemsArgs& a) { a.clientHandles = Omitted(); }, 2},
        BadArgumentCase{"ItemObjectsScalar", [](AddItemsArgs& a) { a.itemObjects = OwnedVariant::I4(0); }, 2},
        BadArgumentCase{"RequestedTypesAsStrings",
                        [](AddItemsArgs& a) { a.requestedTypes = OwnedVariant::StrArray({L"x", L"y"}); }, 2},
        BadArgumentCase{"CountBeyondArrays", [](AddItemsArgs&) {}, 3},
        BadArgumentCase{"NegativeCount", [](AddItemsArgs&) {}, -1}),
    [](const ::testing::TestParamInfo<BadArgumentCase>& i) { return std::string(i.param.label); });

// The argument may be the number itself, a reference to it, or a reference to a variable holding
// it. A string is not converted, so "1001" fails although an item has that handle.
TEST_F(ItemMgtTest, ItemFindsTheObjectByServerHandle) {
    auto a = AddTwo();
    LONG handle = 1001;
    VARIANT byRef;
    byRef.vt = VT_BYREF | VT_I4;
    byRef.plVal = &handle;
    OwnedVariant number = OwnedVariant::I4(1001);
    VARIANT byRefVariant;   // a script variable
    byRefVariant.vt = VT_BYREF | VT_VARIANT;
    // The reference points into number, which therefore has to outlive the cases.
    byRefVariant.pvarVal = number.get();
    OwnedVariant unknown = OwnedVariant::I4(4711);
    OwnedVariant text = OwnedVariant::Str(L"1001");
    struct {
        const char* label;
        VARIANT arg;
        HRESULT expected;
    } cases[] = {
        {"I4", V(number), S_OK},
        {"ByRefI4", byRef, S_OK},
        {"ByRefVariant", byRefVariant, S_OK},
        {"UnknownHandle", V(unknown), E_FAIL},
        {"String", V(text), E_FAIL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as a value that is not null, so that finding null after a failure proves the
        // method wrote it.
        IDispatch* found = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(c.expected, mgt()->Item(c.arg, &found));
        if (c.expected == S_OK) {
            EXPECT_EQ(found, a->Object(1));
            // One reference each for the table, the client's array and the pointer just returned.
            // Releasing it below brings the count back to 2 for the next case.
            EXPECT_EQ(TableItem(group.get(), 1001)->RefCount(), 3);
            if (found) found->Release();
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

TEST_F(ItemMgtTest, ValidateItemsChecksWithoutAddingAnything) {
    conn.fake->itemRules[L"Bad"].error = kUnknownItem;
    conn.fake->itemRules[L"A"].canonicalType = VT_R8;
    const long live = TalvornLiveObjectCount();
    OwnedVariant ids = OwnedVariant::StrArray({L"A", L"Bad"});
    OwnedVariant errors = ZeroArray(VT_I4, 2), canonical = ZeroArray(VT_I4, 2), rights = ZeroArray(VT_I4, 2);
    // The second type has bits above the low word, which must be cut off here as in AddItems:
    // 0x10002 is sent as 2.
    OwnedVariant types = OwnedVariant::I4Array({VT_R8, 0x10002});
    OwnedVariant truth = OwnedVariant::Bool(true);
    VARIANT blob;   // a script variable holding True
    blob.vt = VT_BYREF | VT_VARIANT;
    blob.pvarVal = truth.get();
    EXPECT_EQ(S_FALSE, mgt()->ValidateItems(2, V(ids), errors.get(), V(Omitted()), V(types), blob, 0,
                                            canonical.get(), rights.get()));
    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::ValidateItems"}));
    FakeCall v = conn.Log().Last("IOPCItemMgt::ValidateItems");
    // The Boolean behind the variable reaches the server as VARIANT_TRUE, which is -1, and is not
    // turned into 1.
    EXPECT_EQ(v.Arg("bBlobUpdate"), "-1");
    // ValidateItems takes neither client handles nor active states, so these fields go out as
    // zero. The omitted access paths become empty strings and not null.
    EXPECT_EQ(v.Arg("pItemArray[0].hClient"), "0");
    EXPECT_EQ(v.Arg("pItemArray[0].bActive"), "0");
    EXPECT_EQ(v.Arg("pItemArray[0].szAccessPath"), "");
    EXPECT_EQ(v.Arg("pItemArray[1].vtRequestedDataType"), "2");
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, kUnknownItem}));
    // The type and rights are checked for A alone, because B's place belongs to the refused item.
    EXPECT_EQ(I4s(canonical)[0], VT_R8);
    EXPECT_EQ(I4s(rights)[0], 3);
    // Neither side may keep anything: no item object is made, and both the group's table and the
    // fake's item list stay empty.
    EXPECT_EQ(TalvornLiveObjectCount(), live);
    EXPECT_TRUE(group->Items().empty());
    EXPECT_TRUE(conn.fake->Items().empty());
}

// BlobUpdate is the 16-bit value the argument stands for: a typed Boolean
// variable by reference is its value, not bits of the pointer to it.
TEST_F(ItemMgtTest, ValidateItemsReadsBlobUpdateBehindAReference) {
    VARIANT_BOOL truth = VARIANT_TRUE, falsity = VARIANT_FALSE;
    OwnedVariant i2 = OwnedVariant::I2(1);
    struct Case {
        const char* label;
        VARIANT blob;
        const char* expected;
    };
    // The expected texts show the value as a signed 16-bit number. It is not reduced to true or
    // false: VARIANT_TRUE arrives as -1, but an integer 1 stays 1.
    Case cases[] = {
        {"VT_BYREF|VT_BOOL true", {}, "-1"},
        {"VT_BYREF|VT_BOOL false", {}, "0"},
        {"variable holding VT_I2 1", {}, "1"},
        {"null reference", {}, "0"},
    };
    cases[0].blob.vt = VT_BYREF | VT_BOOL;
    cases[0].blob.pboolVal = &truth;
    cases[1].blob.vt = VT_BYREF | VT_BOOL;
    cases[1].blob.pboolVal = &falsity;
    cases[2].blob.vt = VT_BYREF | VT_VARIANT;
    cases[2].blob.pvarVal = i2.get();
    cases[3].blob.vt = VT_BYREF | VT_VARIANT;
    // A reference to nothing must be read as 0 and not followed.
    cases[3].blob.pvarVal = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OwnedVariant ids = OwnedVariant::StrArray({L"A"});
        OwnedVariant errors = ZeroArray(VT_I4, 1);
        // The result is not looked at, since the test is about the flag the server receives. The
        // log keeps growing over the cases, and Last picks the call just made.
        mgt()->ValidateItems(1, V(ids), errors.get(), V(Omitted()), V(Omitted()), c.blob, 0, nullptr, nullptr);
        EXPECT_EQ(conn.Log().Last("IOPCItemMgt::ValidateItems").Arg("bBlobUpdate"), c.expected);
    }
}

TEST_F(ItemMgtTest, ValidateItemsServerAnswersPassThrough) {
    OwnedVariant ids = OwnedVariant::StrArray({L"A"});
    struct {
        const char* label;
        void (*program)(FakeOpcGroup&);
        HRESULT expected;
    } cases[] = {
        {"Failure", [](FakeOpcGroup& g) { g.validateItems.hr = OPC_E_INVALIDHANDLE; }, OPC_E_INVALIDHANDLE},
        {"NoResults", [](FakeOpcGroup& g) { g.validateItems.omitResults = true; }, E_FAIL},
        {"NoErrors", [](FakeOpcGroup& g) { g.validateItems.omitErrors = true; }, E_FAIL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Resets the fake's program, so that the setting of one case does not carry over into the
        // next.
        conn.fake->validateItems = ResultsProgram{};
        c.program(*conn.fake);
        // The marker -7 is none of the expected codes. If it is still there afterwards, the error
        // array was left alone, which must hold for each of these failures.
        OwnedVariant errors = OwnedVariant::I4Array({-7});
        EXPECT_EQ(c.expected, mgt()->ValidateItems(1, V(ids), errors.get(), V(Omitted()), V(Omitted()),
                                                   V(OwnedVariant::I4(0)), 0, nullptr, nullptr));
        EXPECT_EQ(I4s(errors), (std::vector<LONG>{-7}));   // not written
    }
}

class RemoveItemsForce : public ItemMgtTest, public ::testing::WithParamInterface<short> {};

// Whatever Force says, a removed item that the client still holds stays a
// valid, detached object until the client lets it go.
TEST_P(RemoveItemsForce, DetachesItemsTheClientStillHolds) {
    auto a = AddTwo();
    const long live = TalvornLiveObjectCount();
    // 4711 is not in the group and stands between two valid handles, so the test also shows that
    // results stay in their places.
    OwnedVariant handles = OwnedVariant::I4Array({1000, 4711, 1001});
    OwnedVariant errors = ZeroArray(VT_I4, 3);
    EXPECT_EQ(S_FALSE, mgt()->RemoveItems(3, V(handles), errors.get(), GetParam()));
    EXPECT_EQ(Work(conn.Log()), (std::vector<std::string>{"IOPCItemMgt::RemoveItems"}));
    // The unknown handle goes to the server as 0 but keeps its place, so the server's error list
    // still matches the client's by position.
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::RemoveItems").Arg("phServer"), "[1000,0,1001]");
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, OPC_E_INVALIDHANDLE, 0}));
    EXPECT_TRUE(group->Items().empty());
    // The table's references are gone, yet the count is unchanged because the client's array holds
    // both items.
    EXPECT_EQ(TalvornLiveObjectCount(), live);

    conn.Log().Clear();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IOPCItemDisp> item;
        ASSERT_EQ(S_OK, a->Object(i)->QueryInterface(IID_IOPCItemDisp, item.put_void()));
        // Every member that would need the server fails, while the ID and the server handle below
        // are still answered from what the object keeps.
        EXPECT_EQ(E_FAIL, item->Read(OPC_DS_DEVICE, nullptr, nullptr, nullptr));
        EXPECT_EQ(E_FAIL, item->Write(V(OwnedVariant::I4(1))));
        EXPECT_EQ(E_FAIL, item->put_Active(VARIANT_FALSE));
        EXPECT_EQ(E_FAIL, item->put_RequestedDataType(VT_R8));
        BSTR id = nullptr;
        EXPECT_EQ(S_OK, item->get_ItemID(&id));
        EXPECT_STREQ(id, i == 0 ? L"A" : L"B");
        SysFreeString(id);
        LONG server = 0;
        EXPECT_EQ(S_OK, item->get_ServerHandle(&server));
        EXPECT_EQ(server, static_cast<LONG>(1000 + i));
    }
    // The failures above came from the detached objects themselves; no call reached the server.
    EXPECT_EQ(conn.Log().Size(), 0u);
    // These were the last references, so both items are destroyed here.
    a.reset();
    EXPECT_EQ(TalvornLiveObjectCount(), live - 2);
}

// The names are spelled out because a test name may not contain a minus sign.
INSTANTIATE_TEST_SUITE_P(Force, RemoveItemsForce, ::testing::Values(short(0), short(-1), short(1)),
                         [](const ::testing::TestParamInfo<short>& i) {
                             return i.param == 1 ? std::string("One")
                                                 : i.param == -1 ? std::string("MinusOne") : std::string("Zero");
                         });

// With no error array there is no per-item answer to pass on, so the call reports E_FAIL and
// leaves the client's errors alone. The item still leaves the table: a removal is not held back by
// an incomplete answer, unlike a change of the active state.
TEST_F(ItemMgtTest, RemoveItemsWithoutAnErrorArrayStillRemovesLocally) {
    auto a = AddTwo();
    conn.fake->removeItems.omitErrors = true;
    OwnedVariant handles = OwnedVariant::I4Array({1000});
    OwnedVariant errors = OwnedVariant::I4Array({-7});
    EXPECT_EQ(E_FAIL, mgt()->RemoveItems(1, V(handles), errors.get(), 0));
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{-7}));
    EXPECT_EQ(group->Items().size(), 1u);
    EXPECT_EQ(TableItem(group.get(), 1000), nullptr);
}

TEST_F(ItemMgtTest, SetActiveStateReportsHandlesTheGroupDoesNotHold) {
    auto a = AddTwo();
    conn.fake->AddItemDirect(2000, L"Elsewhere");   // the server knows it, the group does not
    // The server refuses 1001 itself, which lets the test tell a server error from the one the
    // group adds for 2000.
    conn.fake->setActiveState.errors[1001] = E_INVALIDARG;
    OwnedVariant handles = OwnedVariant::I4Array({1000, 2000, 1001});
    OwnedVariant errors = ZeroArray(VT_I4, 3);
    EXPECT_EQ(S_FALSE, mgt()->SetActiveState(3, V(handles), VARIANT_FALSE, errors.get()));
    // Handle 2000 is sent on as it is, and the server accepts it. The group then overrides that
    // answer with OPC_E_INVALIDHANDLE, because it has no item object whose state could follow.
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetActiveState").Arg("phServer"), "[1000,2000,1001]");
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetActiveState").Arg("bActive"), "0");
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, OPC_E_INVALIDHANDLE, E_INVALIDARG}));
    EXPECT_EQ(TableItem(group.get(), 1000)->Active(), FALSE);
    EXPECT_EQ(TableItem(group.get(), 1001)->Active(), -1);   // refused: unchanged

    OwnedVariant one = OwnedVariant::I4Array({1000});
    OwnedVariant oneError = ZeroArray(VT_I4, 1);
    EXPECT_EQ(S_OK, mgt()->SetActiveState(1, V(one), VARIANT_TRUE, oneError.get()));
    // The client's VARIANT_TRUE goes through as -1, whereas the activation inside AddItems sends
    // 1.
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetActiveState").Arg("bActive"), "-1");
    EXPECT_EQ(TableItem(group.get(), 1000)->Active(), -1);

    conn.fake->setActiveState.omitErrors = true;
    EXPECT_EQ(E_FAIL, mgt()->SetActiveState(1, V(one), VARIANT_FALSE, oneError.get()));
    // Without an error array it is unknown which items changed, so the object keeps its old state,
    // active.
    EXPECT_EQ(TableItem(group.get(), 1000)->Active(), -1);
}

// The server's copy of the client handle is the group's lookup key and must not change. A new
// client handle is therefore stored in the item object alone, and handles missing from the table
// are reported by the group itself.
TEST_F(ItemMgtTest, SetClientHandlesNeverCallsTheServer) {
    auto a = AddTwo();
    OwnedVariant handles = OwnedVariant::I4Array({1001, 4711});
    OwnedVariant clients = OwnedVariant::I4Array({99, 98});
    OwnedVariant errors = ZeroArray(VT_I4, 2);
    EXPECT_EQ(S_FALSE, mgt()->SetClientHandles(2, V(handles), V(clients), errors.get()));
    EXPECT_EQ(conn.Log().Size(), 0u) << conn.Log().Dump();
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(TableItem(group.get(), 1001)->ClientHandle(), 99);
    EXPECT_EQ(TableItem(group.get(), 1000)->ClientHandle(), 11);
    EXPECT_EQ(conn.fake->FindItem(1001)->hClient, 1001u);   // still the server handle

    OwnedVariant one = OwnedVariant::I4Array({1000});
    OwnedVariant oneClient = OwnedVariant::I4Array({5});
    // The error array still has two elements. Arrays may be longer than the count, which decides
    // how many are used.
    EXPECT_EQ(S_OK, mgt()->SetClientHandles(1, V(one), V(oneClient), errors.get()));
}

TEST_F(ItemMgtTest, SetDatatypesSetsTheRequestedTypes) {
    auto a = AddTwo();
    OwnedVariant handles = OwnedVariant::I4Array({1000, 1001, 4711});
    // The second entry is VT_R8 with a bit above the low word and is sent as 5. The type for the
    // unknown handle is sent too, so all three positions reach the server.
    OwnedVariant types = OwnedVariant::I4Array({VT_I2, 0x10000 | VT_R8, VT_BSTR});
    OwnedVariant errors = ZeroArray(VT_I4, 3);
    EXPECT_EQ(S_FALSE, mgt()->SetDatatypes(3, V(handles), V(types), errors.get()));
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::SetDatatypes").Arg("pRequestedDatatypes"), "[2,5,8]");
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, 0, OPC_E_INVALIDHANDLE}));
    EXPECT_EQ(TableItem(group.get(), 1000)->RequestedType(), 2u);
    EXPECT_EQ(TableItem(group.get(), 1001)->RequestedType(), 5u);

    conn.fake->setDatatypes.hr = E_OUTOFMEMORY;
    // The count limits the call to the first handle, and the server's failure code comes back
    // unchanged.
    EXPECT_EQ(E_OUTOFMEMORY, mgt()->SetDatatypes(1, V(handles), V(types), errors.get()));
}

TEST_F(ItemMgtTest, NewEnumResetsAndHandsOutTheGroupItself) {
    auto a = AddTwo();
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, mgt()->get__NewEnum(&unk));
    // No separate enumerator is made: the pointer is the group's own identity, which is why every
    // caller of get__NewEnum shares one position.
    EXPECT_EQ(unk, group->GetControllingUnknown());
    ComPtr<IEnumVARIANT> e;
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IEnumVARIANT, e.put_void()));
    unk->Release();
    VARIANT v[3];
    ULONG fetched = 0;
    // The client did not call Reset. Two items arrive because get__NewEnum did so; otherwise Next
    // would deliver nothing.
    EXPECT_EQ(S_FALSE, e->Next(3, v, &fetched));
    EXPECT_EQ(fetched, 2u);
    for (ULONG i = 0; i < fetched; ++i) VariantClear(&v[i]);
}

// A group that was never connected answers E_FAIL everywhere and touches
// none of its arguments.
TEST_F(ItemMgtTest, UnconnectedGroupFailsEveryMember) {
    // Made without a server and held by its construction reference, which the last line gives
    // back.
    OPCGroup* bare = new OPCGroup();
    IOPCItemMgtDisp* m = &bare->ItemMgtPart();
    AddItemsArgs a({L"A"}, {true}, {1});
    OwnedVariant handles = OwnedVariant::I4Array({1});
    OwnedVariant errors = OwnedVariant::I4Array({-7});
    // The same -7 marker as in the error array: both must still hold it at the end, which shows
    // that the outputs were not written.
    LONG count = -7;
    IUnknown* unk = nullptr;
    IDispatch* found = nullptr;
    EXPECT_EQ(E_FAIL, m->get_Count(&count));
    EXPECT_EQ(count, -7);
    EXPECT_EQ(E_FAIL, m->get__NewEnum(&unk));
    EXPECT_EQ(E_FAIL, m->Item(V(OwnedVariant::I4(1)), &found));
    EXPECT_EQ(E_FAIL, a.Call(m, 1));
    EXPECT_EQ(E_FAIL, m->ValidateItems(1, V(a.itemIDs), errors.get(), V(Omitted()), V(Omitted()),
                                       V(OwnedVariant::I4(0)), 0, nullptr, nullptr));
    EXPECT_EQ(E_FAIL, m->RemoveItems(1, V(handles), errors.get(), 1));
    EXPECT_EQ(E_FAIL, m->SetActiveState(1, V(handles), VARIANT_TRUE, errors.get()));
    EXPECT_EQ(E_FAIL, m->SetClientHandles(1, V(handles), V(handles), errors.get()));
    EXPECT_EQ(E_FAIL, m->SetDatatypes(1, V(handles), V(handles), errors.get()));
    // All the calls above that take an error array share this one, so a single check at the end
    // covers them.
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{-7}));
    EXPECT_EQ(a.Object(0), nullptr);
    bare->GetIDispatch()->Release();
}

}  // namespace
}  // namespace talvorn::test
