// The group object itself: its constructors and default name, its interface
// table, and the rules of Disconnect and of the final release.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/LiveObjects.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test {
namespace {

// The handles of a logged handle list ("[1000,1001]"), sorted: the item
// table's order is its own.
std::vector<DWORD> SortedHandles(const std::string& list) {
    // Starts after the opening bracket and cuts at each comma or at the closing bracket. For
    // "[1001,1000]" the first cut is at 5, the second at 10, and i then equals the length, which
    // ends the loop. "[]" gives an empty vector.
    std::vector<DWORD> out;
    size_t i = 1;
    while (i < list.size() && list[i] != ']') {
        size_t end = list.find_first_of(",]", i);
        out.push_back(static_cast<DWORD>(std::stoul(list.substr(i, end - i))));
        i = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The name expected for an unnamed group: an underscore and the address as a signed decimal, so
// address 0x1000 gives _4096. The cast goes through INT_PTR, so on x86 an address in the upper
// half of the range gives a negative number.
std::wstring AddressName(const OPCGroup* g) {
    return L"_" + std::to_wstring(static_cast<long long>(reinterpret_cast<INT_PTR>(g)));
}

class GroupTest : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;

    // Makes a group that holds the server interface but is not connected to an OPC group: update
    // rate 500, client handle 3, no owner. The caller holds the only reference and ends it with
    // Release.
    OPCGroup* NewGroup(const wchar_t* name) {
        return new OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 500, 3, name, nullptr);
    }
    static void Release(OPCGroup* g) { g->GetIDispatch()->Release(); }
};

TEST_F(GroupTest, AGroupWithoutANameIsNamedAfterItsAddress) {
    OPCGroup* unnamed = NewGroup(nullptr);
    OPCGroup* empty = NewGroup(L"");
    OPCGroup* named = NewGroup(L"Boiler 1");
    EXPECT_EQ(unnamed->Name(), AddressName(unnamed));
    EXPECT_EQ(empty->Name(), AddressName(empty));
    // Both groups are alive at this point, so their addresses, and with them their names, have to
    // differ.
    EXPECT_NE(unnamed->Name(), empty->Name());
    EXPECT_EQ(named->Name(), L"Boiler 1");
    Release(unnamed);
    Release(empty);
    Release(named);
}

// In an x64 process two live groups can sit exactly 4 GB apart; a name
// made from only the low half of the address would then be the same for
// both. The groups are built in place at two such addresses, chosen where
// the process has nothing yet.
TEST_F(GroupTest, UnnamedGroupsFourGigabytesApartGetDifferentNames) {
#ifndef _WIN64
    GTEST_SKIP() << "every address of an x86 process fits the name";
#else
    const UINT_PTR kApart = UINT_PTR(1) << 32;
    void* places[2] = {};
    // Tries bases from 0x7E00000000 down to 0x1000000000 in steps of 4 GB, until both a base and
    // the address 4 GB above it could be allocated.
    for (UINT_PTR base = UINT_PTR(0x7E) << 32; base >= (UINT_PTR(0x10) << 32) && !places[1]; base -= kApart) {
        // The lower place of the previous round was obtained but its partner was not, so it is
        // given back before the next try.
        if (places[0]) VirtualFree(places[0], 0, MEM_RELEASE);
        places[0] = VirtualAlloc(reinterpret_cast<void*>(base), sizeof(OPCGroup), MEM_RESERVE | MEM_COMMIT,
                                 PAGE_READWRITE);
        if (places[0])
            places[1] = VirtualAlloc(reinterpret_cast<void*>(base + kApart), sizeof(OPCGroup),
                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    ASSERT_NE(places[1], nullptr) << "no two free places 4 GB apart";
    // Built with placement new because the test must choose the addresses. Such a group must not
    // end through its last Release, which is meant for groups made with plain new.
    OPCGroup* first = new (places[0]) OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 500, 3, nullptr, nullptr);
    OPCGroup* second = new (places[1]) OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 500, 3, nullptr, nullptr);
    // The low 32 bits of the two addresses are equal. At 0x7E00000000 and 0x7F00000000 both are 0,
    // so only the high half can tell the names apart.
    EXPECT_NE(first->Name(), second->Name());
    EXPECT_EQ(first->Name(), AddressName(first));
    EXPECT_EQ(second->Name(), AddressName(second));
    // The destructors run by hand and before the pages go, because the storage came from
    // VirtualAlloc and not from operator new.
    first->~OPCGroup();
    second->~OPCGroup();
    // MEM_RELEASE requires a size of 0 and frees the whole reservation.
    for (void* p : places) VirtualFree(p, 0, MEM_RELEASE);
#endif
}

TEST_F(GroupTest, TheCreationConstructorStoresItsArgumentsAndCallsNothing) {
    const ULONG serverRefs = conn.server->RefCount();
    OPCServer* owner = reinterpret_cast<OPCServer*>(0x1000);   // never used by the constructor
    OPCGroup* g = new OPCGroup(conn.opcServer.get(), VARIANT_TRUE, 250, 42, L"G", owner);
    EXPECT_EQ(conn.Log().Size(), 0u) << conn.Log().Dump();
    EXPECT_EQ(g->ClientGroupHandle(), 42u);
    EXPECT_EQ(g->UpdateRate(), 250u);
    EXPECT_EQ(g->Active(), VARIANT_TRUE);
    EXPECT_EQ(g->NextCookie(), 1u);
    EXPECT_EQ(g->Owner(), owner);
    EXPECT_EQ(g->ServerInterface(), conn.opcServer.get());
    // The group takes one reference of its own on the server, and its end must give it back, as
    // the last check of this test confirms.
    EXPECT_EQ(conn.server->RefCount(), serverRefs + 1);
    EXPECT_EQ(g->ItemMgt(), nullptr);
    EXPECT_EQ(g->DataObject(), nullptr);
    EXPECT_EQ(g->ServerGroupHandle(), 0u);
    // Holding the server interface does not make a group connected: the item management interface
    // and the data object are still missing.
    EXPECT_FALSE(g->IsConnected());
    EXPECT_NE(g->ItemMgtTypeInfo(), nullptr);
    EXPECT_NE(g->GroupStateTypeInfo(), nullptr);
    EXPECT_NE(g->SyncIOTypeInfo(), nullptr);
    EXPECT_NE(g->AsyncIOTypeInfo(), nullptr);
    EXPECT_TRUE(g->EnumPosition().AtEnd());
    EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty());
    Release(g);
    EXPECT_EQ(conn.server->RefCount(), serverRefs);
}

TEST_F(GroupTest, TheDefaultConstructorMakesAnUnconnectedGroup) {
    OPCGroup* g = new OPCGroup();
    EXPECT_TRUE(g->Name().empty());
    EXPECT_EQ(g->NextCookie(), 1u);
    EXPECT_EQ(g->ServerInterface(), nullptr);
    EXPECT_EQ(g->ItemMgt(), nullptr);
    EXPECT_EQ(g->ItemMgtTypeInfo(), nullptr);
    EXPECT_TRUE(g->EnumPosition().AtEnd());
    // Disconnect has to cope with a group that holds no interfaces at all.
    g->Disconnect();
    Release(g);
}

TEST_F(GroupTest, IDispatchAndIUnknownAreTheItemManagementPart) {
    OPCGroup* g = NewGroup(L"G");
    IUnknown* mgt = &g->ItemMgtPart();
    struct {
        const char* label;
        const IID* iid;
        IUnknown* part;
    } cases[] = {
        {"IUnknown", &IID_IUnknown, mgt},
        {"IDispatch", &IID_IDispatch, mgt},
        {"IOPCItemMgtDisp", &IID_IOPCItemMgtDisp, mgt},
        {"IOPCGroupStateMgtDisp", &IID_IOPCGroupStateMgtDisp, &g->GroupStatePart()},
        {"IOPCPublicGroupStateMgtDisp", &IID_IOPCPublicGroupStateMgtDisp, &g->PublicGroupStatePart()},
        {"IOPCSyncIODisp", &IID_IOPCSyncIODisp, &g->SyncIOPart()},
        {"IOPCAsyncIODisp", &IID_IOPCAsyncIODisp, &g->AsyncIOPart()},
        {"IAdviseSink", &IID_IAdviseSink, &g->AdviseSinkPart()},
        {"IEnumVARIANT", &IID_IEnumVARIANT, &g->EnumPart()},
        {"IOPCItemDisp", &IID_IOPCItemDisp, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Preset to a non-null value, so the IOPCItemDisp row shows that a refused query writes
        // null.
        void* p = reinterpret_cast<void*>(1);
        // Asked through the enumerator part on purpose: a query on a secondary part must lead to
        // the same interfaces and the same IUnknown as one on the main part.
        HRESULT hr = g->EnumPart().QueryInterface(*c.iid, &p);
        EXPECT_EQ(hr, c.part ? S_OK : E_NOINTERFACE);
        EXPECT_EQ(p, static_cast<void*>(c.part));
        // Each successful query added a reference. The count of 1 checked below holds only if
        // every one is released here.
        if (p) static_cast<IUnknown*>(p)->Release();
    }
    EXPECT_EQ(g->GetControllingUnknown(), mgt);
    EXPECT_EQ(g->RefCount(), 1);
    Release(g);
}

TEST_F(GroupTest, DisconnectOfAGroupNeverConnectedChangesNothing) {
    OPCGroup* g = NewGroup(L"G");
    g->Disconnect();
    EXPECT_EQ(conn.Log().Size(), 0u);
    // Unlike a connected group, this one keeps its server interface through Disconnect.
    EXPECT_EQ(g->ServerInterface(), conn.opcServer.get());
    Release(g);
}

TEST_F(GroupTest, DisconnectWithoutItemsEndsTheAdvisesOnly) {
    TestGroup g(conn);
    // Read before Disconnect, to compare with the connection numbers that the two DUnadvise calls
    // carry: data and time first, write complete second.
    const DWORD dataTime = g->DataTimeConnection(), writeComplete = g->WriteCompleteConnection();
    ASSERT_EQ(conn.fake->Advises().size(), 2u);
    const ULONG serverRefs = conn.server->RefCount();
    g->Disconnect();
    EXPECT_EQ(conn.Log().Names(), (std::vector<std::string>{"IDataObject::DUnadvise", "IDataObject::DUnadvise"}));
    EXPECT_EQ(conn.Log().Nth("IDataObject::DUnadvise", 0).Arg("dwConnection"), std::to_string(dataTime));
    EXPECT_EQ(conn.Log().Nth("IDataObject::DUnadvise", 1).Arg("dwConnection"), std::to_string(writeComplete));
    EXPECT_TRUE(conn.fake->Advises().empty());
    EXPECT_EQ(g->ItemMgt(), nullptr);
    EXPECT_EQ(g->DataObject(), nullptr);
    EXPECT_EQ(g->ServerInterface(), nullptr);
    EXPECT_EQ(conn.fake->RefCount(), 1u);   // only the connection's own reference is left
    EXPECT_EQ(conn.server->RefCount(), serverRefs - 1);

    conn.Log().Clear();
    // A second Disconnect finds nothing left to end and makes no OPC calls.
    g->Disconnect();
    EXPECT_EQ(conn.Log().Size(), 0u);
}

TEST_F(GroupTest, DisconnectWithItemsRemovesThemAllInOneCall) {
    TestGroup g(conn);
    AddItemsArgs a({L"A", L"B", L"C"}, {true, true, true}, {1, 2, 3});
    ASSERT_EQ(S_OK, a.Call(g.Mgt(), 3));
    // Drops the calls made while connecting and adding, so the log compared below holds only what
    // Disconnect does.
    conn.Log().Clear();
    g->Disconnect();
    EXPECT_EQ(conn.Log().Names(), (std::vector<std::string>{"IOPCItemMgt::RemoveItems", "IDataObject::DUnadvise",
                                                           "IDataObject::DUnadvise"}));
    FakeCall remove = conn.Log().Last("IOPCItemMgt::RemoveItems");
    EXPECT_EQ(remove.Arg("dwCount"), "3");
    EXPECT_EQ(SortedHandles(remove.Arg("phServer")), (std::vector<DWORD>{1000, 1001, 1002}));
    EXPECT_TRUE(g->Items().empty());

    // The client's items outlive the group's hold on them, detached.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IOPCItemDisp> item;
        ASSERT_EQ(S_OK, a.Object(i)->QueryInterface(IID_IOPCItemDisp, item.put_void()));
        // The item still answers QueryInterface because the test's own reference keeps it alive,
        // but a write fails as there is no group behind it any more.
        EXPECT_EQ(E_FAIL, item->Write(V(OwnedVariant::I4(1))));
        EXPECT_EQ(TableItem(g.get(), static_cast<DWORD>(1000 + i)), nullptr);
    }
}

TEST_F(GroupTest, DisconnectLeavesAnEntryWithoutItemAndSendsHandleZeroForIt) {
    TestGroup g(conn, false);
    // An entry under key 77 with no item object. The handle sent to the server comes from the item
    // and not from the key, so it goes out as 0, and the entry stays in the table where real items
    // are taken out.
    g->EnterItem(77, nullptr);
    g->Disconnect();
    EXPECT_EQ(conn.Log().Last("IOPCItemMgt::RemoveItems").Arg("phServer"), "[0]");
    EXPECT_EQ(g->Items().count(77), 1u);
}

TEST_F(GroupTest, FinalReleaseDisconnectsButDoesNotRemoveTheOpcGroup) {
    // Without advises: an advised sink would keep the group alive, as a real
    // server's reference does.
    TestGroup g(conn, false);
    {
        // The inner scope ends the test's own references to the item before the release. Otherwise
        // the item would outlive the group, and the live object count would drop by one instead of
        // two.
        AddItemsArgs a({L"A"}, {true}, {1});
        ASSERT_EQ(S_OK, a.Call(g.Mgt(), 1));
    }
    conn.Log().Clear();
    const long live = TalvornLiveObjectCount();
    const ULONG serverRefs = conn.server->RefCount();
    // Takes the group out of the TestGroup holder first, so that the holder does not release it
    // again. This Release is then the last one and runs the disconnect.
    g.release()->GetIDispatch()->Release();
    // Both DUnadvise calls are expected even though this group made no advises.
    EXPECT_EQ(conn.Log().Names(), (std::vector<std::string>{"IOPCItemMgt::RemoveItems", "IDataObject::DUnadvise",
                                                           "IDataObject::DUnadvise"}));
    EXPECT_EQ(conn.Log().Count("IOPCServer::RemoveGroup"), 0u);
    EXPECT_EQ(TalvornLiveObjectCount(), live - 2);   // the group and its item
    EXPECT_EQ(conn.fake->RefCount(), 1u);
    EXPECT_EQ(conn.server->RefCount(), serverRefs - 1);
}

}  // namespace
}  // namespace talvorn::test
