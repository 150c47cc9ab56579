// Rows of the group's synchronous and asynchronous I/O (IOPCSyncIODisp,
// IOPCAsyncIODisp) on the three tags: VT_I4 42, the string "text", VT_R8 2.5.
#include "RowHelpers.h"

namespace talvorn::test::sweep {

namespace {

// Tabulates a group's reads and writes, synchronous and asynchronous, together with callback
// registration, cancel and refresh. Setups build the SAFEARRAY arguments in the scene's in and out
// slots, the calls pass them on, and the checks compare what came back with the items' caches and
// the fake server. The slots are shared by position: in[0] carries the server handles and out[3]
// the per-item errors, so setups, calls and checks must agree on them. Synchronous calls are
// judged item by item, asynchronous ones by the transaction tables the group keeps.
OPCGroup::XSyncIO& Sync(Scene& s) { return s.Group()->SyncIOPart(); }
OPCGroup::XAsyncIO& Async(Scene& s) { return s.Group()->AsyncIOPart(); }

// The output arrays follow the order of Read's parameters: values, qualities (VT_I2), timestamps
// (VT_DATE) and errors. They are allocated here so that the swept call only fills them.
void WithReadArrays(Scene& s) {
    WithItems(s);
    // The handles are indexed only when three exist. If the items could not be set up, in[0] stays
    // as it was and the row's checks report the trouble, instead of this line reading past the
    // end.
    if (s.handles.size() == 3) s.in[0] = LongArray({s.handles[0], s.handles[1], s.handles[2]});
    s.out[0] = NewArray(VT_VARIANT, 3);
    s.out[1] = NewArray(VT_I2, 3);
    s.out[2] = NewArray(VT_DATE, 3);
    s.out[3] = NewArray(VT_I4, 3);
}

// Used both as the swept call and, in WithReadCaches, as the preparing first read, so the two
// reads write into the same arrays and caches.
HRESULT SyncRead(Scene& s) {
    return Sync(s).Read(OPC_DS_DEVICE, 3, *s.in[0].get(), s.out[0].get(), s.out[1].get(), s.out[2].get(),
                        s.out[3].get());
}

// The type tag is compared before the value because a VARIANT's fields share one union: reading
// lVal or dblVal under another tag would compare unrelated bits. Any tag but 0 and 1 is taken as
// the third one.
bool HoldsValue(const VARIANT& v, int tag) {
    switch (tag) {
    case 0: return v.vt == VT_I4 && v.lVal == 42;
    case 1: return IsString(v, L"text");
    default: return v.vt == VT_R8 && v.dblVal == 2.5;
    }
}

// Every element whose per-item result succeeded holds the server's value,
// and so does the item's cache; an element that failed, and its item, are
// left as they were (empty).
std::string ReadDelivered(Scene& s, HRESULT hr, bool all) {
    Findings f;
    // With `all` false the result is not examined here; ReadFailed calls in that way only after it
    // has seen S_FALSE.
    if (all) f.Result(hr, {S_OK});
    for (int i = 0; i < 3; ++i) {
        const std::string which = "item " + std::to_string(i);
        const HRESULT e = LongAt(s.out[3], i);
        OPCItem* item = s.Item(static_cast<size_t>(i));
        // A failed item is accepted only in a partial read, only with E_OUTOFMEMORY, and only if
        // neither side received a value. For example, with item 1 failed, its element and its
        // cache must both be VT_EMPTY while items 0 and 2 go on to the value checks below.
        if (FAILED(e)) {
            f.Check(!all, which + " failed");
            f.Check(e == E_OUTOFMEMORY, which + " failed with " + HrText(e));
            f.Check(VariantAt(s.out[0], i).vt == VT_EMPTY, which + ": a value with a failure");
            f.Check(item && item->Value().vt == VT_EMPTY, which + ": the cache changed with a failure");
            continue;
        }
        f.Check(HoldsValue(VariantAt(s.out[0], i), i), which + ": the value delivered is wrong");
        f.Check(item && HoldsValue(item->Value(), i), which + ": the cached value is wrong");
        f.Check(item && item->Quality() == OPC_QUALITY_GOOD, which + ": the cached quality is wrong");
    }
    return f;
}

std::string ReadFailed(Scene& s, HRESULT hr) {
    // Two outcomes are accepted. S_FALSE means a partial read, judged item by item; otherwise the
    // call must answer E_OUTOFMEMORY and no cache may have changed. S_OK after a failed allocation
    // is therefore a finding, because the caller would not learn that an item was missed.
    if (hr == S_FALSE) return ReadDelivered(s, hr, false);
    Findings f;
    f.Result(hr, {E_OUTOFMEMORY});
    for (size_t i = 0; i < 3; ++i)
        f.Check(s.Item(i) && s.Item(i)->Value().vt == VT_EMPTY, "a cached value changed with the failure");
    return f;
}

// A second read, over caches that already hold strings and arrays: item 0
// an array of the same shape (its copy is written into the cached array),
// item 1 a string of another length and item 2 an array where a string was
// (each copied anew).
const wchar_t* const kFirstValues[3] = {L"VT_ARRAY|VT_I4:[1,2]", L"VT_BSTR:\"text\"", L"VT_BSTR:\"abc\""};
// Both tables are indexed by item and written in the form VariantText produces, type first and
// value after the colon. They must match the values WithReadCaches gives the server, or the checks
// fail without any fault in the read.
const wchar_t* const kSecondValues[3] = {L"VT_ARRAY|VT_I4:[3,4]", L"VT_BSTR:\"longer text\"",
                                         L"VT_ARRAY|VT_I4:[5,6,7]"};

// The variants are taken by value and reached through an array of pointers, so the loop can pair
// each with its handle. The second bound keeps it within the handles when fewer than three items
// were set up.
void SetServerValues(Scene& s, OwnedVariant v0, OwnedVariant v1, OwnedVariant v2) {
    OwnedVariant* values[3] = {&v0, &v1, &v2};
    for (size_t i = 0; i < 3 && i < s.handles.size(); ++i)
        if (FakeItem* item = s.FakeGroup().FindItem(static_cast<OPCHANDLE>(s.handles[i]))) item->value = *values[i];
}

void WithReadCaches(Scene& s) {
    // The order matters. The first read must run while the server still holds the first values, so
    // that they fill the caches and the caller's arrays; only then are the server's values
    // replaced for the swept read to fetch. A first read that fails is noted in the scene's
    // problem text.
    WithReadArrays(s);
    SetServerValues(s, OwnedVariant::I4Array({1, 2}), OwnedVariant::Str(L"text"), OwnedVariant::Str(L"abc"));
    if (SyncRead(s) != S_OK) s.problem += "the first read failed; ";
    SetServerValues(s, OwnedVariant::I4Array({3, 4}), OwnedVariant::Str(L"longer text"),
                    OwnedVariant::I4Array({5, 6, 7}));
}

// Every item holds the second value in the caller's element and in its
// cache, or, where its copy failed, its first value in both.
std::string ReadAgain(Scene& s, HRESULT hr, bool all) {
    Findings f;
    // The undisturbed read must answer S_OK. With a failed allocation it must answer S_FALSE or
    // E_OUTOFMEMORY, as some item did not get its new value.
    f.Result(hr, all ? std::initializer_list<HRESULT>{S_OK} : std::initializer_list<HRESULT>{S_FALSE, E_OUTOFMEMORY});
    for (int i = 0; i < 3; ++i) {
        const std::string which = "item " + std::to_string(i);
        OPCItem* item = s.Item(static_cast<size_t>(i));
        // When the whole call failed, the error array is not consulted: it may still hold the
        // first read's S_OK entries. Each item then counts as failed and has to show its first
        // value.
        const bool failed = hr == E_OUTOFMEMORY || FAILED(LongAt(s.out[3], i));
        if (failed) f.Check(!all, which + " failed");
        if (hr != E_OUTOFMEMORY && failed) f.Check(LongAt(s.out[3], i) == E_OUTOFMEMORY, which + ": another error");
        // Example: the call answers S_FALSE and item 1 reports E_OUTOFMEMORY. Item 1 must then
        // read "text" in both the caller's array and the cache, while item 2 must already read the
        // array 5, 6, 7. A mix of old and new within one item is a finding.
        const std::string expected = Utf8(failed ? kFirstValues[i] : kSecondValues[i]);
        f.Check(VariantText(VariantAt(s.out[0], i)) == expected, which + ": the caller's value is wrong");
        f.Check(item && VariantText(item->Value()) == expected, which + ": the cached value is wrong");
    }
    return f;
}

void WithWriteArrays(Scene& s) {
    WithItems(s);
    if (s.handles.size() == 3) s.in[0] = LongArray({s.handles[0], s.handles[1], s.handles[2]});
    s.in[1] = VariantArray({OwnedVariant::I4(7), OwnedVariant::Str(L"w"), OwnedVariant::R8(1.5)});
    s.out[3] = NewArray(VT_I4, 3);
    // E_PENDING serves as a marker in each item's stored write result. After the call, S_OK shows
    // that the result was written and E_PENDING that it was left alone, which a starting value of
    // S_OK could not tell apart.
    for (size_t i = 0; i < 3; ++i)
        if (s.Item(i)) s.Item(i)->SetWriteError(E_PENDING);
}

std::string Written(Scene& s, HRESULT hr) {
    Findings f;
    f.Result(hr, {S_OK});
    for (size_t i = 0; i < 3; ++i)
        f.Check(s.Item(i) && s.Item(i)->WriteError() == S_OK, "item " + std::to_string(i) + " has no write result");
    // Only the string is looked up at the server. A missing handle or item gives a null pointer
    // here, which the check below turns into a finding instead of dereferencing it.
    const FakeItem* text =
        s.handles.size() == 3 ? s.FakeGroup().FindItem(static_cast<OPCHANDLE>(s.handles[1])) : nullptr;
    f.Check(text && IsString(text->value.get(), L"w"), "the server did not get the string");
    return f;
}

// A pending asynchronous read of the three items.
void WithPendingRead(Scene& s) {
    WithItems(s);
    if (s.handles.size() == 3) s.in[0] = LongArray({s.handles[0], s.handles[1], s.handles[2]});
    LONG tid = 0;
    // No error array is passed, only the place for the transaction ID, which is kept in `number`
    // for Cancel. A read that did not start is noted as a problem of the setup, not of the call
    // under test.
    if (Async(s).Read(OPC_DS_DEVICE, 3, *s.in[0].get(), nullptr, &tid) != S_OK) s.problem += "no read started; ";
    s.number = tid;
}

std::string Recorded(Scene& s, HRESULT hr, bool write) {
    // The ID the call wrote to longOut must be a key of the matching table. Refresh passes `write`
    // as false, so its transaction is looked for among the reads.
    const auto& table = write ? s.Group()->WriteTransactions() : s.Group()->ReadTransactions();
    return Findings().Result(hr, {S_OK}).Check(table.count(static_cast<DWORD>(s.longOut)) == 1,
                                               "the transaction is not recorded");
}

std::string NothingRecorded(Scene& s, HRESULT hr, bool write, std::initializer_list<HRESULT> allowed) {
    // The whole table must be empty, not just lack one ID, since a failed call need not have
    // delivered an ID to search for. This holds only when no other transaction of that kind is
    // pending.
    const auto& table = write ? s.Group()->WriteTransactions() : s.Group()->ReadTransactions();
    return Findings().Result(hr, allowed).Check(table.empty(), "a transaction was recorded with the failure");
}

}  // namespace

std::vector<Row> IoRows() {
    std::vector<Row> rows;

    rows.push_back({"SyncRead", WithReadArrays, SyncRead,
                    [](Scene& s, HRESULT hr) { return ReadDelivered(s, hr, true); }, ReadFailed});

    rows.push_back({"SyncReadOverCachedValues", WithReadCaches, SyncRead,
                    [](Scene& s, HRESULT hr) { return ReadAgain(s, hr, true); },
                    [](Scene& s, HRESULT hr) { return ReadAgain(s, hr, false); }});

    rows.push_back({"SyncWrite", WithWriteArrays,
                    [](Scene& s) { return Sync(s).Write(3, *s.in[0].get(), *s.in[1].get(), s.out[3].get()); },
                    Written,
                    [](Scene& s, HRESULT hr) {
                        // The failure is all or nothing as far as the items are concerned: each
                        // must still carry the E_PENDING marker set by WithWriteArrays.
                        Findings f;
                        f.Result(hr, {E_OUTOFMEMORY});
                        for (size_t i = 0; i < 3; ++i)
                            f.Check(s.Item(i) && s.Item(i)->WriteError() == E_PENDING, "a write result changed");
                        return std::string(f);
                    }});

    // The cookie counter advances even when the registration fails; the
    // registration holds a reference of its own.
    rows.push_back({"RegisterCallback", WithGroup,
                    [](Scene& s) { return Async(s).RegisterCallback(0, &s.dataCallback, &s.longOut); },
                    [](Scene& s, HRESULT hr) {
                        // The reference count starts at 1, the scene's own, so 2 shows that
                        // exactly one more was taken. After a failure it must be back at 1, or the
                        // callback object would never be released.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->Callbacks().count(static_cast<DWORD>(s.longOut)) == 1, "registered")
                            .Check(s.dataCallback.refs == 2, "the registration holds no reference");
                    },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {E_OUTOFMEMORY})
                            .Check(s.Group()->Callbacks().empty(), "registered with a failure")
                            .Check(s.dataCallback.refs == 1, "a reference was kept");
                    }});

    rows.push_back({"UnregisterCallback",
                    [](Scene& s) {
                        WithGroup(s);
                        // The call below unregisters cookie 1, so it relies on this being the
                        // first registration of a fresh group.
                        s.RegisterCallback(&s.dataCallback, 0);
                    },
                    [](Scene& s) { return Async(s).UnregisterCallback(1); },
                    [](Scene& s, HRESULT hr) {
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->Callbacks().empty(), "still registered")
                            .Check(s.dataCallback.refs == 1, "the reference was not given back");
                    },
                    OutOfMemory});

    rows.push_back({"AsyncRead",
                    [](Scene& s) {
                        WithItems(s);
                        if (s.handles.size() == 3) s.in[0] = LongArray({s.handles[0], s.handles[1], s.handles[2]});
                        s.out[3] = NewArray(VT_I4, 3);
                    },
                    [](Scene& s) {
                        return Async(s).Read(OPC_DS_DEVICE, 3, *s.in[0].get(), s.out[3].get(), &s.longOut);
                    },
                    [](Scene& s, HRESULT hr) { return Recorded(s, hr, false); },
                    [](Scene& s, HRESULT hr) { return NothingRecorded(s, hr, false, {E_OUTOFMEMORY}); }});

    rows.push_back({"AsyncWrite", WithWriteArrays,
                    [](Scene& s) {
                        return Async(s).Write(3, *s.in[0].get(), *s.in[1].get(), s.out[3].get(), &s.longOut);
                    },
                    [](Scene& s, HRESULT hr) { return Recorded(s, hr, true); },
                    [](Scene& s, HRESULT hr) { return NothingRecorded(s, hr, true, {E_OUTOFMEMORY}); }});

    // The local entry is gone whatever the server answers.
    rows.push_back({"Cancel", WithPendingRead, [](Scene& s) { return Async(s).Cancel(s.number); },
                    [](Scene& s, HRESULT hr) {
                        // The transaction has to disappear from the group's table while the fake
                        // server still knows it and has it marked as cancelled. Looking at the
                        // group alone would pass even if the server had never been told.
                        return Findings()
                            .Result(hr, {S_OK})
                            .Check(s.Group()->ReadTransactions().empty(), "still pending")
                            .Check(s.FakeGroup().FindTransaction(static_cast<DWORD>(s.number)) &&
                                       s.FakeGroup().FindTransaction(static_cast<DWORD>(s.number))->cancelled,
                                   "not cancelled at the server");
                    },
                    [](Scene& s, HRESULT hr) { return NothingRecorded(s, hr, false, {E_FAIL, E_OUTOFMEMORY}); },
                    [](Scene& s) {
                        // Proves that the group still works after a failed Cancel: a new read must
                        // start and be cancelled. The final check also needs the earlier entry to
                        // be gone, since a leftover one would keep the table from being empty.
                        LONG tid = 0;
                        HRESULT hr = Async(s).Read(OPC_DS_DEVICE, 3, *s.in[0].get(), nullptr, &tid);
                        // Wrapped in std::string so that both returns have one type, as the
                        // lambda's return type is deduced from them.
                        if (hr != S_OK) return std::string("a new read failed");
                        return Findings().Result(Async(s).Cancel(tid), {S_OK}).Check(
                            s.Group()->ReadTransactions().empty(), "still pending").Text();
                    }});

    rows.push_back({"Refresh", WithItems, [](Scene& s) { return Async(s).Refresh(OPC_DS_CACHE, &s.longOut); },
                    [](Scene& s, HRESULT hr) { return Recorded(s, hr, false); },
                    [](Scene& s, HRESULT hr) { return NothingRecorded(s, hr, false, {E_FAIL, E_OUTOFMEMORY}); }});

    return rows;
}

}  // namespace talvorn::test::sweep
