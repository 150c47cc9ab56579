// The server object's enumerator over its groups, its clones, and what both
// do while groups are removed under them.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerFixture.h"
#include "frame/Scoped.h"

namespace talvorn::test {
namespace {

// The server object is itself the enumerator over its groups, so the fixture reaches the cursor by
// querying m_serverDisp. That cursor starts at the end, which is why most tests call Reset before
// anything else.
class GroupEnumTest : public ServerTest {
protected:
    // Connects and adds groups with these names, in order.
    void WithGroups(std::initializer_list<const wchar_t*> names) {
        Connect();
        for (const wchar_t* n : names) AddNamedGroup(n);
    }
    ComPtr<IEnumVARIANT> ServerEnum() {
        ComPtr<IEnumVARIANT> e;
        // Queries the interface instead of calling get__NewEnum, which would rewind the cursor and
        // hide where it stood.
        EXPECT_EQ(m_serverDisp.query(IID_IEnumVARIANT, &e), S_OK);
        return e;
    }
    LONG HandleOf(const wchar_t* name) {
        // Takes the first listed group whose name matches exactly. If there is none, the test is
        // marked failed and -1 is returned.
        for (OPCGroup* g : Listed())
            if (g->Name() == name) return static_cast<LONG>(g->ServerGroupHandle());
        ADD_FAILURE() << "no group " << std::string(name, name + wcslen(name));
        return -1;
    }
};

// Everything the enumerator still delivers, one Next(1) at a time.
std::vector<std::wstring> Drain(IEnumVARIANT* e) {
    std::vector<std::wstring> names;
    // Ends the loop after 100 elements, even if the cursor never reports its end.
    for (int guard = 0; guard < 100; ++guard) {
        OwnedVariant v;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, v.put(), &fetched);
        if (hr != S_OK) {
            EXPECT_EQ(hr, S_FALSE);
            EXPECT_EQ(fetched, 0u);
            break;
        }
        EXPECT_EQ(fetched, 1u);
        // The name is read while v still holds the group; the variant lives for one round only.
        names.push_back(GroupNameOf(*v.get()));
    }
    return names;
}

using Names = std::vector<std::wstring>;

// A new cursor delivers nothing, although two groups are listed, until Reset puts it on the first
// one.
TEST_F(GroupEnumTest, AtTheEndRightAfterConstructionUntilReset) {
    WithGroups({L"A", L"B"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    EXPECT_EQ(Drain(e.get()), Names{});
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(Drain(e.get()), (Names{L"A", L"B"}));
    // Every query gives the same enumerator: one cursor per server object.
    ComPtr<IEnumVARIANT> again = ServerEnum();
    EXPECT_EQ(again.get(), e.get());
}

// Asks for one element more than there are groups, and checks that each delivered element carries
// one reference, which clearing the VARIANT gives back.
TEST_F(GroupEnumTest, NextFillsDispatchElementsWithOneReferenceEach) {
    WithGroups({L"A", L"B"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    e->Reset();
    OPCGroup* a = Listed()[0];
    const LONG refs = a->RefCount();
    VARIANT v[3];
    ULONG fetched = 99;
    EXPECT_EQ(e->Next(3, v, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(v[0].vt, VT_DISPATCH);
    EXPECT_EQ(v[0].pdispVal, a->Dispatch());
    EXPECT_EQ(GroupNameOf(v[1]), L"B");
    EXPECT_EQ(v[2].vt, VT_EMPTY);
    // Exactly one reference was added by Next; a second would keep the group alive after its
    // client let go.
    EXPECT_EQ(a->RefCount(), refs + 1);
    for (VARIANT& x : v) VariantClear(&x);
    EXPECT_EQ(a->RefCount(), refs);
}

// Each case makes its groups G0, G1 and so on, places the cursor with skipFirst, makes one call
// and then drains the rest. For "Skip 2 with 1 ahead", skipping 2 of 3 leaves G2; the tested Skip
// passes it, returns S_FALSE and leaves nothing.
TEST_F(GroupEnumTest, NextAndSkipResults) {
    struct Case {
        const char* label;
        int groups;
        int skipFirst;     // Skip before the call under test (after Reset)
        bool skip;         // the call under test is Skip, else Next
        ULONG count;
        bool withFetched;
        HRESULT expected;
        ULONG fetched;
        Names rest;        // what Next(1) delivers afterwards
    };
    const Case cases[] = {
        {"Next 3 of 2", 2, 0, false, 3, true, S_FALSE, 2, {}},
        {"Next 2 of 2", 2, 0, false, 2, true, S_OK, 2, {}},
        {"Next 2 without fetched count", 2, 0, false, 2, false, E_INVALIDARG, 0, {L"G0", L"G1"}},
        {"Next 1 without fetched count", 2, 0, false, 1, false, S_OK, 0, {L"G1"}},
        {"Next 0", 2, 0, false, 0, true, S_OK, 0, {L"G0", L"G1"}},
        {"Next at the end", 2, 2, false, 1, true, S_FALSE, 0, {}},
        {"Skip 2 with 3 ahead", 3, 0, true, 2, true, S_OK, 0, {L"G2"}},
        {"Skip 2 with 1 ahead", 3, 2, true, 2, true, S_FALSE, 0, {}},
        {"Skip 0", 3, 1, true, 0, true, S_OK, 0, {L"G1", L"G2"}},
        {"Skip past an empty list", 0, 0, true, 1, true, S_FALSE, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Connect();
        for (int i = 0; i < c.groups; ++i) AddNamedGroup((L"G" + std::to_wstring(i)).c_str());
        ComPtr<IEnumVARIANT> e = ServerEnum();
        ASSERT_EQ(e->Reset(), S_OK);
        if (c.skipFirst) {
            ASSERT_EQ(e->Skip(static_cast<ULONG>(c.skipFirst)), S_OK);
        }
        if (c.skip) {
            EXPECT_EQ(e->Skip(c.count), c.expected);
        } else {
            // One element more than asked for, so that "Next 0" still has a valid array to point
            // to. The vector zeroes the elements, which makes them VT_EMPTY.
            std::vector<VARIANT> v(c.count + 1);
            // A start value no case expects, so a count that Next failed to write would be
            // noticed.
            ULONG fetched = 77;
            EXPECT_EQ(e->Next(c.count, v.data(), c.withFetched ? &fetched : nullptr), c.expected);
            if (c.withFetched) {
                EXPECT_EQ(fetched, c.fetched);
            }
            for (ULONG i = 0; i < c.count && c.expected != E_INVALIDARG; ++i) VariantClear(&v[i]);
        }
        EXPECT_EQ(Drain(e.get()), c.rest);
        e.reset();
        m_groups.clear();
        DropServer();
        m_reg.reset();
    }
}

// get__NewEnum makes no new object: it hands out the server object and rewinds its one cursor. The
// enumerator e, moved to the end by Skip, therefore delivers both groups again.
TEST_F(GroupEnumTest, NewEnumResetsAndHandsOutTheServerObject) {
    WithGroups({L"A", L"B"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    e->Reset();
    e->Skip(2);
    ComPtr<IUnknown> collection;
    ASSERT_EQ(Server().get__NewEnum(collection.put()), S_OK);
    // COM requires every query for IUnknown on one object to give the same pointer, so comparing
    // these pointers compares the objects.
    ComPtr<IUnknown> identity;
    m_serverDisp.query(IID_IUnknown, &identity);
    EXPECT_EQ(collection.get(), identity.get());
    EXPECT_EQ(Drain(e.get()), (Names{L"A", L"B"}));
}

// The cursor walks the live list, not a copy taken at Reset, so B is delivered although it was
// added afterwards.
TEST_F(GroupEnumTest, NewGroupsAreSeenByACursorNotYetAtTheEnd) {
    WithGroups({L"A"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    e->Reset();
    AddNamedGroup(L"B");
    EXPECT_EQ(Drain(e.get()), (Names{L"A", L"B"}));
}

// A clone copies the position but not the cursor: draining it leaves the original on B. A clone of
// a clone behaves the same, staying on A while its source skips to C.
TEST_F(GroupEnumTest, CloneStandsWhereTheOriginalStandsAndMovesOnItsOwn) {
    WithGroups({L"A", L"B", L"C"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    e->Reset();
    e->Skip(1);
    ComPtr<IEnumVARIANT> clone;
    ASSERT_EQ(e->Clone(clone.put()), S_OK);
    ASSERT_TRUE(clone);
    EXPECT_NE(clone.get(), e.get());
    EXPECT_EQ(Drain(clone.get()), (Names{L"B", L"C"}));
    EXPECT_EQ(Drain(e.get()), (Names{L"B", L"C"}));
    EXPECT_EQ(clone->Reset(), S_OK);
    ComPtr<IEnumVARIANT> cloneOfClone;
    ASSERT_EQ(clone->Clone(cloneOfClone.put()), S_OK);
    EXPECT_EQ(clone->Skip(2), S_OK);
    EXPECT_EQ(Drain(clone.get()), (Names{L"C"}));
    EXPECT_EQ(Drain(cloneOfClone.get()), (Names{L"A", L"B", L"C"}));
    // The copy answers IEnumVARIANT as its own identity.
    ComPtr<IUnknown> unk;
    EXPECT_EQ(clone.query(IID_IUnknown, &unk), S_OK);
    ComPtr<IEnumVARIANT> back;
    EXPECT_EQ(unk.query(IID_IEnumVARIANT, &back), S_OK);
    EXPECT_EQ(back.get(), clone.get());
}

TEST_F(GroupEnumTest, CloneKeepsTheServerObjectAlive) {
    WithGroups({L"A", L"B"});
    ComPtr<IEnumVARIANT> clone;
    {
        ComPtr<IEnumVARIANT> e = ServerEnum();
        e->Reset();
        ASSERT_EQ(e->Clone(clone.put()), S_OK);
    }
    // Drops the fixture's references to the groups and the server object, so that the clone's
    // reference is the only thing left holding them up.
    m_groups.clear();
    DropServer();
    EXPECT_TRUE(Fake().Alive()) << "the clone's server object ended under it";
    EXPECT_EQ(Drain(clone.get()), (Names{L"A", L"B"}));
    clone.reset();
    EXPECT_FALSE(Fake().Alive());
    // Releasing the clone ended the server object, whose teardown removed both groups at the OPC
    // server.
    EXPECT_EQ(Log().Count("IOPCServer::RemoveGroup"), 2u);
}

// Removing the group a cursor stands on moves the cursor to the next one,
// for the server's own cursor and for every clone's alike.
TEST_F(GroupEnumTest, RemovingTheGroupUnderACursorMovesItOn) {
    struct Case {
        const char* label;
        int skip;                 // where the cursors stand (after Reset)
        const wchar_t* removed;
        Names rest;
    };
    const Case cases[] = {
        {"on the first", 0, L"A", {L"B", L"C"}},
        {"on the middle", 1, L"B", {L"C"}},
        {"on the last", 2, L"C", {}},
        {"before the cursor", 2, L"A", {L"C"}},
        {"after the cursor", 0, L"C", {L"A", L"B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        WithGroups({L"A", L"B", L"C"});
        ComPtr<IEnumVARIANT> e = ServerEnum();
        e->Reset();
        e->Skip(static_cast<ULONG>(c.skip));
        ComPtr<IEnumVARIANT> clone;
        ASSERT_EQ(e->Clone(clone.put()), S_OK);
        // Makes a third cursor from a clone, so that the removal has to correct the server's own
        // cursor, a clone's and a clone's clone's.
        ComPtr<IEnumVARIANT> secondClone;
        ASSERT_EQ(clone->Clone(secondClone.put()), S_OK);
        EXPECT_EQ(Server().RemoveGroup(HandleOf(c.removed), VARIANT_FALSE), S_OK);
        m_groups.clear();   // the removed group ends with the client's reference
        EXPECT_EQ(Drain(e.get()), c.rest);
        EXPECT_EQ(Drain(clone.get()), c.rest);
        EXPECT_EQ(Drain(secondClone.get()), c.rest);
        // Clones keep the server object alive, so they have to go before DropServer for the object
        // to end within this round.
        e.reset();
        clone.reset();
        secondClone.reset();
        DropServer();
        m_reg.reset();
    }
}

// The server object keeps a list of its clones' cursors in order to correct them on a removal. A
// clone has to leave that list when it ends, or the next RemoveGroup would work on a cursor that
// no longer exists.
TEST_F(GroupEnumTest, AReleasedCloneLeavesNoCursorBehind) {
    WithGroups({L"A", L"B"});
    ComPtr<IEnumVARIANT> e = ServerEnum();
    e->Reset();
    {
        ComPtr<IEnumVARIANT> clone;
        ASSERT_EQ(e->Clone(clone.put()), S_OK);
        // Only the clone is counted. The server object's own cursor, in use through e, is not in
        // this list.
        EXPECT_EQ(m_server->GroupCursors().size(), 1u);
    }
    EXPECT_TRUE(m_server->GroupCursors().empty());
    // The server's own cursor stands on A, so the removal moves it on to B with no clone left to
    // correct.
    EXPECT_EQ(Server().RemoveGroup(HandleOf(L"A"), VARIANT_FALSE), S_OK);
    EXPECT_EQ(Drain(e.get()), (Names{L"B"}));
}

}  // namespace
}  // namespace talvorn::test
