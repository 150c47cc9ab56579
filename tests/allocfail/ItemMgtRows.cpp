// Rows of the group's item management (IOPCItemMgtDisp) and its item
// enumerator, on the group "G" with the three tags.
#include "RowHelpers.h"

namespace talvorn::test::sweep {

namespace {

// Tabulates the calls that add, find, change, remove and enumerate a group's items. Setups create
// the items or the argument arrays, and the checks compare the caller's output arrays with the
// group's item table and, for adding and removing, with the fake server's items. The out slots are
// shared by position: out[1] carries the per-item errors for the setups and helpers alike. What a
// failure may leave behind differs by call: adding may succeed in part, removal must take all
// items or none, and changes to active state or data type must leave the items as they were.
OPCGroup::XItemMgt& Mgt(Scene& s) { return s.Group()->ItemMgtPart(); }

// An empty VARIANT stands for an optional argument that was left out. It owns nothing, so it can
// be returned and passed by value without being cleared.
VARIANT Omitted() {
    VARIANT v;
    VariantInit(&v);
    return v;
}

// Shared by the AddItems and ValidateItems rows. It starts from a group without items, which lets
// the checks take zero as the count before the call.
void AddItemsArguments(Scene& s) {
    WithGroup(s);
    s.in[0] = BstrArray({kTagIds[0], kTagIds[1], kTagIds[2]});
    // The middle item is asked to be inactive. With three equal flags, a call that ignored the
    // array or mixed up its elements could go unnoticed.
    s.in[1] = BoolArray({VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE});
    s.in[2] = LongArray({100, 101, 102});
    s.out[0] = NewArray(VT_I4, 3);        // server handles
    s.out[1] = NewArray(VT_I4, 3);        // errors
    s.out[2] = NewArray(VT_DISPATCH, 3);  // item objects
    s.out[3] = NewArray(VT_I4, 3);        // canonical data types
    s.out[4] = NewArray(VT_I4, 3);        // access rights
}

HRESULT AddThree(Scene& s) {
    return Mgt(s).AddItems(3, *s.in[0].get(), *s.in[1].get(), *s.in[2].get(), s.out[0].get(), s.out[1].get(),
                           s.out[2].get(), Omitted(), Omitted(), 0, s.out[3].get(), s.out[4].get());
}

// Every item handed out is the one the table holds under its server handle,
// with its own ID and client handle, and only those are new in the table.
// `all`: all three must have been added, activated as asked at the server.
std::string ItemsHandedOut(Scene& s, HRESULT hr, size_t before, bool all) {
    // The checks run from the caller's arrays to the table and then compare sizes. That catches
    // both an item handed out but not stored and one stored but never handed out.
    Findings f;
    OPCGroup* g = s.Group();
    size_t handedOut = 0;
    for (LONG i = 0; i < 3; ++i) {
        IDispatch* d = DispatchAt(s.out[2], i);
        const std::string which = "item " + std::to_string(i);
        // A missing object is a finding only when all three were required. Otherwise the item is
        // skipped and left out of the count; AddItemsFailed checks separately that its error says
        // so.
        if (!d) {
            f.Check(!all, which + " was not added");
            continue;
        }
        ++handedOut;
        const LONG h = LongAt(s.out[0], i);
        auto it = g->Items().find(static_cast<DWORD>(h));
        f.Check(it != g->Items().end() && it->second && it->second->GetIDispatch() == d,
                which + " is not in the table under its server handle");
        // This guard has to be a statement of its own. The arguments of the checks below, messages
        // included, are evaluated before Check runs, so they would dereference a missing entry
        // even if the check itself tested for it.
        if (it == g->Items().end() || !it->second) continue;
        f.Check(it->second->ItemID() == kTagIds[i], which + " has the ID " + Utf8(it->second->ItemID()));
        f.Check(it->second->ClientHandle() == 100 + i, which + " has the wrong client handle");
        f.Check(LongAt(s.out[1], i) == S_OK, which + " was handed out with an error");
        if (all) {
            const FakeItem* fake = s.FakeGroup().FindItem(static_cast<OPCHANDLE>(h));
            // The fake server must hold the server handle as the item's client handle too, whereas
            // the caller's own handle, 100 to 102, is kept in the group's item. The two must not
            // be confused when either side is changed.
            f.Check(fake && fake->hClient == static_cast<OPCHANDLE>(h), which + " was not rebound at the server");
            // Compares the server's flag with what was asked: items 0 and 2 must be active and
            // item 1 must not.
            f.Check(fake && (fake->active != 0) == (i != 1), which + " is not active as asked at the server");
        }
    }
    // Example: if two items survived an earlier failed call and three were then handed out, the
    // table must hold 5. A sixth entry would be one the caller never received.
    f.Check(g->Items().size() == before + handedOut,
            "the table holds " + std::to_string(g->Items().size()) + " items");
    if (all) f.Result(hr, {S_OK});
    return f;
}

// After a failure: a failure hands out nothing. A success may have added
// fewer items (an item object that could not be made, or an item the table
// had no room for): each of those reports E_OUTOFMEMORY, with no item
// object, and the call answers S_FALSE. A success may also leave items
// inactive at the server (activation failures are not reported).
std::string AddItemsFailed(Scene& s, HRESULT hr) {
    Findings f;
    // Success codes are accepted too, because a failed allocation may cost a single item or an
    // activation and not the call. The checks below then decide whether the success was honest.
    f.Result(hr, {E_OUTOFMEMORY, E_FAIL, S_OK, S_FALSE});
    if (FAILED(hr)) {
        for (LONG i = 0; i < 3; ++i) f.Check(!DispatchAt(s.out[2], i), "an item came back with a failure");
        // The row starts with an empty table, so any item found after a failure was left there by
        // the failed call, and the caller has no object or handle for it.
        f.Check(s.Group()->Items().empty(), "the table holds items after a failure");
        return f;
    }
    for (LONG i = 0; i < 3; ++i) {
        const LONG e = LongAt(s.out[1], i);
        f.Check(SUCCEEDED(e) || e == E_OUTOFMEMORY, "item " + std::to_string(i) + " failed with " + HrText(e));
        // Both signals are required for an item that was not added: its own entry must be
        // E_OUTOFMEMORY and the call must answer S_FALSE. A client that looks only at the overall
        // result would otherwise take the item as present.
        if (!DispatchAt(s.out[2], i)) {
            f.Check(e == E_OUTOFMEMORY, "item " + std::to_string(i) + " was not added, yet reports " + HrText(e));
            f.Check(hr == S_FALSE, "item " + std::to_string(i) + " was not added, yet the call answered " + HrText(hr));
        }
    }
    // The helper only reads the scene, so running it a second time to obtain the message gives the
    // same text.
    f.Check(ItemsHandedOut(s, hr, 0, false) == "", ItemsHandedOut(s, hr, 0, false));
    return f;
}

// Three items for the calls that take server handles.
void WithHandles(Scene& s) {
    // Leaves out[1] ready for per-item errors, the slot AllErrors reads. Calls with a further
    // input array add it in in[1].
    WithItems(s);
    if (s.handles.size() == 3) s.in[0] = LongArray({s.handles[0], s.handles[1], s.handles[2]});
    s.out[1] = NewArray(VT_I4, 3);
}

// A missing item counts as not meeting the condition, so the predicate is never handed a null
// pointer and an emptied table cannot pass.
bool AllItems(Scene& s, const std::function<bool(OPCItem*)>& holds) {
    for (size_t i = 0; i < 3; ++i)
        if (!s.Item(i) || !holds(s.Item(i))) return false;
    return true;
}

bool AllErrors(Scene& s, HRESULT e) {
    for (LONG i = 0; i < 3; ++i)
        if (LongAt(s.out[1], i) != e) return false;
    return true;
}

// The group's own item enumerator, reset.
void WithItemEnum(Scene& s) {
    WithItems(s);
    ComPtr<IUnknown> unk;
    // The conditions run in order and stop at the first trouble, so QueryInterface is not called
    // on a null pointer. The enumerator comes back as IUnknown and has to be asked for
    // IEnumVARIANT before the rows can step through it.
    if (Mgt(s).get__NewEnum(unk.put()) != S_OK || !unk ||
        FAILED(unk->QueryInterface(IID_IEnumVARIANT, s.enumIn.put_void())))
        s.problem += "no item enumerator; ";
}

bool DeliversAllThree(IEnumVARIANT* e) {
    VARIANT v[3];
    // Starting at 0 matters: with a null enumerator Next is not called, the array stays
    // uninitialized, and the loop below must not touch it.
    ULONG n = 0;
    const bool ok = e && e->Next(3, v, &n) == S_OK && n == 3;
    // Each delivered element holds a reference of its own, so the elements are cleared even when
    // fewer than three came. Only the first n were filled in. The call also moves the enumerator
    // on, so it must stand at its start beforehand.
    for (ULONG i = 0; i < n; ++i) VariantClear(&v[i]);
    return ok;
}

// An enumeration that cannot be reset must say so: an empty one would tell
// the client the group has no items.
std::string ResetOrFail(HRESULT hr, IEnumVARIANT* e) {
    // Running out of memory is an honest answer and needs no look at the enumerator. Any other
    // result must be S_OK with three items behind it, so success with an empty enumeration is a
    // finding.
    if (hr == E_OUTOFMEMORY) return "";
    return Findings().Result(hr, {S_OK}).Check(DeliversAllThree(e),
                                               "the enumeration succeeded but does not deliver the items");
}

}  // namespace

std::vector<Row> ItemMgtRows() {
    std::vector<Row> rows;

    rows.push_back({"Count", WithItems, [](Scene& s) { return Mgt(s).get_Count(&s.longOut); },
                    [](Scene& s, HRESULT hr) { return Findings().Result(hr, {S_OK}).Check(s.longOut == 3, "3"); },
                    OutOfMemory});

    rows.push_back({"NewEnum", WithItems, [](Scene& s) { return Mgt(s).get__NewEnum(s.unkOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // The pointer stays null when no enumerator was handed out.
                        // DeliversAllThree accepts null and answers false, so that case becomes a
                        // finding and not a crash.
                        ComPtr<IEnumVARIANT> e;
                        if (s.unkOut) s.unkOut->QueryInterface(IID_IEnumVARIANT, e.put_void());
                        return Findings().Result(hr, {S_OK}).Check(DeliversAllThree(e.get()), "the items").Text();
                    },
                    [](Scene& s, HRESULT hr) {
                        ComPtr<IEnumVARIANT> e;
                        if (s.unkOut) s.unkOut->QueryInterface(IID_IEnumVARIANT, e.put_void());
                        return ResetOrFail(hr, e.get());
                    }});

    rows.push_back({"Item",
                    [](Scene& s) {
                        WithItems(s);
                        // The item is looked up by its server handle, not by its position.
                        // Choosing the second one means that a call which returned the first item
                        // regardless would be caught.
                        if (s.handles.size() == 3) s.in[0] = OwnedVariant::I4(s.handles[1]);
                    },
                    [](Scene& s) { return Mgt(s).Item(*s.in[0].get(), s.dispOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(s.dispOut.get() == s.items[1].get(), "the item");
                    },
                    OutOfMemory});

    rows.push_back({"AddItems", AddItemsArguments, AddThree,
                    [](Scene& s, HRESULT hr) { return ItemsHandedOut(s, hr, 0, true); }, AddItemsFailed,
                    [](Scene& s) {
                        // The failed call may have left some items in the table, so their number
                        // is taken before the call is repeated. Fresh output arrays keep handles,
                        // errors and objects from the failed call out of this comparison.
                        const size_t before = s.Group()->Items().size();
                        s.out[0] = NewArray(VT_I4, 3);
                        s.out[1] = NewArray(VT_I4, 3);
                        s.out[2] = NewArray(VT_DISPATCH, 3);
                        s.out[3] = NewArray(VT_I4, 3);
                        s.out[4] = NewArray(VT_I4, 3);
                        return ItemsHandedOut(s, AddThree(s), before, true);
                    },
                    {kTypeLibraryBox}});

    rows.push_back({"ValidateItems",
                    [](Scene& s) {
                        AddItemsArguments(s);
                        // This row reuses the arguments of AddItems, though the call takes neither
                        // the active flags nor the client handles. The one input it adds is the
                        // flag in in[3], here false.
                        s.in[3] = OwnedVariant::Bool(false);
                    },
                    [](Scene& s) {
                        return Mgt(s).ValidateItems(3, *s.in[0].get(), s.out[1].get(), Omitted(), Omitted(),
                                                    *s.in[3].get(), 0, s.out[3].get(), s.out[4].get());
                    },
                    [](Scene& s, HRESULT hr) {
                        // Validation must report on the items without keeping them: the errors are
                        // filled in for all three, yet the group's table is still empty
                        // afterwards.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(AllErrors(s, S_OK), "per-item errors")
                            .Check(LongAt(s.out[3], 2) == VT_I4, "canonical type")
                            .Check(s.Group()->Items().empty(), "validation added items");
                    },
                    OutOfMemory});

    // The local removal comes first and stands whatever the server answers.
    rows.push_back({"RemoveItems", WithHandles,
                    [](Scene& s) { return Mgt(s).RemoveItems(3, *s.in[0].get(), s.out[1].get(), 0); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->Items().empty(), "the table still holds items")
                            .Check(s.FakeGroup().Items().empty(), "the server still holds items")
                            .Check(AllErrors(s, S_OK), "per-item errors");
                    },
                    [](Scene& s, HRESULT hr) {
                        // Either count is accepted because the allocation may fail before or after
                        // the local removal. A count of 1 or 2 would mean that the removal stopped
                        // halfway, and the caller could not tell which handles are still good.
                        const size_t held = s.Group()->Items().size();
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(held == 0 || held == 3,
                                                                            "some items were removed, some not");
                    },
                    [](Scene& s) {
                        // Has to be read before the call, which empties the table in either case.
                        // It decides the expected answer: S_OK if the items were still there,
                        // S_FALSE with three invalid-handle errors if the failed call had already
                        // removed them.
                        const bool held = !s.Group()->Items().empty();
                        s.out[1] = NewArray(VT_I4, 3);
                        HRESULT hr = Mgt(s).RemoveItems(3, *s.in[0].get(), s.out[1].get(), 0);
                        Findings f;
                        f.Check(s.Group()->Items().empty(), "the table still holds items");
                        // Handles the table no longer holds reach the server as 0.
                        if (held)
                            f.Result(hr, {S_OK});
                        else
                            f.Result(hr, {S_FALSE}).Check(AllErrors(s, OPC_E_INVALIDHANDLE), "per-item errors");
                        return std::string(f);
                    }});

    rows.push_back({"SetActiveState", WithHandles,
                    [](Scene& s) { return Mgt(s).SetActiveState(3, *s.in[0].get(), VARIANT_FALSE, s.out[1].get()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(AllItems(s, [](OPCItem* i) { return i->Active() == 0; }), "items still active")
                            .Check(AllErrors(s, S_OK), "per-item errors");
                    },
                    [](Scene& s, HRESULT hr) {
                        // The items start out active, so any inactive one shows that the change
                        // was applied to some items before the call failed.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(
                            AllItems(s, [](OPCItem* i) { return i->Active() != 0; }), "an item changed");
                    }});

    rows.push_back({"SetClientHandles",
                    [](Scene& s) {
                        WithHandles(s);
                        s.in[1] = LongArray({200, 201, 202});
                    },
                    [](Scene& s) { return Mgt(s).SetClientHandles(3, *s.in[0].get(), *s.in[1].get(), s.out[1].get()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {S_OK}).Check(
                            AllItems(s, [](OPCItem* i) { return i->ClientHandle() >= 200; }), "client handles");
                    },
                    OutOfMemory});

    rows.push_back({"SetDatatypes",
                    [](Scene& s) {
                        WithHandles(s);
                        // VT_R8 differs from the VT_EMPTY the items start with as their requested
                        // type. The failure check uses that starting value to show that no item
                        // was changed.
                        s.in[1] = LongArray({VT_R8, VT_R8, VT_R8});
                    },
                    [](Scene& s) { return Mgt(s).SetDatatypes(3, *s.in[0].get(), *s.in[1].get(), s.out[1].get()); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(AllItems(s, [](OPCItem* i) { return i->RequestedType() == VT_R8; }), "types")
                            .Check(AllErrors(s, S_OK), "per-item errors");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(
                            AllItems(s, [](OPCItem* i) { return i->RequestedType() == VT_EMPTY; }), "an item changed");
                    }});

    // The group's item enumerator.
    rows.push_back({"ItemEnum_Next", WithItemEnum,
                    [](Scene& s) { return s.enumIn->Next(3, s.elements, &s.fetched); },
                    [](Scene& s, HRESULT hr) {
                        // The last element is examined because it is filled only if the enumerator
                        // really went through all three items; a count of 3 alone would not show
                        // that.
                        return Findings().Result(hr, {S_OK}).Check(s.fetched == 3 && s.elements[2].vt == VT_DISPATCH,
                                                                   "the items");
                    },
                    OutOfMemory});
    rows.push_back({"ItemEnum_Skip", WithItemEnum, [](Scene& s) { return s.enumIn->Skip(2); }, Succeeds,
                    OutOfMemory});
    rows.push_back({"ItemEnum_Reset", WithItemEnum, [](Scene& s) { return s.enumIn->Reset(); },
                    [](Scene& s, HRESULT hr) {
                        // The enumerator is read to its end after the reset, so the check looks at
                        // what a client would receive and not just at the result code.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(DeliversAllThree(s.enumIn.get()), "the items")
                            .Text();
                    },
                    [](Scene& s, HRESULT hr) { return ResetOrFail(hr, s.enumIn.get()); }});
    rows.push_back({"ItemEnum_Clone", WithItemEnum, [](Scene& s) { return s.enumIn->Clone(s.enumOut.put()); },
                    [](Scene& s, HRESULT hr) {
                        // A clone starts at the position of its source. The source has not been
                        // advanced here, so the clone must deliver all three items from the
                        // beginning.
                        return Findings().Result(hr, {S_OK}).Check(DeliversAllThree(s.enumOut.get()),
                                                                   "the clone does not deliver the items");
                    },
                    [](Scene& s, HRESULT hr) {
                        // On failure the output pointer must stay null, so that the caller neither
                        // uses nor has to release a clone it was told does not exist.
                        return Findings().Result(hr, {E_OUTOFMEMORY}).Check(!s.enumOut, "a clone came back");
                    }});

    return rows;
}

}  // namespace talvorn::test::sweep
