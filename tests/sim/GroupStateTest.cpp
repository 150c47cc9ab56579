// IOPCGroupStateMgt through the real proxy: state, rates, names, clones.
#include <gtest/gtest.h>

#include "SimClient.h"

using namespace simtest;

namespace {

// Gathers a group's whole state into one value and checks how that state responds to changes,
// renaming, cloning and removal. Each test starts with its own connected client and one active
// group whose rate is 100 and deadband 1. Tests change the group through its interface pointers,
// then read it back through GetState, which keeps the call's HRESULT beside the values so that a
// failing call can be checked too. Arrays and strings returned by the server belong to the test,
// which frees them.
struct State {
    HRESULT hr;
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    std::wstring name;
    LONG bias = 0;
    FLOAT deadband = 0;
    OPCHANDLE hClient = 0, hServer = 0;
};

// The server allocates the name with the COM task allocator, so it is copied into the wstring and
// then freed here. On failure the pointer stays null: a wstring can't be assigned from null, hence
// the test before the copy, while CoTaskMemFree accepts null.
State GetState(IOPCGroupStateMgt* s) {
    State st;
    LPWSTR name = nullptr;
    st.hr = s->GetState(&st.rate, &st.active, &name, &st.bias, &st.deadband, &st.lcid, &st.hClient, &st.hServer);
    if (name) st.name = name;
    CoTaskMemFree(name);
    return st;
}

class GroupStateTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the group
        // without checking it again.
        ASSERT_EQ(S_OK, client.Connect());
        ASSERT_EQ(S_OK, client.AddGroup(L"State", TRUE, 100, 31, &group, 1.0f));
    }
    Client client;
    // Declared after the client so that it is destroyed first, while the client still exists.
    Group group;
};

}  // namespace

TEST_F(GroupStateTest, SetStateChangesOnlyWhatIsGiven) {
    DWORD rate = 250, revised = 0;
    // A null argument means "leave this as it is". Only the rate is given here, and 250 is granted
    // as asked, so the result is plain S_OK.
    ASSERT_EQ(S_OK, group.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(250u, revised);
    BOOL active = FALSE;
    LONG bias = 120;
    FLOAT db = 7.5f;
    DWORD lcid = 0x40C;
    OPCHANDLE hc = 99;
    // The reverse case: everything but the rate. The revised rate must still be the 250 set by the
    // call above.
    ASSERT_EQ(S_OK, group.state->SetState(nullptr, &revised, &active, &bias, &db, &lcid, &hc));
    EXPECT_EQ(250u, revised) << "the rate stays";
    const State s = GetState(group.state.get());
    ASSERT_EQ(S_OK, s.hr);
    EXPECT_EQ(250u, s.rate);
    EXPECT_FALSE(s.active);
    EXPECT_EQ(L"State", s.name);
    EXPECT_EQ(120, s.bias);
    EXPECT_FLOAT_EQ(7.5f, s.deadband);
    EXPECT_EQ(0x40Cu, s.lcid);
    EXPECT_EQ(99u, s.hClient);
    EXPECT_EQ(group.hServer, s.hServer);
}

TEST_F(GroupStateTest, SetStateRevisesRatesAndRefusesBadDeadbands) {
    struct Row {
        const char* label;
        DWORD requested, revised;
        HRESULT hr;
    };
    // OPC_S_UNSUPPORTEDRATE is a success code: the rate is taken, but adjusted. A request of 5 is
    // raised to the minimum of 50, and 101 goes up to 110, not down to 100.
    const Row rows[] = {
        {"supported", 500, 500, S_OK},
        {"too fast", 5, 50, OPC_S_UNSUPPORTEDRATE},
        {"between steps", 101, 110, OPC_S_UNSUPPORTEDRATE},
    };
    for (const Row& r : rows) {
        DWORD rate = r.requested, revised = 0;
        EXPECT_EQ(r.hr, group.state->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr)) << r.label;
        EXPECT_EQ(r.revised, revised) << r.label;
    }
    // Deadband is a percentage from 0 to 100, and these two values lie just outside either end.
    for (FLOAT db : {-0.1f, 101.0f}) {
        DWORD revised = 0;
        EXPECT_EQ(E_INVALIDARG, group.state->SetState(nullptr, &revised, nullptr, nullptr, &db, nullptr, nullptr)) << db;
    }
    // The value is still the one from SetUp, since the accepted rate changes above passed null for
    // the deadband.
    EXPECT_FLOAT_EQ(1.0f, GetState(group.state.get()).deadband) << "a refused call changes nothing";
}

TEST_F(GroupStateTest, SetNameKeepsNamesUnique) {
    Group other;
    ASSERT_EQ(S_OK, client.AddGroup(L"Other", TRUE, 100, 0, &other));
    EXPECT_EQ(OPC_E_DUPLICATENAME, group.state->SetName(L"Other"));
    // The search for duplicates has to leave out the group being renamed, or this would fail as
    // the line above does.
    EXPECT_EQ(S_OK, group.state->SetName(L"State")) << "its own name";
    EXPECT_EQ(E_INVALIDARG, group.state->SetName(L""));
    ASSERT_EQ(S_OK, group.state->SetName(L"Renamed"));
    EXPECT_EQ(L"Renamed", GetState(group.state.get()).name);
    Ptr<IUnknown> found;
    // Lookup by name must follow the rename at once, both finding the new name and losing the old
    // one.
    EXPECT_EQ(S_OK, client.server->GetGroupByName(L"Renamed", IID_IUnknown, found.put()));
    EXPECT_EQ(E_INVALIDARG, client.server->GetGroupByName(L"State", IID_IUnknown, found.put()));
    // The old name is free.
    Group reuse;
    EXPECT_EQ(S_OK, client.AddGroup(L"State", TRUE, 100, 0, &reuse));
}

TEST_F(GroupStateTest, CloneGroupCopiesItemsAndStartsInactive) {
    auto h = client.AddItems(group, {L"Registers.Int4", L"Signals.Ramp1"}, nullptr, VT_EMPTY, TRUE, 800);
    // Both items are added active and the second is switched off, so the clone is seen to copy the
    // flag item by item and not to apply one value to all.
    OPCHANDLE inactive[] = {h[1]};
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.items->SetActiveState(1, inactive, FALSE, &errors));
    CoTaskMemFree(errors);
    Ptr<IOPCItemMgt> cloneItems;
    // The parameter is typed IUnknown**, but what comes back is the interface named by the IID,
    // which is why the cast is right.
    ASSERT_EQ(S_OK, group.state->CloneGroup(L"Clone", IID_IOPCItemMgt, reinterpret_cast<IUnknown**>(cloneItems.put())));
    Ptr<IOPCGroupStateMgt> cloneState;
    ASSERT_EQ(S_OK, cloneItems.As(IID_IOPCGroupStateMgt, &cloneState));
    const State s = GetState(cloneState.get()), original = GetState(group.state.get());
    EXPECT_EQ(L"Clone", s.name);
    // The original is active; a clone starts inactive whatever its source, while rate, deadband
    // and client handle are carried over.
    EXPECT_FALSE(s.active);
    EXPECT_EQ(original.rate, s.rate);
    EXPECT_FLOAT_EQ(original.deadband, s.deadband);
    EXPECT_EQ(original.hClient, s.hClient);
    EXPECT_NE(original.hServer, s.hServer);

    Ptr<IEnumOPCItemAttributes> e;
    ASSERT_EQ(S_OK, cloneItems->CreateEnumerator(IID_IEnumOPCItemAttributes, reinterpret_cast<IUnknown**>(e.put())));
    OPCITEMATTRIBUTES* a = nullptr;
    ULONG got = 0;
    // Ten are asked for and two exist, so Next returns S_FALSE yet still delivers both.
    ASSERT_EQ(S_FALSE, e->Next(10, &a, &got));
    ASSERT_EQ(2u, got);
    EXPECT_STREQ(L"Registers.Int4", a[0].szItemID);
    EXPECT_STREQ(L"Signals.Ramp1", a[1].szItemID);
    EXPECT_EQ(800u, a[0].hClient);
    EXPECT_TRUE(a[0].bActive);
    EXPECT_FALSE(a[1].bActive);
    EXPECT_NE(h[0], a[0].hServer) << "the clone's items have handles of their own";
    // Each element owns two strings and a VARIANT. They must go before the array that holds the
    // pointers to them.
    for (ULONG i = 0; i < got; ++i) {
        CoTaskMemFree(a[i].szItemID);
        CoTaskMemFree(a[i].szAccessPath);
        VariantClear(&a[i].vEUInfo);
    }
    CoTaskMemFree(a);
    // The original's handles mean nothing in the clone.
    EXPECT_EQ(S_FALSE, cloneItems->RemoveItems(1, h.data(), &errors));
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[0]);
    CoTaskMemFree(errors);

    Ptr<IUnknown> unk;
    EXPECT_EQ(OPC_E_DUPLICATENAME, group.state->CloneGroup(L"Clone", IID_IUnknown, unk.put()));
    EXPECT_EQ(S_OK, group.state->CloneGroup(L"", IID_IUnknown, unk.put())) << "a name chosen by the server";
}

TEST_F(GroupStateTest, ARemovedGroupFailsEveryMember) {
    auto h = client.AddItems(group, {L"Registers.Int4"});
    // TRUE forces removal although this test still holds interfaces of the group. Those pointers
    // stay callable, but each call below must now answer E_FAIL.
    ASSERT_EQ(S_OK, client.server->RemoveGroup(group.hServer, TRUE));
    EXPECT_EQ(E_FAIL, GetState(group.state.get()).hr);
    DWORD revised = 0;
    EXPECT_EQ(E_FAIL, group.state->SetState(nullptr, &revised, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(E_FAIL, group.state->SetName(L"X"));
    HRESULT* errors = nullptr;
    EXPECT_EQ(E_FAIL, group.items->RemoveItems(1, h.data(), &errors));
    ItemStates states;
    EXPECT_EQ(E_FAIL, group.sync->Read(OPC_DS_CACHE, 1, h.data(), states.put(1), &errors));
    auto sink = RecordingSink::Create();
    DWORD conn = 0;
    EXPECT_EQ(E_FAIL, client.Advise(group, FormatDataTime(), sink.get(), &conn));
}
