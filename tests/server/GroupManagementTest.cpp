// Groups through the server object: AddGroup and what reaches the OPC
// server, finding, counting and removing groups, forced removal, and the
// teardown of every group at the server object's final release.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerFixture.h"
#include "frame/LiveObjects.h"
#include "frame/Scoped.h"
#include "group/AdviseSink.h"
#include "support/FakeDescribe.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

using GroupManagementTest = ServerTest;

// Callback for EnumThreadWindows that counts windows of the edit class; count carries the address
// of the caller's int. Returning TRUE keeps the enumeration going, so all windows are looked at.
// The comparison ignores case, as window class names do.
BOOL CALLBACK CountEditWindows(HWND w, LPARAM count) {
    // Zeroed, so that a failing GetClassNameW leaves an empty string, which matches nothing.
    wchar_t c[32] = {};
    GetClassNameW(w, c, 32);
    if (lstrcmpiW(c, L"edit") == 0) ++*reinterpret_cast<int*>(count);
    return TRUE;
}

// Accounts for every reference after one AddGroup, on the group and on its separate advise sink,
// since a wrong count on either would leak the object or end it too early.
TEST_F(GroupManagementTest, AddGroupHandsOutTheGroupWithTwoReferences) {
    Connect();
    IDispatch* g = nullptr;
    LONG hServer = 0;
    GroupArgs args;
    args.name = L"Plant";
    ASSERT_EQ(AddGroup(args, &g, &hServer), S_OK);
    ASSERT_NE(g, nullptr);
    OPCGroup* group = GroupOf(g);
    EXPECT_EQ(hServer, 1);
    EXPECT_EQ(group->ServerGroupHandle(), 1u);
    EXPECT_EQ(group->Dispatch(), g);
    EXPECT_TRUE(group->IsConnected());
    EXPECT_EQ(Listed(), std::vector<OPCGroup*>{group});
    // The caller's, the server object's and the fixture's copy in m_groups.
    // The fake group's one reference per advise is on the group's advise
    // sink object, beside the group's own, and none of them on the group.
    const LONG sinkRefs = static_cast<LONG>(Fake().LastGroup().Advises().size());
    EXPECT_EQ(sinkRefs, 2);
    EXPECT_EQ(group->RefCount(), 3);
    ASSERT_NE(group->AdviseSink(), nullptr);
    // AddRef returns the count after adding, so one less is the count before; the Release that
    // follows restores it. The expected value is 3: the group's own reference and one for each of
    // the two advises.
    const ULONG sinkCount = group->AdviseSink()->AddRef() - 1;
    group->AdviseSink()->Release();
    EXPECT_EQ(sinkCount, static_cast<ULONG>(1 + sinkRefs));
    g->Release();
}

// The notification window is made on demand by the first AddGroup, is reused by later ones and
// ends with the server object. The checks pin down its class, its lack of a parent, its
// invisibility and its thread.
TEST_F(GroupManagementTest, FirstAddGroupMakesOneTopLevelEditWindow) {
    Connect();
    EXPECT_EQ(m_server->NotifyWindow(), nullptr);
    AddNamedGroup(L"A");
    HWND hwnd = m_server->NotifyWindow();
    ASSERT_NE(hwnd, nullptr);
    AddNamedGroup(L"B");
    EXPECT_EQ(m_server->NotifyWindow(), hwnd) << "the second AddGroup made another window";

    wchar_t cls[32] = {};
    GetClassNameW(hwnd, cls, 32);
    EXPECT_EQ(lstrcmpiW(cls, L"edit"), 0) << "class " << Utf8(cls);
    EXPECT_EQ(GetParent(hwnd), nullptr);
    EXPECT_FALSE(IsWindowVisible(hwnd));
    // A window's messages are delivered on the thread that created it, so notifications arrive on
    // the thread that called AddGroup.
    EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
    // The window is of the system's edit class, but its procedure has been replaced by the server
    // object's own.
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwnd, GWLP_WNDPROC)), &OPCServer::NotifyWndProc);

    int editWindows = 0;
    // Counts across the whole thread, because comparing NotifyWindow before and after would miss a
    // second window that was made and not stored.
    EnumThreadWindows(GetCurrentThreadId(), &CountEditWindows, reinterpret_cast<LPARAM>(&editWindows));
    EXPECT_EQ(editWindows, 1);

    // The window goes with the server object.
    m_groups.clear();
    DropServer();
    EXPECT_FALSE(IsWindow(hwnd));
}

// Checks each argument as the OPC server receives it. The time bias is the delicate one: only a
// VT_I4 counts, directly or through a reference, while a VT_I2 or a null reference silently
// becomes 0.
TEST_F(GroupManagementTest, AddGroupPassesItsArgumentsToTheOPCServer) {
    OwnedVariant i2 = OwnedVariant::I2(30);
    LONG biasValue = 45;
    VARIANT i4ByRef;
    i4ByRef.vt = VT_BYREF | VT_I4;
    i4ByRef.plVal = &biasValue;
    OwnedVariant i4 = OwnedVariant::I4(-60);
    float deadband = 2.5f;
    // Variables passed by reference stand for the value they hold.
    VARIANT i4Variable;
    i4Variable.vt = VT_BYREF | VT_VARIANT;
    // Points at i4, which holds -60. The reference is followed first and the type is checked on
    // what it leads to, so i2Variable below ends up as 0.
    i4Variable.pvarVal = i4.get();
    VARIANT i2Variable;
    i2Variable.vt = VT_BYREF | VT_VARIANT;
    i2Variable.pvarVal = i2.get();
    SHORT shortBias = 30;
    VARIANT i2ByRef;
    i2ByRef.vt = VT_BYREF | VT_I2;
    i2ByRef.piVal = &shortBias;
    VARIANT nullRef;
    nullRef.vt = VT_BYREF | VT_I4;
    nullRef.plVal = nullptr;

    struct Case {
        const char* label;
        const wchar_t* name;
        VARIANT_BOOL active;
        VARIANT* timeBias;
        float* deadband;
        const char* expectBias;
        const char* expectDeadband;
        // The active flag is not normalized on the way: VARIANT_TRUE arrives as -1 and a plain 1
        // as 1.
        const char* expectActive;
    };
    const Case cases[] = {
        {"named, VT_I4 bias, deadband", L"Named", VARIANT_TRUE, i4.get(), &deadband, "-60", "2.5", "-1"},
        {"VT_I2 bias gives 0", L"Named", VARIANT_FALSE, i2.get(), &deadband, "0", "2.5", "0"},
        {"VT_I4 by reference gives its value", L"Named", 1, &i4ByRef, &deadband, "45", "2.5", "1"},
        {"variable holding VT_I4 gives its value", L"Named", 1, &i4Variable, &deadband, "-60", "2.5", "1"},
        {"variable holding VT_I2 gives 0", L"Named", 1, &i2Variable, &deadband, "0", "2.5", "1"},
        {"VT_I2 by reference gives 0", L"Named", 1, &i2ByRef, &deadband, "0", "2.5", "1"},
        {"null reference gives 0", L"Named", 1, &nullRef, &deadband, "0", "2.5", "1"},
        {"no bias, no deadband", L"Named", VARIANT_TRUE, nullptr, nullptr, "0", "0", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connect();
        GroupArgs args;
        args.name = c.name;
        args.active = c.active;
        args.updateRate = 250;
        args.clientHandle = 42;
        args.lcid = 1033;
        args.timeBias = c.timeBias;
        args.deadband = c.deadband;
        ASSERT_EQ(AddGroup(args), S_OK);
        // Reads the newest AddGroup call, the one this round has just made.
        FakeCall call = Log().Last("IOPCServer::AddGroup");
        EXPECT_EQ(call.Arg("szName"), Utf8(c.name));
        EXPECT_EQ(call.Arg("bActive"), c.expectActive);
        EXPECT_EQ(call.Arg("dwRequestedUpdateRate"), "250");
        EXPECT_EQ(call.Arg("hClientGroup"), "42");
        EXPECT_EQ(call.Arg("pTimeBias"), c.expectBias);
        EXPECT_EQ(call.Arg("pPercentDeadband"), c.expectDeadband);
        EXPECT_EQ(call.Arg("dwLCID"), "1033");
        EXPECT_EQ(call.Arg("riid"), "IOPCItemMgt");
        // The fixture's group references go before the server object, so that nothing of this
        // round lives on into the next one.
        m_groups.clear();
        DropServer();
        m_reg.reset();
    }
}

// An empty name and a null one are treated alike: the group names itself before the OPC server is
// called, so both sides know it by the same name.
TEST_F(GroupManagementTest, EmptyOrNullNameGivesTheDefaultNameToTheOPCServer) {
    for (const wchar_t* name : {L"", static_cast<const wchar_t*>(nullptr)}) {
        SCOPED_TRACE(name ? "empty name" : "null name");
        Connect();
        GroupArgs args;
        args.name = name;
        IDispatch* g = nullptr;
        ASSERT_EQ(AddGroup(args, &g), S_OK);
        OPCGroup* group = GroupOf(g);
        // The default name is an underscore and the group object's address as a signed decimal
        // number, so an object at address 4096 would be called "_4096". Two groups that exist at
        // the same time cannot share it.
        const std::wstring expected = L"_" + std::to_wstring(static_cast<long long>(reinterpret_cast<INT_PTR>(group)));
        EXPECT_EQ(group->Name(), expected);
        EXPECT_EQ(Log().Last("IOPCServer::AddGroup").Arg("szName"), Utf8(expected));
        g->Release();
        m_groups.clear();
        DropServer();
        m_reg.reset();
    }
}

// Covers failures before and after the OPC server has made its group. In each case the caller gets
// an error and a null pointer, and the list keeps only the group that was there before.
TEST_F(GroupManagementTest, FailedCreationReturnsAFailureAndNoGroup) {
    struct Case {
        const char* label;
        std::function<void(FakeOpcServer&)> program;
        HRESULT expected;
        // The OPC server made a group that no group object stands for: it
        // must be removed again, or it stays there for good.
        bool opcGroupMade;
    };
    const Case cases[] = {
        {"OPC AddGroup fails", [](FakeOpcServer& s) { s.addGroup.hr = E_OUTOFMEMORY; }, E_OUTOFMEMORY, false},
        {"OPC AddGroup fails with another code", [](FakeOpcServer& s) { s.addGroup.hr = OPC_E_DUPLICATENAME; },
         OPC_E_DUPLICATENAME, false},
        {"success without an interface", [](FakeOpcServer& s) { s.addGroup.nullInterface = true; }, E_FAIL, true},
        {"group refuses IDataObject",
         [](FakeOpcServer& s) { s.onNewGroup = [](FakeOpcGroup& g) { g.Refuse(IID_IDataObject); }; }, E_FAIL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connect();
        // A healthy neighbour that has to survive each failure. It is added before the fake is
        // programmed to fail.
        AddNamedGroup(L"Before");
        ASSERT_EQ(Listed().size(), 1u);
        const size_t opcGroupsBefore = Fake().GroupCount();
        c.program(Fake());
        // Starts as a made-up pointer, so the null found afterwards must have been written by the
        // failing AddGroup.
        IDispatch* g = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(0x1234));
        GroupArgs args;
        args.name = L"Failing";
        EXPECT_EQ(AddGroup(args, &g), c.expected);
        EXPECT_EQ(g, nullptr);
        LONG count = -1;
        EXPECT_EQ(Server().get_Count(&count), S_OK);
        EXPECT_EQ(count, 1);
        if (c.opcGroupMade) {
            // The fake still counts groups that were removed, so one more than before means that
            // the OPC server did make one, whatever became of it.
            ASSERT_EQ(Fake().GroupCount(), opcGroupsBefore + 1);
            FakeOpcGroup& made = Fake().LastGroup();
            EXPECT_TRUE(made.removed) << "the OPC group is stranded at the OPC server";
            ASSERT_EQ(Log().Count("IOPCServer::RemoveGroup"), 1u) << Log().Dump();
            FakeCall remove = Log().Last("IOPCServer::RemoveGroup");
            // The handle from the OPC server's answer is enough to remove the group again, even
            // when no interface came with it.
            EXPECT_EQ(remove.Arg("hServerGroup"), std::to_string(made.hServerGroup));
            EXPECT_EQ(remove.Arg("bForce"), "1");
            EXPECT_EQ(Fake().GroupNames(), std::vector<std::wstring>{L"Before"});
        } else {
            EXPECT_EQ(Log().Count("IOPCServer::RemoveGroup"), 0u);
        }
        m_groups.clear();
        DropServer();
        m_reg.reset();
    }
}

// The count is that of the server object's list, so it follows each add and removal at once.
TEST_F(GroupManagementTest, CountFollowsAddsAndRemoves) {
    Connect();
    LONG count = -1;
    EXPECT_EQ(Server().get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    OPCGroup* a = AddNamedGroup(L"A");
    AddNamedGroup(L"B");
    EXPECT_EQ(Server().get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Server().RemoveGroup(static_cast<LONG>(a->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    EXPECT_EQ(Server().get_Count(&count), S_OK);
    EXPECT_EQ(count, 1);
}

// Counting and enumerating need only the server object's own list, which is empty here, so they
// succeed without a connection. The members that need the OPC server fail.
TEST_F(GroupManagementTest, WithoutConnectionEveryGroupMemberButCountAndNewEnumFails) {
    ConnectNowhere();
    LONG count = -1;
    EXPECT_EQ(Server().get_Count(&count), S_OK);
    EXPECT_EQ(count, 0);
    ComPtr<IUnknown> e;
    EXPECT_EQ(Server().get__NewEnum(e.put()), S_OK);
    EXPECT_TRUE(e);

    IDispatch* sentinel = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(0x1234));
    IDispatch* g = sentinel;
    OwnedVariant h = OwnedVariant::I4(1);
    EXPECT_EQ(Server().GetGroupByHandle(*h.get(), &g), E_FAIL);
    // GetGroupByHandle leaves the caller's pointer as it was when there is no connection.
    EXPECT_EQ(g, sentinel);
    GroupArgs args;
    g = sentinel;
    EXPECT_EQ(AddGroup(args, &g), E_FAIL);
    ScopedBstr name(L"G");
    EXPECT_EQ(Server().GetGroupByName(name.get(), &g), E_FAIL);
    EXPECT_EQ(Server().RemoveGroup(1, VARIANT_FALSE), E_FAIL);
    // The AddGroup above failed before it got as far as making the notification window.
    EXPECT_EQ(m_server->NotifyWindow(), nullptr);
}

// An unknown handle is no error: the call succeeds, leaves the list alone and does not reach the
// OPC server.
TEST_F(GroupManagementTest, RemoveGroupOfAnUnknownHandleCallsNothing) {
    Connect();
    AddNamedGroup(L"A");
    const size_t calls = Log().Size();
    EXPECT_EQ(Server().RemoveGroup(99, VARIANT_TRUE), S_OK);
    EXPECT_EQ(Log().Size(), calls) << Log().Dump();
    EXPECT_EQ(Listed().size(), 1u);
}

// Fixes the order of a removal: items first, then the two advises, then the group itself. Removing
// the group first would leave the other calls talking to a group that is already gone.
TEST_F(GroupManagementTest, RemoveGroupDisconnectsFirstAndRemovesWithForceTrue) {
    Connect();
    OPCGroup* a = AddNamedGroup(L"A");
    OPCGroup* b = AddNamedGroup(L"B");
    AddItems(b, 2);
    // Forgets the calls made while setting up, so that the exact list below holds only those of
    // the removal.
    Log().Clear();
    EXPECT_EQ(Server().RemoveGroup(static_cast<LONG>(b->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    EXPECT_EQ(Log().NamesWithoutQueryInterface(),
              (std::vector<std::string>{"IOPCItemMgt::RemoveItems", "IDataObject::DUnadvise",
                                        "IDataObject::DUnadvise", "IOPCServer::RemoveGroup"}));
    FakeCall remove = Log().Last("IOPCServer::RemoveGroup");
    EXPECT_EQ(remove.Arg("hServerGroup"), "2");
    // The caller passed VARIANT_FALSE; the OPC server is told to force the removal all the same.
    EXPECT_EQ(remove.Arg("bForce"), "1");
    EXPECT_EQ(Listed(), std::vector<OPCGroup*>{a});
    // The fake numbers its groups from 0 while server handles start at 1, so Group(1) is B with
    // handle 2.
    EXPECT_TRUE(Fake().Group(1).removed);
    EXPECT_FALSE(Fake().Group(0).removed);
}

// The OPC server may call back while a group is being disconnected; the
// group has left the list by then, so a second removal of it finds nothing
// and a removal of another group works on a consistent list.
TEST_F(GroupManagementTest, RemovalReenteredFromTheOPCServerDuringDisconnect) {
    Connect();
    OPCGroup* a = AddNamedGroup(L"A");
    OPCGroup* b = AddNamedGroup(L"B");
    AddNamedGroup(L"C");
    AddItems(a, 1);
    const LONG ha = static_cast<LONG>(a->ServerGroupHandle());
    const LONG hb = static_cast<LONG>(b->ServerGroupHandle());
    // Starts with a code that RemoveGroup is not expected to return, so a hook that never ran
    // would fail the checks below.
    HRESULT nested[2] = {E_UNEXPECTED, E_UNEXPECTED};
    m_reg->Hook("IOPCItemMgt::RemoveItems", [&](const FakeCall&) {
        // Group a is being removed by the outer call right now. It is no longer listed, so this
        // call finds nothing and returns S_OK without a second disconnect.
        nested[0] = Server().RemoveGroup(ha, VARIANT_FALSE);
        nested[1] = Server().RemoveGroup(hb, VARIANT_FALSE);
    });
    EXPECT_EQ(Server().RemoveGroup(ha, VARIANT_FALSE), S_OK);
    // The hook refers to local variables of this test, so it has to be gone before they are, and
    // before the teardown of the remaining group.
    m_reg->Hook("IOPCItemMgt::RemoveItems", nullptr);
    EXPECT_EQ(nested[0], S_OK);
    EXPECT_EQ(nested[1], S_OK);
    std::vector<std::string> removed;
    for (const FakeCall& call : Log().CallsNamed("IOPCServer::RemoveGroup")) removed.push_back(call.Arg("hServerGroup"));
    // The nested removal of B finishes while A is still disconnecting, so handle 2 reaches the OPC
    // server before 1. Handle 1 appears once, although its removal was asked for twice.
    EXPECT_EQ(removed, (std::vector<std::string>{"2", "1"}));
    ASSERT_EQ(Listed().size(), 1u);
    EXPECT_EQ(Listed()[0]->Name(), L"C");
}

TEST_F(GroupManagementTest, RemovedGroupStaysValidForItsClientAndAnswersEFail) {
    // Whatever the force argument says, the group is disconnected at once;
    // the object ends only with the client's last reference.
    struct Case {
        const char* label;
        VARIANT_BOOL force;
    };
    const Case cases[] = {{"force 1", 1}, {"force VARIANT_TRUE", VARIANT_TRUE}, {"no force", VARIANT_FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connect();
        OPCGroup* group = AddNamedGroup(L"Kept");
        AddItems(group, 1);
        // Stands for a client that keeps the group. This reference and the one in state are the
        // two counted further down.
        ComPtr<IDispatch> client(group->GetIDispatch());
        ComPtr<IOPCGroupStateMgtDisp> state;
        ASSERT_EQ(client.query(IID_IOPCGroupStateMgtDisp, &state), S_OK);
        ScopedBstr name;
        // Shows that the member works before the removal, so the E_FAIL after it is due to the
        // removal.
        EXPECT_EQ(state->get_Name(name.put()), S_OK);

        EXPECT_EQ(Server().RemoveGroup(static_cast<LONG>(group->ServerGroupHandle()), c.force), S_OK);
        EXPECT_TRUE(Listed().empty());
        EXPECT_FALSE(group->IsConnected());
        EXPECT_TRUE(group->Items().empty());
        // The group drops its pointer to the server object on removal, as the server object may
        // end first.
        EXPECT_EQ(group->Owner(), nullptr);
        EXPECT_EQ(Log().Last("IOPCServer::RemoveGroup").Arg("bForce"), "1");
        EXPECT_FALSE(Fake().LastGroup().HasAdvise(CfDataTime()));
        EXPECT_EQ(state->get_Name(name.put()), E_FAIL);
        // Still a live object with the client's references only.
        m_groups.clear();
        m_items.clear();
        EXPECT_EQ(group->RefCount(), 2);   // client + state
        const long live = TalvornLiveObjectCount();
        state.reset();
        client.reset();
        // One live object fewer: the group ended with the client's last reference. The raw pointer
        // group no longer points to an object from here on.
        EXPECT_EQ(TalvornLiveObjectCount(), live - 1);
        DropServer();
        m_reg.reset();
    }
}

// Once removed, a group does not keep the server object or the connection alive, and it still has
// to answer calls after both have ended.
TEST_F(GroupManagementTest, RemovedGroupOutlivesTheServerObject) {
    Connect();
    OPCGroup* group = AddNamedGroup(L"Kept");
    ComPtr<IDispatch> client(group->GetIDispatch());
    EXPECT_EQ(Server().RemoveGroup(static_cast<LONG>(group->ServerGroupHandle()), 1), S_OK);
    m_groups.clear();
    DropServer();
    EXPECT_FALSE(Fake().Alive());
    ComPtr<IOPCGroupStateMgtDisp> state;
    // A query for an interface still succeeds, because it needs only the group object itself; the
    // members behind it answer E_FAIL.
    ASSERT_EQ(client.query(IID_IOPCGroupStateMgtDisp, &state), S_OK);
    ScopedBstr name;
    EXPECT_EQ(state->get_Name(name.put()), E_FAIL);
    IDispatch* clone = nullptr;
    OwnedVariant noName;
    EXPECT_EQ(state->CloneGroup(*noName.get(), &clone), E_FAIL);
    EXPECT_EQ(clone, nullptr);
}

// Names are compared exactly, case included, and the first match in the order of adding wins.
// Finding nothing is not an error: the result is S_OK with a null group, so callers have to check
// the pointer.
TEST_F(GroupManagementTest, GetGroupByNameReturnsTheEarlierOfTwoWithOneReference) {
    Connect();
    OPCGroup* first = AddNamedGroup(L"Same");
    OPCGroup* second = AddNamedGroup(L"Same");
    AddNamedGroup(L"same");
    // Counts are taken before the lookup, to show that it adds one reference to the group it
    // returns and none to the other match.
    const LONG firstRefs = first->RefCount();
    const LONG secondRefs = second->RefCount();
    ScopedBstr name(L"Same");
    IDispatch* g = nullptr;
    EXPECT_EQ(Server().GetGroupByName(name.get(), &g), S_OK);
    EXPECT_EQ(g, first->Dispatch());
    EXPECT_EQ(first->RefCount(), firstRefs + 1);
    EXPECT_EQ(second->RefCount(), secondRefs);
    if (g) g->Release();

    struct Case {
        const char* label;
        const wchar_t* name;
    };
    for (const Case& c : {Case{"no such name", L"Other"}, Case{"case differs", L"SAME"}, Case{"null name", nullptr}}) {
        SCOPED_TRACE(c.label);
        ScopedBstr n;
        if (c.name) n.reset(SysAllocString(c.name));
        // A made-up pointer that the lookup has to overwrite with null when nothing matches.
        g = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(0x1234));
        EXPECT_EQ(Server().GetGroupByName(n.get(), &g), S_OK);
        EXPECT_EQ(g, nullptr);
    }
}

// Separates two failures. A VARIANT whose type is not accepted gives E_FAIL and leaves the out
// pointer untouched, while a readable handle without a group, such as 9, gives E_FAIL and sets the
// pointer to null.
TEST_F(GroupManagementTest, GetGroupByHandleReadsTheHandleVariant) {
    Connect();
    OPCGroup* one = AddNamedGroup(L"One");
    OPCGroup* two = AddNamedGroup(L"Two");
    ASSERT_EQ(one->ServerGroupHandle(), 1u);
    ASSERT_EQ(two->ServerGroupHandle(), 2u);
    IDispatch* const sentinel = reinterpret_cast<IDispatch*>(static_cast<INT_PTR>(0x1234));

    LONG l2 = 2;
    SHORT s1 = 1;
    VARIANT i4ByRef;
    i4ByRef.vt = VT_BYREF | VT_I4;
    i4ByRef.plVal = &l2;
    VARIANT i2ByRef;
    i2ByRef.vt = VT_BYREF | VT_I2;
    i2ByRef.piVal = &s1;
    OwnedVariant scriptI4 = OwnedVariant::I4(2);
    VARIANT viaScript;   // what a script variable arrives as
    viaScript.vt = VT_BYREF | VT_VARIANT;
    viaScript.pvarVal = scriptI4.get();
    OwnedVariant scriptStr = OwnedVariant::Str(L"2");
    VARIANT viaScriptStr;
    viaScriptStr.vt = VT_BYREF | VT_VARIANT;
    viaScriptStr.pvarVal = scriptStr.get();
    // A reference to a reference: twice leads to viaScript, which leads to the VT_I4. Just one
    // level is followed, so this is refused although a 2 lies at the end.
    VARIANT twice;
    twice.vt = VT_BYREF | VT_VARIANT;
    twice.pvarVal = &viaScript;
    OwnedVariant i4 = OwnedVariant::I4(2);
    OwnedVariant i2 = OwnedVariant::I2(1);
    OwnedVariant unknownI4 = OwnedVariant::I4(9);
    OwnedVariant bstr = OwnedVariant::Str(L"1");
    // VT_R4 is refused while VT_R8 is converted, so 1.0f finds nothing and the 2.0 below finds the
    // group with handle 2.
    OwnedVariant r4 = OwnedVariant::R4(1.0f);
    OwnedVariant r8 = OwnedVariant::R8(2.0);
    OwnedVariant empty;
    VARIANT ui1;
    ui1.vt = VT_UI1;
    ui1.bVal = 1;
    VARIANT dispatch;
    dispatch.vt = VT_DISPATCH;
    // Borrowed without a reference of its own, which is fine as this VARIANT is never cleared.
    dispatch.pdispVal = one->Dispatch();

    struct Case {
        const char* label;
        const VARIANT* arg;
        HRESULT expected;
        OPCGroup* group;   // null: no group
        bool untouched;    // the out group keeps its old value
    };
    const Case cases[] = {
        {"VT_I4", i4.get(), S_OK, two, false},
        {"VT_I2", i2.get(), S_OK, one, false},
        {"VT_BYREF|VT_I4", &i4ByRef, S_OK, two, false},
        {"VT_BYREF|VT_I2", &i2ByRef, S_OK, one, false},
        {"VT_BYREF|VT_VARIANT holding VT_I4 (script)", &viaScript, S_OK, two, false},
        {"VT_UI1 (converted)", &ui1, S_OK, one, false},
        {"VT_R8 (converted)", r8.get(), S_OK, two, false},
        {"VT_I4 no such group", unknownI4.get(), E_FAIL, nullptr, false},
        {"VT_BSTR", bstr.get(), E_FAIL, nullptr, true},
        {"VT_R4", r4.get(), E_FAIL, nullptr, true},
        {"VT_EMPTY", empty.get(), E_FAIL, nullptr, true},
        {"VT_DISPATCH", &dispatch, E_FAIL, nullptr, true},
        {"VT_BYREF|VT_VARIANT holding VT_BSTR", &viaScriptStr, E_FAIL, nullptr, true},
        {"two levels of VT_BYREF|VT_VARIANT", &twice, E_FAIL, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Taken anew for each case, so the check below sees the one reference added by this lookup
        // alone.
        const LONG before = c.group ? c.group->RefCount() : 0;
        IDispatch* g = sentinel;
        EXPECT_EQ(Server().GetGroupByHandle(*c.arg, &g), c.expected);
        if (c.untouched) {
            EXPECT_EQ(g, sentinel);
        } else if (!c.group) {
            EXPECT_EQ(g, nullptr);
        } else {
            EXPECT_EQ(g, c.group->Dispatch());
            EXPECT_EQ(c.group->RefCount(), before + 1);
            if (g && g != sentinel) g->Release();
        }
    }
}

// A script variable reaches the member as VT_BYREF|VT_VARIANT through
// Invoke; it finds the group as a typed argument would.
TEST_F(GroupManagementTest, GetGroupByHandleThroughInvokeWithAScriptVariable) {
    Connect();
    AddNamedGroup(L"One");
    OPCGroup* two = AddNamedGroup(L"Two");
    DISPID dispid = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"GetGroupByHandle");
    ASSERT_EQ(m_serverDisp->GetIDsOfNames(IID_NULL, &name, 1, 0, &dispid), S_OK);
    OwnedVariant variable = OwnedVariant::I4(2);
    VARIANT arg;
    arg.vt = VT_BYREF | VT_VARIANT;
    arg.pvarVal = variable.get();
    // One positional argument and no named ones. The out group is not passed here: Invoke delivers
    // it as the result.
    DISPPARAMS params = {&arg, nullptr, 1, 0};
    OwnedVariant result;
    EXCEPINFO excep = {};
    ASSERT_EQ(m_serverDisp->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), &excep, nullptr),
              S_OK);
    ASSERT_EQ(result.vt(), VT_DISPATCH);
    // The result owns the reference that the lookup added and releases it when the variant ends.
    EXPECT_EQ(result.get()->pdispVal, two->Dispatch());
}

// The members fail in two ways, depending on the call: E_NOTIMPL directly, and DISP_E_EXCEPTION
// through Invoke with E_NOTIMPL in the exception's scode. Identifiers are resolved within this
// interface only.
TEST_F(GroupManagementTest, PublicGroupMembersAreNotImplementedAndReachNothingElse) {
    Connect();
    ComPtr<IOPCServerPublicGroupsDisp> pub;
    ASSERT_EQ(m_serverDisp.query(IID_IOPCServerPublicGroupsDisp, &pub), S_OK);
    EXPECT_EQ(pub->GetPublicGroupByName(0, 0), E_NOTIMPL);
    EXPECT_EQ(pub->RemovePublicGroup(0, 0), E_NOTIMPL);

    struct Case {
        const char* label;
        DISPID dispid;
        HRESULT expected;
    };
    // Identifiers 1 and 2 are the interface's own; 10 is AddGroup on the
    // server interface, which this one must never reach.
    const Case cases[] = {{"GetPublicGroupByName", 1, DISP_E_EXCEPTION},
                          {"RemovePublicGroup", 2, DISP_E_EXCEPTION},
                          {"a server-interface identifier", 10, DISP_E_MEMBERNOTFOUND}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Both members take two arguments. Passing the right number makes sure the call gets as
        // far as the member.
        VARIANT args[2];
        for (VARIANT& a : args) {
            a.vt = VT_I4;
            a.lVal = 0;
        }
        DISPPARAMS params = {args, nullptr, 2, 0};
        EXCEPINFO excep = {};
        HRESULT hr = pub->Invoke(c.dispid, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr);
        EXPECT_EQ(hr, c.expected) << HrText(hr);
        if (hr == DISP_E_EXCEPTION) {
            EXPECT_EQ(excep.scode, E_NOTIMPL);
        }
        // The caller owns the strings of EXCEPINFO. They are null if none were set, which
        // SysFreeString accepts.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
    }
    // Nothing was added to the list or at the OPC server, so identifier 10 did not end up in
    // AddGroup.
    EXPECT_TRUE(Listed().empty());
    EXPECT_EQ(Log().Count("IOPCServer::AddGroup"), 0u);
}

// The teardown treats each group as RemoveGroup would, finishing one before it starts the next, in
// the order of adding. The connection has to last until the final group is removed.
TEST_F(GroupManagementTest, FinalReleaseRemovesEveryGroupAfterItsDisconnect) {
    Connect();
    for (const wchar_t* name : {L"A", L"B", L"C"}) {
        OPCGroup* g = AddNamedGroup(name);
        AddItems(g, 1, name);
    }
    // The client keeps the middle group beyond the server object's end.
    ComPtr<IDispatch> kept(Listed()[1]->GetIDispatch());
    // The fixture must not hold items or groups any longer: what follows is then caused by the
    // server object's release alone.
    m_items.clear();
    m_groups.clear();
    Log().Clear();
    DropServer();

    std::vector<std::string> seen;
    for (const FakeCall& call : Log().Calls()) {
        // Keeps only the calls whose order matters and shortens them: IDataObject::DUnadvise on
        // the first group becomes "DUnadvise server1.group1".
        if (call.name == "IOPCServer::RemoveGroup")
            seen.push_back("RemoveGroup " + call.Arg("hServerGroup") + " force " + call.Arg("bForce"));
        else if (call.name == "IOPCItemMgt::RemoveItems" || call.name == "IDataObject::DUnadvise")
            seen.push_back(call.name.substr(call.name.find("::") + 2) + " " + call.object);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "RemoveItems server1.group1", "DUnadvise server1.group1", "DUnadvise server1.group1",
                        "RemoveGroup 1 force 1",
                        "RemoveItems server1.group2", "DUnadvise server1.group2", "DUnadvise server1.group2",
                        "RemoveGroup 2 force 1",
                        "RemoveItems server1.group3", "DUnadvise server1.group3", "DUnadvise server1.group3",
                        "RemoveGroup 3 force 1",
                    }))
        << Log().Dump();
    EXPECT_FALSE(Fake().Alive());
    // The kept group is still a valid object, but it is disconnected and no longer points to the
    // server object that has ended.
    OPCGroup* group = GroupOf(kept.get());
    EXPECT_FALSE(group->IsConnected());
    EXPECT_EQ(group->Owner(), nullptr);
}

}  // namespace
}  // namespace talvorn::test
