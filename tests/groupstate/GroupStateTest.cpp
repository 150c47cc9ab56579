// The group-state part: reads from the cache, writes through the OPC group's
// SetState and SetName with their result rules, and cloning.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "GroupFixture.h"
#include "frame/Scoped.h"
#include "support/FakeDescribe.h"
#include "server/BoundedOpc.h"

namespace talvorn::test {

namespace {

// The rows here share one pattern: SetUpGroup makes the source group and empties the log, the test
// programs the fake through Fake() or FakeServer(), calls a member through State(), then checks
// the HRESULT, the cached values and the calls the log recorded.
class GroupStateTest : public GroupTest {
public:
    // For the rows of the clone-failure table, which program the server.
    FakeOpcServer& FakeServerForRows() { return FakeServer(); }

protected:
    // The fixture's AddGroup: update rate 1000, client handle 77, deadband
    // 2.5, LCID 0x409, time bias 60; the fake's first server handle is 1.
    OPCGroup* SetUpGroup(bool active = true) {
        // Setting up the group makes OPC calls of its own. The log is emptied here so that tests
        // can demand an exact call list, or an empty log, for the member under test alone.
        OPCGroup* g = AddGroup(L"StateGroup", active);
        Log().Clear();
        return g;
    }
    // This dereferences m_group, so SetUpGroup has to run first.
    OPCGroup::XGroupState& State() { return m_group->GroupStatePart(); }

    // A clone made through the vtable; the caller's reference is returned.
    HRESULT Clone(const VARIANT& name, ComPtr<IDispatch>* out) {
        // Starting from null means that a CloneGroup that fails without touching its out parameter
        // leaves an empty ComPtr. Tests that must tell "set to null" from "left alone" call
        // CloneGroup directly with a marker pointer instead.
        IDispatch* clone = nullptr;
        HRESULT hr = State().CloneGroup(name, &clone);
        *out = ComPtr<IDispatch>::Attach(clone);
        return hr;
    }
    // Valid only while at least one group is listed, since back() on an empty list is undefined. A
    // new clone is expected at the end of the list, behind its source.
    OPCGroup* LastListed() const { return m_server->Groups().back().get(); }
};

struct ReadRow {
    // The expected text holds the variant type as well as the value, so a property that returns
    // the right number in the wrong VARIANT type still fails its row.
    const char* label;
    const wchar_t* name;
    const char* expected;
};

class GroupStateReadTest : public GroupStateTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(GroupStateReadTest, ReadAnswersFromTheCache) {
    SetUpGroup();
    // The property is read by name through IDispatch, as a script does it, which checks the name
    // lookup and the conversion to a VARIANT along with the getter.
    LateCall call = CallByName(&State(), GetParam().name, DISPATCH_PROPERTYGET, {});
    EXPECT_EQ(call.hr, S_OK);
    EXPECT_EQ(call.result.Text(), GetParam().expected);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

// The values are those AddGroup was given, in the form a late-bound caller sees them: an active
// group reads as VARIANT_TRUE, which is -1, and LCID 0x409 reads as 1033 in decimal.
INSTANTIATE_TEST_SUITE_P(Rows, GroupStateReadTest,
                         ::testing::Values(ReadRow{"Active", L"Active", "VT_BOOL:-1"},
                                           ReadRow{"ClientHandle", L"ClientHandle", "VT_I4:77"},
                                           ReadRow{"ServerHandle", L"ServerHandle", "VT_I4:1"},
                                           ReadRow{"Name", L"Name", "VT_BSTR:\"StateGroup\""},
                                           ReadRow{"UpdateRate", L"UpdateRate", "VT_I4:1000"},
                                           ReadRow{"TimeBias", L"TimeBias", "VT_I4:60"},
                                           ReadRow{"PercentDeadband", L"PercentDeadband", "VT_R4:2.5"},
                                           ReadRow{"LCID", L"LCID", "VT_I4:1033"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(GroupStateTest, EveryMemberAnswersEFailOnceDisconnected) {
    SetUpGroup();
    // The group is disconnected here while the test goes on calling its members. Removal itself
    // talks to the server, so the log is cleared again afterwards.
    RemoveGroup(m_group);
    Log().Clear();
    // The 7s and the pointer value 1 below are markers no member would produce here. They are
    // compared after all the calls, to show that a failing getter writes nothing to its out
    // parameter.
    VARIANT_BOOL b = 7;
    LONG l = 7;
    float f = 7.0f;
    BSTR s = nullptr;
    IDispatch* clone = reinterpret_cast<IDispatch*>(1);
    ScopedBstr name(L"x");
    OwnedVariant cloneName = OwnedVariant::Str(L"x");
    struct Row {
        const char* label;
        std::function<HRESULT()> call;
    };
    // The lambdas capture by reference, so all rows work on the same locals and one check after
    // the loop covers every getter. TimeBias and LCID writes answer E_FAIL here but E_NOTIMPL on a
    // connected group, so the connection is tested first.
    const Row rows[] = {
        {"get Active", [&] { return State().get_Active(&b); }},
        {"put Active", [&] { return State().put_Active(VARIANT_TRUE); }},
        {"get ClientHandle", [&] { return State().get_ClientHandle(&l); }},
        {"put ClientHandle", [&] { return State().put_ClientHandle(5); }},
        {"get ServerHandle", [&] { return State().get_ServerHandle(&l); }},
        {"get Name", [&] { return State().get_Name(&s); }},
        {"put Name", [&] { return State().put_Name(name.get()); }},
        {"get UpdateRate", [&] { return State().get_UpdateRate(&l); }},
        {"put UpdateRate", [&] { return State().put_UpdateRate(10); }},
        {"get TimeBias", [&] { return State().get_TimeBias(&l); }},
        {"put TimeBias", [&] { return State().put_TimeBias(10); }},
        {"get PercentDeadband", [&] { return State().get_PercentDeadband(&f); }},
        {"put PercentDeadband", [&] { return State().put_PercentDeadband(1.0f); }},
        {"get LCID", [&] { return State().get_LCID(&l); }},
        {"put LCID", [&] { return State().put_LCID(10); }},
        {"CloneGroup", [&] { return State().CloneGroup(*cloneName.get(), &clone); }},
    };
    for (const Row& row : rows) EXPECT_EQ(row.call(), E_FAIL) << row.label;
    EXPECT_EQ(b, 7);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(s, nullptr);
    // A disconnected group leaves the clone pointer as it was. This differs from a clone that
    // fails after the OPC call was made, where the pointer is set to null.
    EXPECT_EQ(clone, reinterpret_cast<IDispatch*>(1));
    // The client handle is purely local and needs no server, yet its write is refused too: 77
    // stays, not the 5 from the table.
    EXPECT_EQ(m_group->ClientGroupHandle(), 77u);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

// The group starts inactive, so that the first write visibly changes the cache from false to true.
TEST_F(GroupStateTest, ActivePutPassesMinusOneAndKeepsTheCacheOnFailure) {
    SetUpGroup(false);
    EXPECT_EQ(State().put_Active(VARIANT_TRUE), S_OK);
    // VARIANT_TRUE goes out unchanged as -1 instead of being turned into 1. Null pointers tell
    // SetState to leave a setting alone, so only the active flag may be non-null among the inputs;
    // the revised rate is an output and always needs somewhere to go.
    const FakeCall call = Log().Last("IOPCGroupStateMgt::SetState");
    EXPECT_EQ(call.Arg("pActive"), "-1");
    EXPECT_EQ(call.Arg("pRequestedUpdateRate"), "<null>");
    EXPECT_EQ(call.Arg("pRevisedUpdateRate"), "ptr");
    EXPECT_EQ(call.Arg("pPercentDeadband"), "<null>");
    EXPECT_EQ(call.Arg("pTimeBias"), "<null>");
    EXPECT_EQ(call.Arg("pLCID"), "<null>");
    EXPECT_EQ(call.Arg("phClientGroup"), "<null>");
    VARIANT_BOOL active = 0;
    EXPECT_EQ(State().get_Active(&active), S_OK);
    EXPECT_EQ(active, VARIANT_TRUE);

    // The log shows that 0 was sent, so the write did reach the server. Its error code comes back
    // unchanged and the cache keeps the state the server still has.
    Fake().setState.hr = OPC_E_INVALIDHANDLE;
    EXPECT_EQ(State().put_Active(VARIANT_FALSE), OPC_E_INVALIDHANDLE);
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::SetState").Arg("pActive"), "0");
    EXPECT_EQ(m_group->Active(), VARIANT_TRUE);

    // Any success updates the cache and reports S_OK.
    Fake().setState.hr = S_FALSE;
    // S_FALSE from the server is flattened to S_OK here, unlike in put_Name, which passes it on.
    EXPECT_EQ(State().put_Active(VARIANT_FALSE), S_OK);
    EXPECT_EQ(m_group->Active(), VARIANT_FALSE);
}

TEST_F(GroupStateTest, UpdateRateTakesTheGrantedRateAndReportsSOkWhenRefused) {
    SetUpGroup();
    // The server may grant another rate than the one asked for. The request is 1200, the fake
    // grants 1500, and 1500 is what the cache must hold and get_UpdateRate return.
    Fake().setState.revisedUpdateRate = 1500;
    EXPECT_EQ(State().put_UpdateRate(1200), S_OK);
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::SetState").Arg("pRequestedUpdateRate"), "1200");
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::SetState").Arg("pActive"), "<null>");
    LONG rate = 0;
    EXPECT_EQ(State().get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 1500);

    // A refused rate is not reported as an error, in contrast to the active flag and the deadband.
    // A caller finds out only by reading the rate back: it is still 1500, not 10.
    Fake().setState.hr = E_INVALIDARG;
    EXPECT_EQ(State().put_UpdateRate(10), S_OK);
    EXPECT_EQ(State().get_UpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 1500);
}

// The fake answers each SetState with a revised rate as well, so this test also guards against a
// shared write path that would store that rate for every property.
TEST_F(GroupStateTest, PercentDeadbandPutPassesOnlyTheDeadband) {
    SetUpGroup();
    EXPECT_EQ(State().put_PercentDeadband(12.5f), S_OK);
    const FakeCall call = Log().Last("IOPCGroupStateMgt::SetState");
    EXPECT_EQ(call.Arg("pPercentDeadband"), "12.5");
    EXPECT_EQ(call.Arg("pRequestedUpdateRate"), "<null>");
    EXPECT_EQ(call.Arg("pActive"), "<null>");
    EXPECT_EQ(m_group->PercentDeadband(), 12.5f);
    // The rate the server reports back is not the deadband write's business.
    EXPECT_EQ(m_group->UpdateRate(), 1000u);

    // The server's refusal is returned as it is and the deadband stays at 12.5, the last value
    // that was accepted.
    Fake().setState.hr = E_INVALIDARG;
    EXPECT_EQ(State().put_PercentDeadband(99.0f), E_INVALIDARG);
    EXPECT_EQ(m_group->PercentDeadband(), 12.5f);
}

struct NameRow {
    const char* label;
    HRESULT serverHr;
    const wchar_t* expectedName;
};

class GroupStateNameTest : public GroupStateTest, public ::testing::WithParamInterface<NameRow> {};

// The rule is stricter than for the active flag: only S_OK itself changes the cached name. With
// S_FALSE, which SUCCEEDED() would accept, the caller gets S_FALSE back and the name remains
// StateGroup.
TEST_P(GroupStateNameTest, NamePutTakesTheNameOnlyOnSOk) {
    SetUpGroup();
    Fake().setName.hr = GetParam().serverHr;
    ScopedBstr name(L"Renamed");
    EXPECT_EQ(State().put_Name(name.get()), GetParam().serverHr);
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::SetName").Arg("szName"), "Renamed");
    EXPECT_EQ(m_group->Name(), GetParam().expectedName);
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupStateNameTest,
                         ::testing::Values(NameRow{"SOk", S_OK, L"Renamed"},
                                           NameRow{"SFalse", S_FALSE, L"StateGroup"},
                                           NameRow{"Duplicate", OPC_E_DUPLICATENAME, L"StateGroup"}),
                         [](const auto& info) { return std::string(info.param.label); });

// By COM convention a null BSTR means the empty string. The server must be handed a real empty
// string, not a null pointer, and the cache then holds the empty name.
TEST_F(GroupStateTest, NullNamePutReachesTheServerAsEmpty) {
    SetUpGroup();
    EXPECT_EQ(State().put_Name(nullptr), S_OK);
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::SetName").Arg("szName"), "");
    EXPECT_EQ(m_group->Name(), L"");
}

TEST_F(GroupStateTest, ClientHandlePutStaysLocalAndTheNextCallbackReportsIt) {
    SetUpGroup();
    AddItems(1);
    TestCallbackPtr cb(new TestCallback);
    LONG cookie = 0;
    ASSERT_EQ(m_group->AsyncIOPart().RegisterCallback(0, cb.get(), &cookie), S_OK);
    // The log is cleared after the item and the callback are registered, so the empty log below
    // speaks for put_ClientHandle alone.
    Log().Clear();
    EXPECT_EQ(State().put_ClientHandle(99), S_OK);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
    LONG handle = 0;
    EXPECT_EQ(State().get_ClientHandle(&handle), S_OK);
    EXPECT_EQ(handle, 99);
    // 1000 is the server handle of the first item. The update is sent after the handle changed
    // from 77 to 99, so a callback still carrying 77 would mean the handle had been captured at
    // registration.
    ASSERT_EQ(Fake().SendDataChange({1000}), S_OK);
    Pump();
    ASSERT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(cb->calls[0].groupHandle, 99);
}

TEST_F(GroupStateTest, TimeBiasAndLcidPutsAreNotImplemented) {
    SetUpGroup();
    // On a connected group these two writes are refused before anything is sent: the cached 60 and
    // 0x409 stay and the log remains empty.
    EXPECT_EQ(State().put_TimeBias(5), E_NOTIMPL);
    EXPECT_EQ(State().put_LCID(5), E_NOTIMPL);
    EXPECT_EQ(m_group->TimeBias(), 60);
    EXPECT_EQ(m_group->LCID(), 0x409u);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

TEST_F(GroupStateTest, WritesNeedTheOPCGroupsStateInterface) {
    SetUpGroup();
    // The interface is withdrawn only after the group is set up, so the E_FAIL results below also
    // show that each write asks for it at the time of the call instead of relying on a pointer
    // kept from before.
    Fake().Refuse(IID_IOPCGroupStateMgt);
    ScopedBstr name(L"N");
    OwnedVariant cloneName = OwnedVariant::Str(L"C");
    ComPtr<IDispatch> clone;
    EXPECT_EQ(State().put_Active(VARIANT_FALSE), E_FAIL);
    EXPECT_EQ(State().put_UpdateRate(5), E_FAIL);
    EXPECT_EQ(State().put_PercentDeadband(5.0f), E_FAIL);
    EXPECT_EQ(State().put_Name(name.get()), E_FAIL);
    EXPECT_EQ(Clone(*cloneName.get(), &clone), E_FAIL);
    EXPECT_EQ(m_group->Active(), VARIANT_TRUE);
    EXPECT_EQ(m_group->UpdateRate(), 1000u);
    // Asking for the interface is itself logged as QueryInterface, so those entries are filtered
    // out. What must be missing is any real OPC method.
    EXPECT_EQ(Log().NamesWithoutQueryInterface(), std::vector<std::string>{}) << Log().Dump();
}

TEST_F(GroupStateTest, CloneOfAnActiveGroupWithTwoItems) {
    SetUpGroup();
    AddItems(2);
    Log().Clear();
    // The OPC server reports its clone active and with a rate of its own:
    // the clone object still starts inactive.
    FakeServer().onNewGroup = [](FakeOpcGroup& g) {
        // This runs on the server's new group before the layer asks for its state. The 2500
        // differs from the source's 1000, so it shows that the clone's rate is read from the
        // server and not copied from the source object.
        g.active = TRUE;
        g.updateRate = 2500;
    };
    OwnedVariant name = OwnedVariant::Str(L"Copy");
    ComPtr<IDispatch> cloneDisp;
    ASSERT_EQ(Clone(*name.get(), &cloneDisp), S_OK);
    ASSERT_TRUE(cloneDisp);

    // The order matters. GetState comes first because it yields the clone's server handle, which
    // later cleanup needs; then the two advises, for data and for write completion; then the items
    // are enumerated to learn their new handles, and one SetClientHandles call rebinds both.
    EXPECT_EQ(Log().NamesWithoutQueryInterface(),
              (std::vector<std::string>{"IOPCGroupStateMgt::CloneGroup", "IOPCGroupStateMgt::GetState",
                                        "IDataObject::DAdvise", "IDataObject::DAdvise",
                                        "IOPCItemMgt::CreateEnumerator", "IEnumOPCItemAttributes::Next",
                                        "IOPCItemMgt::SetClientHandles"}));
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::CloneGroup").Arg("szName"), "Copy");
    EXPECT_EQ(Log().Last("IOPCGroupStateMgt::CloneGroup").Arg("riid"), "IOPCItemMgt");

    ASSERT_EQ(m_server->Groups().size(), 2u);
    OPCGroup* clone = LastListed();
    FakeOpcGroup& fakeClone = FakeServer().LastGroup();
    EXPECT_EQ(clone->GetIDispatch(), cloneDisp.get());
    EXPECT_EQ(clone->Dispatch(), cloneDisp.get());
    EXPECT_EQ(clone->Active(), VARIANT_FALSE);
    EXPECT_EQ(clone->Name(), L"Copy");
    EXPECT_EQ(clone->UpdateRate(), 2500u);
    EXPECT_EQ(clone->ClientGroupHandle(), 77u);
    EXPECT_EQ(clone->ServerGroupHandle(), fakeClone.hServerGroup);
    // If both objects carried the same server handle, removing one by handle could take away the
    // other.
    EXPECT_NE(clone->ServerGroupHandle(), m_group->ServerGroupHandle());
    EXPECT_EQ(clone->PercentDeadband(), 2.5f);
    EXPECT_EQ(clone->TimeBias(), 60);
    EXPECT_EQ(clone->LCID(), 0x409u);
    EXPECT_TRUE(fakeClone.HasAdvise(CfDataTime()));
    EXPECT_TRUE(fakeClone.HasAdvise(CfWriteComplete()));
    EXPECT_TRUE(clone->Callbacks().empty());
    EXPECT_TRUE(clone->ReadTransactions().empty());

    ComPtr<IOPCItemMgt> cloneItemMgt = fakeClone.ItemMgt();
    // The clone must hold the item interface of its own OPC group. With the source's interface its
    // item calls would act on the source, and the same is checked for every copied item below.
    EXPECT_EQ(BoundedTarget(clone->ItemMgt(), IID_IOPCItemMgt), cloneItemMgt.get());
    ASSERT_EQ(clone->Items().size(), 2u);
    // 1000 and 1001 are the server handles of the source's items. The copies are matched by item
    // ID, as their handles are new ones.
    for (DWORD h : {1000u, 1001u}) {
        SCOPED_TRACE(h);
        OPCItem* source = Item(h);
        // The OPC server gave the copy a handle of its own, and the copy
        // went under that one; its OPC client handle is rebound to it.
        const FakeItem* fakeCopy = fakeClone.FindItemByID(std::wstring(source->ItemID()));
        ASSERT_NE(fakeCopy, nullptr);
        EXPECT_NE(fakeCopy->hServer, h);
        // Two client handles must be kept apart. The one stored at the OPC server equals the
        // item's server handle, which is also its key in the clone's table; the one the client
        // chose is kept in the item object and copied unchanged from the source.
        EXPECT_EQ(fakeCopy->hClient, fakeCopy->hServer);
        EXPECT_EQ(Item(h, clone), nullptr);
        OPCItem* copy = Item(fakeCopy->hServer, clone);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, source);
        EXPECT_EQ(copy->ServerHandle(), fakeCopy->hServer);
        EXPECT_EQ(copy->ItemID(), source->ItemID());
        EXPECT_EQ(copy->ClientHandle(), source->ClientHandle());
        EXPECT_EQ(copy->Active(), source->Active());
        EXPECT_EQ(copy->AccessRights(), source->AccessRights());
        EXPECT_EQ(BoundedTarget(copy->ItemMgt(), IID_IOPCItemMgt), cloneItemMgt.get());
        EXPECT_EQ(copy->Dispatch(), copy->GetIDispatch());
        // The clone's table holds the only reference.
        EXPECT_EQ(copy->RefCount(), 1);
    }
    // The source is as it was.
    EXPECT_EQ(m_group->Active(), VARIANT_TRUE);
    EXPECT_EQ(m_group->Items().size(), 2u);

    // Callbacks start again at cookie 1, and the clone gets its own updates.
    TestCallbackPtr cb(new TestCallback);
    LONG cookie = 0;
    EXPECT_EQ(clone->AsyncIOPart().RegisterCallback(0, cb.get(), &cookie), S_OK);
    EXPECT_EQ(cookie, 1);
    LONG tid = 0;
    ASSERT_EQ(clone->AsyncIOPart().Refresh(1, &tid), S_OK);
    // The fake answers the refresh only when told to, and finds it by the transaction number
    // Refresh returned. Exactly one OnDataChange then shows that the clone's own advise is
    // connected to its callback.
    ASSERT_EQ(fakeClone.CompleteRead(static_cast<DWORD>(tid)), S_OK);
    Pump();
    EXPECT_EQ(cb->CountOf(L"OnDataChange"), 1u);
}

// Everything that addresses an item through a clone reaches the clone's
// own items at the OPC server, before and after its source is removed.
TEST_F(GroupStateTest, CloneReadsWritesAndSubscribesThroughItsOwnItems) {
    SetUpGroup();
    AddItems(2);
    OPCGroup* source = m_group;
    OwnedVariant name = OwnedVariant::Str(L"Copy");
    ComPtr<IDispatch> cloneDisp;
    ASSERT_EQ(Clone(*name.get(), &cloneDisp), S_OK);
    OPCGroup* clone = LastListed();
    FakeOpcGroup& fakeClone = FakeServer().LastGroup();
    TestCallbackPtr cb(new TestCallback);
    LONG cookie = 0;
    ASSERT_EQ(clone->AsyncIOPart().RegisterCallback(0, cb.get(), &cookie), S_OK);
    // A clone starts inactive whatever its source was, so it is activated before subscription
    // updates are expected of it.
    ASSERT_EQ(clone->GroupStatePart().put_Active(VARIANT_TRUE), S_OK);

    for (const char* when : {"source listed", "source removed"}) {
        SCOPED_TRACE(when);
        // The clone's items, as a client finds them: through its table.
        std::vector<LONG> handles;
        std::vector<std::wstring> ids;
        for (const auto& entry : clone->Items()) {
            handles.push_back(static_cast<LONG>(entry.first));
            ids.emplace_back(entry.second->ItemID());
        }
        // The values are reset in each pass, because the pass before left 41, 42 or 7 behind. The
        // text "in clone" exists only in the clone's OPC group, so reading it proves that the
        // source's items were not the ones addressed.
        for (auto& entry : fakeClone.Items()) entry.second.value = OwnedVariant::Str(L"in clone " + entry.second.itemID);
        // The value an item of the OPC clone group holds ("none" without one).
        auto fakeValue = [&fakeClone](LONG h) {
            const FakeItem* f = fakeClone.FindItem(static_cast<OPCHANDLE>(h));
            return f ? f->value.Text() : std::string("none");
        };
        ASSERT_EQ(handles.size(), 2u);
        OwnedVariant handleArray = OwnedVariant::I4Array({handles[0], handles[1]});

        OwnedVariant values = NewArray(VT_VARIANT, 2);
        OwnedVariant errors = NewArray(VT_I4, 2);
        EXPECT_EQ(clone->SyncIOPart().Read(2, 2, *handleArray.get(), values.get(), nullptr, nullptr, errors.get()),
                  S_OK);
        EXPECT_EQ(I4s(errors), (std::vector<LONG>{S_OK, S_OK}));
        EXPECT_EQ(VariantTexts(values),
                  (std::vector<std::string>{"VT_BSTR:\"in clone " + Utf8(ids[0]) + "\"",
                                            "VT_BSTR:\"in clone " + Utf8(ids[1]) + "\""}));

        // 41 goes to handles[0] and 42 to handles[1]. The second is checked at the fake right
        // away, the first further down through the item's own Read.
        OwnedVariant written = VariantArray({OwnedVariant::I4(41), OwnedVariant::I4(42)});
        EXPECT_EQ(clone->SyncIOPart().Write(2, *handleArray.get(), *written.get(), errors.get()), S_OK);
        EXPECT_EQ(I4s(errors), (std::vector<LONG>{S_OK, S_OK}));
        EXPECT_EQ(fakeValue(handles[1]), "VT_I4:42");

        // An item's own Read and Write.
        OPCItem* item = clone->Items().begin()->second;
        IOPCItemDisp* itemDisp = nullptr;
        ASSERT_EQ(item->GetIDispatch()->QueryInterface(IID_IOPCItemDisp, reinterpret_cast<void**>(&itemDisp)),
                  S_OK);
        ComPtr<IOPCItemDisp> itemRef = ComPtr<IOPCItemDisp>::Attach(itemDisp);
        OwnedVariant value;
        EXPECT_EQ(itemDisp->Read(2, value.get(), nullptr, nullptr), S_OK);
        EXPECT_EQ(value.Text(), "VT_I4:41");
        EXPECT_EQ(itemDisp->Write(*OwnedVariant::I4(7).get()), S_OK);
        EXPECT_EQ(fakeValue(static_cast<LONG>(item->ServerHandle())), "VT_I4:7");

        // Subscription updates reach the clone's callback with its items'
        // client handles.
        cb->calls.clear();
        ASSERT_EQ(fakeClone.SendDataChange({static_cast<OPCHANDLE>(handles[0]), static_cast<OPCHANDLE>(handles[1])}),
                  S_OK);
        Pump();
        ASSERT_EQ(cb->CountOf(L"OnDataChange"), 1u);
        std::vector<LONG> clients = cb->calls.back().clientHandles;
        // The order of items within one update is not part of what is tested, so the handles are
        // sorted before they are compared with 500 and 501, the numbers the client gave the
        // source's items.
        std::sort(clients.begin(), clients.end());
        EXPECT_EQ(clients, (std::vector<LONG>{500, 501}));

        // The source is removed at the end of the first pass, so the second repeats every check
        // without it. The pointer is cleared so that the group is not removed twice.
        if (source) {
            RemoveGroup(source);
            source = nullptr;
        }
    }
}

// An item of the OPC group that the layer does not hold (one whose client
// handle could not be rebound when it was added) may carry the same client
// handle as a copy; the item ID tells them apart.
TEST_F(GroupStateTest, CloneTellsItsCopiesFromForeignItemsByItemID) {
    SetUpGroup();
    AddItems(2);
    // The foreign item has server handle 4000 and client handle 1000, the same client handle as
    // the copy of Tag0. Matching by client handle alone could list the foreign item in the clone
    // or rebind it.
    FakeServer().onNewGroup = [](FakeOpcGroup& c) { c.AddItemDirect(4000, L"Foreign", 1000); };
    OwnedVariant name = OwnedVariant::Str(L"Copy");
    ComPtr<IDispatch> cloneDisp;
    ASSERT_EQ(Clone(*name.get(), &cloneDisp), S_OK);
    OPCGroup* clone = LastListed();
    FakeOpcGroup& fakeClone = FakeServer().LastGroup();
    ASSERT_EQ(clone->Items().size(), 2u);
    EXPECT_EQ(Item(4000, clone), nullptr);
    const FakeItem* tag0 = fakeClone.FindItemByID(L"Tag0");
    ASSERT_NE(tag0, nullptr);
    ASSERT_NE(Item(tag0->hServer, clone), nullptr);
    EXPECT_EQ(Item(tag0->hServer, clone)->ItemID(), L"Tag0");
    EXPECT_EQ(fakeClone.FindItem(4000)->hClient, 1000u) << "the foreign item is not rebound";
}

TEST_F(GroupStateTest, CloneReturnsTheSuccessCodeOfGetState) {
    SetUpGroup();
    // S_FALSE is a success code, so the clone is completed and listed, and the caller receives
    // S_FALSE rather than a flattened S_OK.
    FakeServer().onNewGroup = [](FakeOpcGroup& g) { g.getState.hr = S_FALSE; };
    OwnedVariant name = OwnedVariant::Str(L"Copy");
    ComPtr<IDispatch> clone;
    EXPECT_EQ(Clone(*name.get(), &clone), S_FALSE);
    EXPECT_TRUE(clone);
    EXPECT_EQ(m_server->Groups().size(), 2u);
}

struct NameFormRow {
    const char* label;
    int form;   // 0: VT_BSTR, 1: VT_BYREF|VT_BSTR, 2: VT_BYREF|VT_VARIANT holding VT_BSTR, 3: null VT_BSTR
    const wchar_t* expectedName;
};

class CloneNameFormTest : public GroupStateTest, public ::testing::WithParamInterface<NameFormRow> {};

TEST_P(CloneNameFormTest, NameAcceptedByValueAndByReference) {
    SetUpGroup();
    OwnedVariant str = GetParam().form == 3 ? OwnedVariant() : OwnedVariant::Str(L"Copy");
    if (GetParam().form == 3) str.get()->vt = VT_BSTR;   // a null BSTR
    // The VARIANT passed is a plain bitwise copy or a reference into str, which keeps ownership of
    // the string. It must therefore not be cleared, and str has to outlive the call.
    VARIANT arg = GetParam().form == 1 ? ByRef(str.get(), false)
                  : GetParam().form == 2 ? ByRef(str.get(), true)
                                         : *str.get();
    ComPtr<IDispatch> clone;
    EXPECT_EQ(Clone(arg, &clone), S_OK);
    ASSERT_TRUE(clone);
    EXPECT_EQ(LastListed()->Name(), GetParam().expectedName);
}

INSTANTIATE_TEST_SUITE_P(Rows, CloneNameFormTest,
                         ::testing::Values(NameFormRow{"ByValue", 0, L"Copy"},
                                           NameFormRow{"ByRefBstr", 1, L"Copy"},
                                           NameFormRow{"ByRefVariant", 2, L"Copy"},
                                           // The empty name lets the server choose.
                                           NameFormRow{"NullBstr", 3, L"StateGroup clone"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(GroupStateTest, CloneByNameWithAScriptVariable) {
    SetUpGroup();
    // A script host passes its variable by reference to the VARIANT parameter.
    OwnedVariant variable = OwnedVariant::Str(L"Scripted");
    // The clone comes back as the result of the late-bound call, so it has to arrive as
    // VT_DISPATCH.
    LateCall call = CallByName(&State(), L"CloneGroup", DISPATCH_METHOD, {ByRef(variable.get(), true)});
    EXPECT_EQ(call.hr, S_OK);
    EXPECT_EQ(call.result.vt(), VT_DISPATCH);
    EXPECT_EQ(LastListed()->Name(), L"Scripted");
}

TEST_F(GroupStateTest, CloneNameThatIsNoStringMakesNoOPCCall) {
    SetUpGroup();
    OwnedVariant number = OwnedVariant::I4(42);
    OwnedVariant empty;
    OwnedVariant strings = OwnedVariant::StrArray({L"a"});
    // A reference to a VARIANT whose pointer is null has to be recognised before it is followed.
    VARIANT nullRef;
    VariantInit(&nullRef);
    nullRef.vt = VT_BYREF | VT_VARIANT;
    nullRef.pvarVal = nullptr;
    // The rows hold shallow copies and references, so the variants declared above still own the
    // data and must live until the loop is done.
    const struct {
        const char* label;
        VARIANT arg;
    } rows[] = {
        {"VT_I4", *number.get()},
        {"VT_EMPTY", *empty.get()},
        {"VT_ARRAY|VT_BSTR", *strings.get()},
        {"VT_BYREF|VT_I4", ByRef(number.get(), false)},
        {"VT_BYREF|VT_VARIANT holding VT_I4", ByRef(number.get(), true)},
        {"VT_BYREF|VT_VARIANT null", nullRef},
    };
    for (const auto& row : rows) {
        IDispatch* clone = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(State().CloneGroup(row.arg, &clone), E_INVALIDARG) << row.label;
        // A bad name is rejected before any OPC call and the out pointer keeps its marker value.
        // Once cloning has started, a failure sets it to null.
        EXPECT_EQ(clone, reinterpret_cast<IDispatch*>(1)) << row.label;
    }
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
    EXPECT_EQ(m_server->Groups().size(), 1u);
}

TEST_F(GroupStateTest, CloneOfAGroupRemovedWhileTheServerAnswers) {
    // A client callback that runs during one of the OPC calls removes the
    // group: no clone is made or listed.
    for (const char* during : {"IOPCGroupStateMgt::GetState", "IDataObject::DAdvise"}) {
        SCOPED_TRACE(during);
        OPCGroup* g = AddGroup(L"Removed");
        const std::string hook = during;
        m_reg->Hook(hook, [this, g, hook](const FakeCall&) {
            // The hook is taken off first so that the removal happens only once per clone:
            // DAdvise, for one, is called twice while a clone is made.
            m_reg->Hook(hook, nullptr);
            m_server->ServerPart().RemoveGroup(static_cast<LONG>(g->ServerGroupHandle()), VARIANT_TRUE);
        });
        OwnedVariant name = OwnedVariant::Str(L"Copy");
        IDispatch* clone = reinterpret_cast<IDispatch*>(1);
        EXPECT_EQ(g->GroupStatePart().CloneGroup(*name.get(), &clone), E_FAIL);
        EXPECT_EQ(clone, nullptr);
        EXPECT_TRUE(m_server->Groups().empty());
    }
}

struct CloneFailureRow {
    const char* label;
    // Each row receives both the test and the source's fake group, because some failures are set
    // on the source and others must be set on the clone, which does not exist yet and is reached
    // through onNewGroup.
    std::function<void(GroupStateTest&, FakeOpcGroup& source)> program;
    HRESULT expected;
};

class CloneFailureTest : public GroupStateTest, public ::testing::WithParamInterface<CloneFailureRow> {};

TEST_P(CloneFailureTest, NothingIsListedUnlessEveryStepSucceeds) {
    SetUpGroup();
    AddItems(2);
    GetParam().program(*this, Fake());
    OwnedVariant name = OwnedVariant::Str(L"Copy");
    // The marker value shows that a failed clone actively sets the pointer to null, which the
    // Clone helper would hide by starting from null.
    IDispatch* clone = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(State().CloneGroup(*name.get(), &clone), GetParam().expected);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(m_server->Groups().size(), 1u);
    // The OPC group the server made for the clone is not held by anyone
    // (the leak check sees any fake object left alive), and once its handle
    // was known it is removed at the OPC server too, so no retry strands one.
    // (Before GetState answers, the clone's OPC group handle is unknown.)
    const std::string label = GetParam().label;
    // These four rows fail before GetState has delivered the clone's server handle, so there is
    // nothing to pass to RemoveGroup and the cleanup checks are skipped for them.
    const bool handleKnown = label != "CloneRefused" && label != "CloneWithoutInterface" &&
                             label != "CloneWithoutStateInterface" && label != "GetStateFails";
    if (handleKnown) {
        // The one name left is the source's. A clone that had not been removed would make it two.
        EXPECT_EQ(FakeServer().GroupNames().size(), 1u);
        EXPECT_EQ(Log().Count("IOPCServer::RemoveGroup"), 1u) << Log().Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CloneFailureTest,
    ::testing::Values(
        CloneFailureRow{"CloneRefused", [](GroupStateTest&, FakeOpcGroup& g) { g.cloneGroup.hr = E_OUTOFMEMORY; },
                        E_OUTOFMEMORY},
        CloneFailureRow{"CloneWithoutInterface",
                        [](GroupStateTest&, FakeOpcGroup& g) { g.cloneGroup.nullInterface = true; }, E_FAIL},
        CloneFailureRow{"CloneWithoutStateInterface",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            // The source was set up before this is installed, so the refusal
                            // affects only the group created by CloneGroup.
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) { c.Refuse(IID_IOPCGroupStateMgt); };
                        },
                        E_FAIL},
        CloneFailureRow{"GetStateFails",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) { c.getState.hr = E_ACCESSDENIED; };
                        },
                        E_ACCESSDENIED},
        CloneFailureRow{"CloneWithoutDataObject",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) { c.Refuse(IID_IDataObject); };
                        },
                        E_FAIL},
        // The clone's own item handles cannot be learned, or not for every
        // item, or its items cannot be rebound to them.
        CloneFailureRow{"CloneWithoutItemEnumerator",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) {
                                c.createEnumerator.hr = E_NOTIMPL;
                            };
                        },
                        E_FAIL},
        CloneFailureRow{"CloneEnumerationLacksAnItem",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) {
                                // One of the two items is left out of the enumeration, so only one
                                // copy can learn its handle. A partly matched clone is discarded
                                // as a whole rather than listed with a missing item.
                                c.createEnumerator.hidden.insert(c.Items().begin()->first);
                            };
                        },
                        E_FAIL},
        CloneFailureRow{"CloneItemWithAnotherClientHandle",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) {
                                // The item is enumerated, but with a client handle that belongs to
                                // no source item. An equal item ID is thus not enough for a match:
                                // the client handle has to agree as well.
                                c.createEnumerator.hClient[c.Items().begin()->first] = 4711;
                            };
                        },
                        E_FAIL},
        CloneFailureRow{"CloneRebindRefused",
                        [](GroupStateTest& t, FakeOpcGroup&) {
                            // Without the rebind the server would go on reporting the copies under
                            // the source's handles, which are not keys in the clone's table, so
                            // the refusal fails the whole clone.
                            t.FakeServerForRows().onNewGroup = [](FakeOpcGroup& c) { c.setClientHandles.hr = E_FAIL; };
                        },
                        E_FAIL}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

}  // namespace talvorn::test
