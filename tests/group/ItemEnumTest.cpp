// The group's item enumerator, its clones, an enumeration that runs while
// items leave or join the group, and the public-group stubs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/LiveObjects.h"
#include "group/GroupTestSupport.h"
#include "support/LeakCheckedTest.h"

namespace talvorn::test {
namespace {

// Every test starts with an empty fake group and an OPCGroup already connected to it. The items
// come from Place and the walking is done through e(), which is the group object's own enumerator
// part and not a separate object.
class ItemEnumTest : public LeakCheckedTest {
protected:
    FakeGroupConnection conn;
    TestGroup group{conn};

    // Puts an item into the group's table as AddItems would leave it, the
    // table holding its only reference.
    OPCItem* Place(DWORD h, bool withDispatch = true) {
        // The table takes over the reference made here, so the returned pointer is borrowed: it is
        // good while the item stays in the table, and callers must not release it.
        OPCItem* item = new OPCItem();
        item->Init(conn.itemMgt.get(), nullptr, nullptr, TRUE, VT_EMPTY, static_cast<LONG>(h));
        item->SetServerHandle(h);
        // Passing false leaves the item in the table with no dispatch pointer, the state in which
        // Next has nothing to hand out for it.
        item->SetDispatch(withDispatch ? item->GetIDispatch() : nullptr);
        group->EnterItem(h, item);
        // The fake server learns the same handle, so that both sides know the item as they would
        // after a real AddItems.
        conn.fake->AddItemDirect(h, L"T");
        return item;
    }
    IEnumVARIANT* e() { return group.Enum(); }
};

// Elements delivered by Next, each cleared (its reference given back) when
// the record ends.
struct Fetched {
    std::vector<VARIANT> v;
    ULONG fetched = 0;
    // The VARIANTs hold no reference yet, so overwriting them without clearing loses nothing.
    explicit Fetched(ULONG n) : v(n) {
        for (VARIANT& x : v) {   // something Next must overwrite, not clear
            x.vt = VT_I4;
            x.lVal = -1;
        }
    }
    ~Fetched() {
        // Clearing stops at the count Next reported. The elements behind it are VT_EMPTY or the
        // filler and hold no reference.
        for (ULONG i = 0; i < fetched; ++i) VariantClear(&v[i]);
    }
    // Null stands for "no object delivered here", so a test can compare one position with an item
    // or with null. The pointer is borrowed from the element.
    IDispatch* At(ULONG i) const { return v[i].vt == VT_DISPATCH ? v[i].pdispVal : nullptr; }
};

// Walks to the end one element at a time. The references are given back at once, so the pointers
// serve for comparing identities and must not be used after the items have left the table.
std::vector<IDispatch*> Drain(IEnumVARIANT* en) {
    std::vector<IDispatch*> out;
    for (;;) {
        VARIANT v;
        ULONG n = 0;
        HRESULT hr = en->Next(1, &v, &n);
        // The VARIANT starts uninitialised and is read only if the count says it was filled. The
        // count is looked at before the result, so an element arriving with a result other than
        // S_OK would still be recorded.
        if (n == 1) {
            out.push_back(v.pdispVal);
            VariantClear(&v);
        }
        if (hr != S_OK) break;
    }
    return out;
}

// The enumerator has no position until Reset takes one, so an item in the table is not enough. The
// element still comes back VT_EMPTY in place of the filler.
TEST_F(ItemEnumTest, NextBeforeResetDeliversNothing) {
    Place(1);
    Fetched f(1);
    EXPECT_EQ(S_FALSE, e()->Next(1, f.v.data(), &f.fetched));
    EXPECT_EQ(f.fetched, 0u);
    EXPECT_EQ(f.v[0].vt, VT_EMPTY);
}

TEST_F(ItemEnumTest, ResetOnAnEmptyGroup) {
    ASSERT_EQ(S_OK, e()->Reset());
    Fetched f(1);
    EXPECT_EQ(S_FALSE, e()->Next(1, f.v.data(), &f.fetched));
    EXPECT_EQ(f.fetched, 0u);
    EXPECT_EQ(f.v[0].vt, VT_EMPTY);
    // Skipping nothing succeeds even at the end, while skipping one of none is S_FALSE.
    EXPECT_EQ(S_OK, e()->Skip(0));
    EXPECT_EQ(S_FALSE, e()->Skip(1));
}

TEST_F(ItemEnumTest, NextDeliversEveryItemOnceEachWithItsOwnReference) {
    OPCItem* a = Place(1);
    OPCItem* b = Place(2);
    ASSERT_EQ(S_OK, e()->Reset());
    {
        // The inner block ends f before the last counts are read: its destructor clears two
        // elements and so takes each item from 2 references back to 1. Asking for 3 of 2 items
        // gives S_FALSE, a count of 2 and an empty third element.
        Fetched f(3);
        EXPECT_EQ(S_FALSE, e()->Next(3, f.v.data(), &f.fetched));
        ASSERT_EQ(f.fetched, 2u);
        EXPECT_EQ(f.v[2].vt, VT_EMPTY);
        // Both lists are sorted because the test does not depend on the order in which the table
        // yields its items.
        std::vector<IDispatch*> got{f.At(0), f.At(1)};
        std::sort(got.begin(), got.end());
        std::vector<IDispatch*> want{a->GetIDispatch(), b->GetIDispatch()};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(a->RefCount(), 2);
        EXPECT_EQ(b->RefCount(), 2);

        Fetched more(1);
        EXPECT_EQ(S_FALSE, e()->Next(1, more.v.data(), &more.fetched));
        EXPECT_EQ(more.fetched, 0u);
    }
    // The caller's references are gone; the table's are not.
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_EQ(group->Items().size(), 2u);
}

// A null count pointer is accepted for 0 or 1 elements, where the result alone tells the caller
// what arrived. For 2 it is refused, since S_FALSE could mean none or one.
TEST_F(ItemEnumTest, NextCountsAndNullFetchedPointer) {
    Place(1);
    Place(2);
    ASSERT_EQ(S_OK, e()->Reset());
    VARIANT v[2];
    EXPECT_EQ(E_INVALIDARG, e()->Next(2, v, nullptr));
    EXPECT_EQ(S_OK, e()->Next(0, v, nullptr));
    EXPECT_EQ(S_OK, e()->Next(1, v, nullptr));   // nothing was used up by the refusals
    EXPECT_EQ(v[0].vt, VT_DISPATCH);
    VariantClear(&v[0]);
    EXPECT_EQ(S_OK, e()->Next(1, v, nullptr));
    VariantClear(&v[0]);
    EXPECT_EQ(S_FALSE, e()->Next(1, v, nullptr));
}

TEST_F(ItemEnumTest, SkipOverThreeItems) {
    Place(1);
    Place(2);
    Place(3);
    ASSERT_EQ(S_OK, e()->Reset());
    // The order is learned from one full walk and then expected again after each Reset, which
    // holds because the table does not change in between.
    const std::vector<IDispatch*> order = Drain(e());
    ASSERT_EQ(order.size(), 3u);

    // With three items, Skip(3) passes exactly all of them and is S_OK although nothing is left.
    // Skip(4) runs out after three and is S_FALSE.
    struct {
        const char* label;
        ULONG skip;
        HRESULT expected;
        IDispatch* next;   // what Next(1) delivers afterwards
    } cases[] = {
        {"Skip0", 0, S_OK, order[0]},
        {"Skip2", 2, S_OK, order[2]},
        {"Skip3", 3, S_OK, nullptr},
        {"Skip4", 4, S_FALSE, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(S_OK, e()->Reset());
        EXPECT_EQ(c.expected, e()->Skip(c.skip));
        Fetched f(1);
        EXPECT_EQ(c.next ? S_OK : S_FALSE, e()->Next(1, f.v.data(), &f.fetched));
        EXPECT_EQ(f.At(0), c.next);
    }
    // The loop's last case left the position at the end, which these two calls rely on.
    EXPECT_EQ(S_FALSE, e()->Skip(1));   // at the end it stays there
    EXPECT_EQ(S_OK, e()->Skip(0));
}

// An item that cannot be delivered is an error to the caller and is not silently left out. Because
// the position still moves on, a caller that goes on after the error does not meet the same item
// again.
TEST_F(ItemEnumTest, AnItemWithoutDispatchStopsNext) {
    Place(1, false);
    ASSERT_EQ(S_OK, e()->Reset());
    Fetched f(1);
    EXPECT_EQ(E_UNEXPECTED, e()->Next(1, f.v.data(), &f.fetched));
    EXPECT_EQ(f.fetched, 0u);
    EXPECT_EQ(f.v[0].vt, VT_EMPTY);
    EXPECT_EQ(S_FALSE, e()->Next(1, f.v.data(), &f.fetched));   // the position moved past it
}

TEST_F(ItemEnumTest, ACloneWalksOnIndependentlyAndKeepsTheGroupAlive) {
    Place(1);
    Place(2);
    Place(3);
    ASSERT_EQ(S_OK, e()->Reset());
    // One item is consumed before cloning, so the clone has to copy a position in mid-walk: of
    // three items, two are left for each enumerator.
    Fetched first(1);
    ASSERT_EQ(S_OK, e()->Next(1, first.v.data(), &first.fetched));

    const LONG groupRefs = group->RefCount();
    const long live = TalvornLiveObjectCount();
    IEnumVARIANT* clone = nullptr;
    ASSERT_EQ(S_OK, e()->Clone(&clone));
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone, e());
    // A clone is a live object of its own and holds one reference on the group, which it needs to
    // look up items. Both counts must return to these starting values at the end.
    EXPECT_EQ(group->RefCount(), groupRefs + 1);
    EXPECT_EQ(TalvornLiveObjectCount(), live + 1);
    ComPtr<IUnknown> identity;
    ASSERT_EQ(S_OK, clone->QueryInterface(IID_IUnknown, identity.put_void()));
    // The clone is its own COM identity, unlike the group's enumerator part, whose identity is the
    // group.
    EXPECT_EQ(static_cast<void*>(identity.get()), static_cast<void*>(clone));
    // This reference has to go now, or the clone's Release below would not return 0.
    identity.reset();

    IEnumVARIANT* cloneOfClone = nullptr;
    // Cloned before anything is drained, so it starts with the same two items left. Draining one
    // enumerator after the other then shows that none moves another.
    ASSERT_EQ(S_OK, clone->Clone(&cloneOfClone));
    const std::vector<IDispatch*> fromClone = Drain(clone);
    const std::vector<IDispatch*> fromOriginal = Drain(e());
    const std::vector<IDispatch*> fromSecond = Drain(cloneOfClone);
    EXPECT_EQ(fromClone.size(), 2u);
    EXPECT_EQ(fromClone, fromOriginal);
    EXPECT_EQ(fromClone, fromSecond);
    EXPECT_EQ(std::count(fromClone.begin(), fromClone.end(), first.At(0)), 0);

    // A clone resets on its own position.
    ASSERT_EQ(S_OK, clone->Reset());
    EXPECT_EQ(Drain(clone).size(), 3u);
    EXPECT_EQ(Drain(e()).size(), 0u);

    EXPECT_EQ(0u, clone->Release());
    EXPECT_EQ(0u, cloneOfClone->Release());
    EXPECT_EQ(group->RefCount(), groupRefs);
    EXPECT_EQ(TalvornLiveObjectCount(), live);
}

// The position is a snapshot of the handles taken at Reset: removed items
// are passed over, added ones wait for the next Reset.
TEST_F(ItemEnumTest, AnEnumerationNeverDeliversARemovedItem) {
    // The fake numbers these items 1000, 1001 and 1002, so handle 1001 removed below is B. The
    // arguments keep a client reference on B, which means B is still alive and is passed over for
    // having left the table.
    AddItemsArgs a({L"A", L"B", L"C"}, {true, true, true}, {1, 2, 3});
    ASSERT_EQ(S_OK, a.Call(group.Mgt(), 3));
    ASSERT_EQ(S_OK, e()->Reset());
    IEnumVARIANT* clone = nullptr;
    // The clone is made before the removal, so its copy of the snapshot still lists B and must
    // pass over it by itself.
    ASSERT_EQ(S_OK, e()->Clone(&clone));

    OwnedVariant handles = OwnedVariant::I4Array({1001});
    OwnedVariant errors = ZeroArray(VT_I4, 1);
    ASSERT_EQ(S_OK, group.Mgt()->RemoveItems(1, V(handles), errors.get(), 1));
    AddItemsArgs later({L"D"}, {true}, {4});
    ASSERT_EQ(S_OK, later.Call(group.Mgt(), 1));

    for (IEnumVARIANT* en : {e(), clone}) {
        std::vector<IDispatch*> got = Drain(en);
        std::sort(got.begin(), got.end());
        std::vector<IDispatch*> want{a.Object(0), a.Object(2)};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
    ASSERT_EQ(S_OK, clone->Reset());
    EXPECT_EQ(Drain(clone).size(), 3u);   // A, C and D

    // Disconnected while a position is out: nothing more comes.
    ASSERT_EQ(S_OK, clone->Reset());
    // The clone's reference keeps the group object alive, but its items are gone. TestGroup's
    // destructor calls Disconnect once more, so the group has to accept a second call.
    group->Disconnect();
    Fetched f(1);
    EXPECT_EQ(S_FALSE, clone->Next(1, f.v.data(), &f.fetched));
    EXPECT_EQ(f.fetched, 0u);
    clone->Release();
}

// Both pointers come from the group itself, so they move one position: skipping one of two items
// through the first leaves one for the second. A caller that needs its own position has to use
// Clone.
TEST_F(ItemEnumTest, TheGroupsOwnPositionIsShared) {
    Place(1);
    Place(2);
    IUnknown* unk = nullptr;
    ASSERT_EQ(S_OK, group.Mgt()->get__NewEnum(&unk));
    ComPtr<IEnumVARIANT> first, second;
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IEnumVARIANT, first.put_void()));
    ASSERT_EQ(S_OK, unk->QueryInterface(IID_IEnumVARIANT, second.put_void()));
    unk->Release();
    EXPECT_EQ(S_OK, first->Skip(1));
    EXPECT_EQ(Drain(second.get()).size(), 1u);
}

TEST_F(ItemEnumTest, PublicGroupStubsAreNotImplemented) {
    IOPCPublicGroupStateMgtDisp* pub = &group->PublicGroupStatePart();
    // A group that was never connected must answer the same as the connected one, since these
    // methods need no server.
    OPCGroup* bare = new OPCGroup();
    for (IOPCPublicGroupStateMgtDisp* p : {pub, static_cast<IOPCPublicGroupStateMgtDisp*>(&bare->PublicGroupStatePart())}) {
        EXPECT_EQ(E_NOTIMPL, p->GetState(0));
        EXPECT_EQ(E_NOTIMPL, p->MoveToPublic());
    }
    bare->GetIDispatch()->Release();
    EXPECT_EQ(conn.Log().Size(), 0u);

    // Names are looked up in the group-state information, but a dispatch
    // identifier the public interface lacks reaches nothing.
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"Name");
    ASSERT_EQ(S_OK, pub->GetIDsOfNames(IID_NULL, &name, 1, 9, &id));
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    OwnedVariant result;
    EXCEPINFO info{};
    UINT argErr = 0;
    // The name resolves to an identifier, yet Invoke on this interface refuses it and leaves the
    // result empty. Finding a name here does not mean that it can be called.
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              pub->Invoke(id, IID_NULL, 9, DISPATCH_PROPERTYGET, &none, result.get(), &info, &argErr));
    EXPECT_EQ(result.vt(), VT_EMPTY);
    ComPtr<ITypeInfo> ti;
    EXPECT_EQ(S_OK, pub->GetTypeInfo(0, 9, ti.put()));
    // The same type information object is handed out, not merely an equal one.
    EXPECT_EQ(ti.get(), group->GroupStateTypeInfo());
}

}  // namespace
}  // namespace talvorn::test
