// Rows of the notification path: a stream the OPC server delivers to the
// group's advise sink, copied and posted, decoded on the notification
// window's thread into the item cache and fanned out to a registered
// callback. The swept call is the delivery and the dispatch of what it
// posted. Nothing on this path reports a failure: without memory a
// notification may be lost (the copy, the parse, the callback arrays) or a
// value the decoder cannot build is cached empty with quality bad; what
// must never happen is a crash, a leak, a callback with wrong contents, or
// a value passed on as good that is not the value.
#include <cstring>

#include "RowHelpers.h"

namespace talvorn::test::sweep {

namespace {

const WORD kQualityBad = 0x00;

std::vector<OPCHANDLE> ServerHandles(Scene& s) {
    std::vector<OPCHANDLE> h;
    for (LONG x : s.handles) h.push_back(static_cast<OPCHANDLE>(x));
    return h;
}

// Two copies of a data stream (the failing run takes the first, the run
// after it the second) for transactions first and second (0: a
// subscription update), the items carrying the server's values.
void WithDataStreams(Scene& s, DWORD first, DWORD second) {
    s.FindSink(CfDataTime());
    s.stream[0] = Scene::Global(s.FakeGroup().BuildDataStream(first, ServerHandles(s)));
    s.stream[1] = Scene::Global(s.FakeGroup().BuildDataStream(second, ServerHandles(s)));
    if (!s.stream[0] || !s.stream[1]) s.problem += "no stream; ";
}

// The callback saw the three items as the server sent them, or nothing.
std::string DataChangeDelivered(Scene& s, bool mayBeLost) {
    const CountingCallback& c = s.dataCallback;
    Findings f;
    if (mayBeLost && c.dataChanges == 0) return f;
    f.Check(c.dataChanges == 1, std::to_string(c.dataChanges) + " data-change calls");
    f.Check(c.count == 3, "N is " + std::to_string(c.count));
    f.Check(c.firstClientHandle == 100, "the first client handle is " + std::to_string(c.firstClientHandle));
    f.Check(c.firstValueType == VT_I4, "the first value is not VT_I4");
    if (mayBeLost && !c.secondIsText)
        f.Check(c.secondQuality == kQualityBad, "a value that is not the string passed on with a good quality (" +
                                                    VarTypeText(c.secondValueType) + ")");
    else
        f.Check(c.secondIsText && c.secondQuality == OPC_QUALITY_GOOD, "the string and its quality");
    return f;
}

// The cache holds the string with its quality, or (nothing decoded) what it
// held before, or (the string could not be built) empty with quality bad.
std::string CacheHolds(Scene& s, bool mayBeLost) {
    OPCItem* item = s.Item(1);
    Findings f;
    f.Check(item != nullptr, "no item");
    if (!item) return f;
    const bool updated = IsString(item->Value(), L"text") && item->Quality() == OPC_QUALITY_GOOD;
    const bool untouched = item->Value().vt == VT_EMPTY && item->Quality() == 0;
    f.Check(updated || (mayBeLost && untouched), "the cached string and quality");
    return f;
}

// A stream of the same items whose value records lie in the opposite
// order of their headers, as some writers lay them out: the records of a
// builder's stream follow one another in item order.
std::vector<BYTE> WithRecordsReversed(const std::vector<BYTE>& in) {
    DWORD count = 0;
    std::memcpy(&count, in.data() + 4, 4);
    const size_t records = 20 + size_t(count) * 20;
    std::vector<size_t> offsets(count);
    for (DWORD i = 0; i < count; ++i) {
        DWORD o = 0;
        std::memcpy(&o, in.data() + 20 + i * 20 + 4, 4);
        offsets[i] = o;
    }
    std::vector<BYTE> out(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(records));
    for (DWORD k = count; k-- > 0;) {
        const size_t end = k + 1 < count ? offsets[k + 1] : in.size();
        const DWORD at = static_cast<DWORD>(out.size());
        std::memcpy(out.data() + 20 + k * 20 + 4, &at, 4);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(offsets[k]),
                   in.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const DWORD size = static_cast<DWORD>(out.size());
    std::memcpy(out.data(), &size, 4);
    return out;
}

// Delivers a subscription update of the first n items before the swept
// call, so that the group's notice arrays are already made (for n items).
void DeliveredBefore(Scene& s, size_t n) {
    std::vector<OPCHANDLE> handles = ServerHandles(s);
    if (handles.size() > n) handles.resize(n);
    HGLOBAL before = Scene::Global(s.FakeGroup().BuildDataStream(0, handles));
    if (!before) {
        s.problem += "no stream; ";
        return;
    }
    s.Deliver(CfDataTime(), before);
    GlobalFree(before);
    if (s.dataCallback.dataChanges != 1) s.problem += "the delivery before the call made no callback; ";
    s.dataCallback.Clear();
}

std::string Again(Scene& s, const std::function<std::string(Scene&, bool)>& delivered) {
    s.dataCallback.Clear();
    s.writeCallback.Clear();
    s.Deliver(CfDataTime(), s.stream[1]);
    return Findings().Check(delivered(s, false) == "", delivered(s, false)).Check(CacheHolds(s, false) == "",
                                                                                  CacheHolds(s, false));
}

HRESULT DeliverFirst(Scene& s, UINT cf) {
    s.Deliver(cf, s.stream[0]);
    return S_OK;
}

}  // namespace

std::vector<Row> NotifyRows() {
    std::vector<Row> rows;

    // A subscription update of the active group.
    rows.push_back({"DataChangeStream",
                    [](Scene& s) {
                        WithItems(s);
                        s.RegisterCallback(&s.dataCallback, 0);
                        WithDataStreams(s, 0, 0);
                    },
                    [](Scene& s) { return DeliverFirst(s, CfDataTime()); },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, false) == "", DataChangeDelivered(s, false))
                            .Check(CacheHolds(s, false) == "", CacheHolds(s, false)).Text();
                    },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, true) == "", DataChangeDelivered(s, true))
                            .Check(CacheHolds(s, true) == "", CacheHolds(s, true)).Text();
                    },
                    [](Scene& s) { return Again(s, DataChangeDelivered); }});

    // The same update after one of all three items (the notice arrays kept
    // from it serve again, the string in them overwritten) and after one of
    // two (they must be made anew).
    for (size_t before : {size_t(3), size_t(2)}) {
        rows.push_back({before == 3 ? "DataChangeStreamIntoKeptArrays" : "DataChangeStreamIntoArraysMadeAnew",
                        [before](Scene& s) {
                            WithItems(s);
                            s.RegisterCallback(&s.dataCallback, 0);
                            s.FindSink(CfDataTime());
                            DeliveredBefore(s, before);
                            WithDataStreams(s, 0, 0);
                        },
                        [](Scene& s) { return DeliverFirst(s, CfDataTime()); },
                        [](Scene& s, HRESULT) {
                            return Findings()
                                .Check(DataChangeDelivered(s, false) == "", DataChangeDelivered(s, false))
                                .Check(CacheHolds(s, false) == "", CacheHolds(s, false))
                                .Text();
                        },
                        [](Scene& s, HRESULT) {
                            return Findings()
                                .Check(DataChangeDelivered(s, true) == "", DataChangeDelivered(s, true))
                                .Check(s.Item(1) && (IsString(s.Item(1)->Value(), L"text") ||
                                                     s.Item(1)->Quality() == kQualityBad),
                                       "the cached string and quality")
                                .Text();
                        },
                        [](Scene& s) { return Again(s, DataChangeDelivered); }});
    }

    // The same update after one the decoder refused: the sink copies it
    // into the block that one's delivery gave back.
    rows.push_back({"DataChangeStreamIntoARefusedOnesBlock",
                    [](Scene& s) {
                        WithItems(s);
                        s.RegisterCallback(&s.dataCallback, 0);
                        s.FindSink(CfDataTime());
                        std::vector<BYTE> refused = s.FakeGroup().BuildDataStream(0, ServerHandles(s));
                        // The first value record lies past the stream's end.
                        if (refused.size() >= 28) PutU32(refused, 24, 0x10000u);
                        HGLOBAL before = Scene::Global(refused);
                        if (!before) s.problem += "no stream; ";
                        else s.Deliver(CfDataTime(), before);
                        GlobalFree(before);
                        if (s.dataCallback.dataChanges != 0) s.problem += "the refused stream made a callback; ";
                        WithDataStreams(s, 0, 0);
                    },
                    [](Scene& s) { return DeliverFirst(s, CfDataTime()); },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, false) == "", DataChangeDelivered(s, false))
                            .Check(CacheHolds(s, false) == "", CacheHolds(s, false)).Text();
                    },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, true) == "", DataChangeDelivered(s, true))
                            .Check(CacheHolds(s, true) == "", CacheHolds(s, true)).Text();
                    },
                    [](Scene& s) { return Again(s, DataChangeDelivered); }});

    // An update whose records lie in the opposite order of their headers:
    // judging it sorts the record offsets, the one allocation it makes.
    rows.push_back({"DataChangeStreamRecordsReversed",
                    [](Scene& s) {
                        WithItems(s);
                        s.RegisterCallback(&s.dataCallback, 0);
                        s.FindSink(CfDataTime());
                        for (int k = 0; k < 2; ++k)
                            s.stream[k] = Scene::Global(
                                WithRecordsReversed(s.FakeGroup().BuildDataStream(0, ServerHandles(s))));
                        if (!s.stream[0] || !s.stream[1]) s.problem += "no stream; ";
                    },
                    [](Scene& s) { return DeliverFirst(s, CfDataTime()); },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, false) == "", DataChangeDelivered(s, false))
                            .Check(CacheHolds(s, false) == "", CacheHolds(s, false)).Text();
                    },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, true) == "", DataChangeDelivered(s, true))
                            .Check(CacheHolds(s, true) == "", CacheHolds(s, true)).Text();
                    },
                    [](Scene& s) { return Again(s, DataChangeDelivered); }});

    // The completion of an asynchronous read: it leaves the table when it
    // is decoded; a copy lost before that leaves it pending.
    rows.push_back({"ReadCompletionStream",
                    [](Scene& s) {
                        WithItems(s);
                        s.RegisterCallback(&s.dataCallback, 0);
                        LONG first = 0, second = 0;
                        OwnedVariant all = s.handles.size() == 3
                                               ? LongArray({s.handles[0], s.handles[1], s.handles[2]})
                                               : OwnedVariant();
                        if (s.Group()->AsyncIOPart().Read(OPC_DS_DEVICE, 3, *all.get(), nullptr, &first) != S_OK ||
                            s.Group()->AsyncIOPart().Read(OPC_DS_DEVICE, 3, *all.get(), nullptr, &second) != S_OK)
                            s.problem += "no reads started; ";
                        s.longOut = first;
                        s.longOut2 = second;
                        WithDataStreams(s, static_cast<DWORD>(first), static_cast<DWORD>(second));
                    },
                    [](Scene& s) { return DeliverFirst(s, CfDataTime()); },
                    [](Scene& s, HRESULT) {
                        return Findings()
                            .Check(DataChangeDelivered(s, false) == "", DataChangeDelivered(s, false))
                            .Check(CacheHolds(s, false) == "", CacheHolds(s, false))
                            .Check(s.Group()->ReadTransactions().count(static_cast<DWORD>(s.longOut)) == 0,
                                   "the read is still pending")
                            .Text();
                    },
                    [](Scene& s, HRESULT) {
                        return Findings().Check(DataChangeDelivered(s, true) == "", DataChangeDelivered(s, true))
                            .Check(CacheHolds(s, true) == "", CacheHolds(s, true)).Text();
                    },
                    [](Scene& s) { return Again(s, DataChangeDelivered); }});

    // The completion of an asynchronous write, to a write-complete callback.
    rows.push_back({"WriteCompleteStream",
                    [](Scene& s) {
                        WithItems(s);
                        s.RegisterCallback(&s.writeCallback, 3);
                        OwnedVariant all = s.handles.size() == 3
                                               ? LongArray({s.handles[0], s.handles[1], s.handles[2]})
                                               : OwnedVariant();
                        OwnedVariant values =
                            VariantArray({OwnedVariant::I4(1), OwnedVariant::Str(L"w"), OwnedVariant::R8(0.5)});
                        LONG tid[2] = {0, 0};
                        for (LONG& t : tid)
                            if (s.Group()->AsyncIOPart().Write(3, *all.get(), *values.get(), nullptr, &t) != S_OK)
                                s.problem += "no write started; ";
                        s.FindSink(CfWriteComplete());
                        for (int k = 0; k < 2; ++k) {
                            WriteCompleteStreamBuilder b;
                            b.Transaction(static_cast<DWORD>(tid[k]));
                            for (LONG h : s.handles) b.Item(static_cast<OPCHANDLE>(h), S_OK);
                            s.stream[k] = Scene::Global(b.Build());
                        }
                        for (size_t i = 0; i < 3; ++i)
                            if (s.Item(i)) s.Item(i)->SetWriteError(E_PENDING);
                    },
                    [](Scene& s) { return DeliverFirst(s, CfWriteComplete()); },
                    [](Scene& s, HRESULT) {
                        const CountingCallback& c = s.writeCallback;
                        return Findings()
                            .Check(c.writeCompletes == 1 && c.count == 3 && c.firstClientHandle == 100 &&
                                       c.firstError == S_OK,
                                   "the write completion")
                            .Check(s.Item(1) && s.Item(1)->WriteError() == S_OK, "the write result")
                            .Check(s.dataCallback.dataChanges == 0, "a data change")
                            .Text();
                    },
                    [](Scene& s, HRESULT) {
                        const CountingCallback& c = s.writeCallback;
                        return Findings()
                            .Check(c.writeCompletes <= 1, "more than one call")
                            .Check(c.writeCompletes == 0 ||
                                       (c.count == 3 && c.firstClientHandle == 100 && c.firstError == S_OK),
                                   "the write completion's contents")
                            .Text();
                    },
                    [](Scene& s) {
                        s.writeCallback.Clear();
                        s.Deliver(CfWriteComplete(), s.stream[1]);
                        const CountingCallback& c = s.writeCallback;
                        return Findings()
                            .Check(c.writeCompletes == 1 && c.count == 3 && c.firstError == S_OK,
                                   "the next write completion")
                            .Check(s.Item(1) && s.Item(1)->WriteError() == S_OK, "the write result")
                            .Text();
                    }});

    return rows;
}

}  // namespace talvorn::test::sweep
