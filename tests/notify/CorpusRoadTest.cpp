// The stream fuzzer's checked-in corpus (fuzz/corpus, with the values it
// encodes in fuzz/corpus.expected) on the whole road of a notification: the
// fake OPC group's advised sink, the copy posted to the notification window,
// the decoding into the cache and the client's callbacks.
//
// Unchanged, every stream must reach its callback with exactly the values,
// qualities and timestamps it encodes, less the records of handles the
// group does not hold (the corpus has a few, for removed items). Seeded mutations of the same streams
// must not crash or leak, and must come out as the independent reading of
// fuzz/StreamOracle.h says: a malformed stream (or one whose transaction is
// not pending, or an update for an inactive group) is dropped whole, with no
// callback and no change to any item or pending transaction; a well-formed
// one updates, in stream order, every item whose handle the group holds,
// skips the records of any other handle, and reports exactly the updated
// records in one callback (none when the stream had records and every one
// was skipped), each value rebuilt from the stream or, where it cannot be
// rebuilt, empty with quality bad.
//
// TALVORN_CORPUS_SEED chooses another seed for the mutations; a failure
// prints the seed, the mutation and its bytes (a reproducer for
// fuzz/regressions).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "fuzz/StreamOracle.h"
#include "notify/UpdateMailbox.h"
#include "support/GroupTestAccess.h"

namespace talvorn::test {
namespace {

namespace oracle = talvorn::oracle;

const LONG kClientGroup = 77;
const LONG kClientBase = 500;  // automation client handle of server handle 1000
const DWORD kFirstHandle = 1000;
const int kItems = 8;          // server handles 1000..1007, as the corpus uses
const unsigned kDefaultSeed = 20240611u;
const int kMutationsPerSeed = 2500;

// The Windows form of a path in the source tree (Wine maps Z: to /).
std::string SourcePath(const std::string& relative) {
    std::string path = std::string("Z:") + TALVORN_SOURCE_DIR + "/" + relative;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::vector<BYTE> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> out;
    if (hex == "-") return out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const BYTE* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s.empty() ? "-" : s;
}

// What a client must find for one item: the value's type and bytes as the
// corpus values file writes them, its quality and its local DATE.
struct ExpectedValue {
    VARTYPE vt = VT_EMPTY;
    std::vector<BYTE> bytes;
};

struct ExpectedItem {
    DWORD hClient = 0;
    WORD quality = 0;
    ULONGLONG fileTime = 0;
    ExpectedValue value;
    HRESULT error = S_OK;  // write-complete streams
};

struct Seed {
    std::string name;
    bool data = true;
    DWORD transaction = 0;
    std::vector<ExpectedItem> items;
    std::vector<BYTE> stream;
};

// The corpus as fuzz/corpus.expected lists it, with each stream's bytes.
std::vector<Seed> LoadCorpus() {
    std::vector<Seed> seeds;
    std::ifstream in(SourcePath("fuzz/corpus.expected"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string tag;
        words >> tag;
        if (tag == "stream") {
            Seed s;
            std::string kind;
            size_t count = 0;
            words >> s.name >> kind >> s.transaction >> count;
            s.data = kind == "data";
            s.stream = ReadFileBytes(SourcePath("fuzz/corpus/" + s.name));
            seeds.push_back(std::move(s));
        } else if (tag == "item" && !seeds.empty()) {
            ExpectedItem item;
            if (seeds.back().data) {
                unsigned quality = 0;
                std::string vt, hex;
                words >> item.hClient >> quality >> item.fileTime >> vt >> hex;
                item.quality = static_cast<WORD>(quality);
                item.value.vt = static_cast<VARTYPE>(std::stoul(vt, nullptr, 16));
                item.value.bytes = FromHex(hex);
            } else {
                long error = 0;
                words >> item.hClient >> error;
                item.error = static_cast<HRESULT>(error);
            }
            seeds.back().items.push_back(std::move(item));
        }
    }
    return seeds;
}

// FILETIME (UTC) to the local DATE a client gets, whole seconds; false when
// it has none (out of range of either representation).
bool LocalDate(ULONGLONG fileTime, DATE* out) {
    FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, local;
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&utc, &st) || !FileTimeToLocalFileTime(&utc, &local) ||
        !FileTimeToSystemTime(&local, &st))
        return false;
    st.wMilliseconds = 0;
    return SystemTimeToVariantTime(&st, out) != 0;
}

// "" when v is the expected value, else what differs.
std::string Mismatch(const ExpectedValue& want, const VARIANT& v) {
    std::ostringstream why;
    if (v.vt != want.vt) {
        why << "vt 0x" << std::hex << v.vt << ", expected 0x" << want.vt;
        return why.str();
    }
    std::string got;
    if (v.vt & VT_ARRAY) {
        SAFEARRAY* psa = v.parray;
        VARTYPE element = VT_EMPTY;
        LONG lo = -1, hi = -2;
        if (!psa || SafeArrayGetDim(psa) != 1 || FAILED(SafeArrayGetVartype(psa, &element)) ||
            element != (want.vt & ~VT_ARRAY) || FAILED(SafeArrayGetLBound(psa, 1, &lo)) ||
            FAILED(SafeArrayGetUBound(psa, 1, &hi)) || lo != 0)
            return "not a one-dimensional array of its type with lower bound 0";
        const size_t bytes = static_cast<size_t>(hi - lo + 1) * SafeArrayGetElemsize(psa);
        void* data = nullptr;
        if (bytes && FAILED(SafeArrayAccessData(psa, &data))) return "array data cannot be reached";
        got = Hex(static_cast<const BYTE*>(data), bytes);
        if (bytes) SafeArrayUnaccessData(psa);
    } else if (v.vt == VT_BSTR) {
        if (!v.bstrVal) return "null BSTR";
        got = Hex(reinterpret_cast<const BYTE*>(v.bstrVal), SysStringByteLen(v.bstrVal));
    } else if (v.vt == VT_DECIMAL) {
        got = Hex(reinterpret_cast<const BYTE*>(&v) + 2, 14);
    } else {
        got = Hex(reinterpret_cast<const BYTE*>(&v) + 8, oracle::NumericSize(v.vt));
    }
    const std::string expected = Hex(want.bytes.data(), want.bytes.size());
    if (got != expected) why << "value " << got << ", expected " << expected;
    return why.str();
}

// The value the oracle says a client gets for one record of stream.
ExpectedValue FromOracle(const oracle::Value& v, const std::vector<BYTE>& stream) {
    ExpectedValue e;
    const BYTE* record = stream.data() + v.recordOffset;
    switch (v.kind) {
    case oracle::Kind::Image:
        e.vt = v.vt;
        if (v.vt == VT_DECIMAL)
            e.bytes.assign(record + 2, record + 16);
        else
            e.bytes.assign(record + 8, record + 8 + oracle::NumericSize(v.vt));
        break;
    case oracle::Kind::String:
    case oracle::Kind::Array:
        e.vt = static_cast<VARTYPE>(v.kind == oracle::Kind::String ? VT_BSTR : VT_ARRAY | v.elementVt);
        e.bytes.assign(stream.data() + v.payloadOffset, stream.data() + v.payloadOffset + v.payloadBytes);
        break;
    case oracle::Kind::Unrebuildable:
        break;  // VT_EMPTY
    }
    return e;
}

// An item's cache as the test predicts it.
struct CacheState {
    ExpectedValue value;
    WORD quality = 0;
    DATE date = 0;
    bool dateValid = true;
    HRESULT hrWrite = S_OK;
};

// Seeded changes to a corpus stream: mostly to the fields the decoder relies
// on (lengths, counts, offsets, handles, vt and descriptor fields, found
// through the unchanged stream's own layout), so that many mutations still
// hold together and the decoding gets exercised deep; the rest anywhere.
class StreamMutator {
public:
    explicit StreamMutator(unsigned seed) : m_rng(seed) {}

    std::vector<BYTE> Mutate(const Seed& seed) {
        std::vector<BYTE> b = seed.stream;
        const std::vector<size_t> fields = Fields(seed);
        const int n = 1 + Pick(3);
        for (int k = 0; k < n; ++k) MutateOnce(&b, fields);
        return b;
    }

private:
    size_t Pick(size_t limit) { return limit ? std::uniform_int_distribution<size_t>(0, limit - 1)(m_rng) : 0; }

    static std::vector<size_t> Fields(const Seed& seed) {
        std::vector<size_t> at;
        if (!seed.data) {
            at = {0, 8};
            for (size_t i = 0; i < seed.items.size(); ++i) at.push_back(16 + 8 * i);
            return at;
        }
        at = {0, 4, 12};
        const oracle::DataStream s = oracle::ReadDataStream(seed.stream.data(), seed.stream.size());
        // After the writer's image: a string's length, an array's cDims,
        // cbElements and cElements.
        const size_t stride = static_cast<size_t>(s.stride), bound = stride == 24 ? 24 : 16;
        for (size_t i = 0; i < s.items.size(); ++i) {
            const size_t header = 20 + 20 * i;
            const size_t record = static_cast<size_t>(s.items[i].value.recordOffset);
            for (size_t f : {header, header + 4, header + 8, header + 12, header + 16, record, record + stride,
                             record + stride + 4, record + stride + bound})
                at.push_back(f);
        }
        return at;
    }

    DWORD Interesting(const std::vector<BYTE>& b) {
        static const DWORD values[] = {0, 1, 2, 3, 16, 19, 20, 39, 40, 0x7F, 0xFF, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                       0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x0CCCCCCDu, 0x20000000u,
                                       0x40000000u, 0xAAAAAAABu};
        switch (Pick(4)) {
        case 0: return values[Pick(std::size(values))];
        case 1: return static_cast<DWORD>(b.size() + Pick(9)) - 4;
        case 2: return static_cast<DWORD>(Pick(b.size() + 48));
        default: return static_cast<DWORD>(m_rng());
        }
    }

    VARTYPE SomeVt() {
        static const VARTYPE vts[] = {VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR,
                                      VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1,
                                      VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_RECORD, 15, 24,
                                      VT_LPWSTR};
        VARTYPE vt = vts[Pick(std::size(vts))];
        switch (Pick(5)) {
        case 0: case 1: return static_cast<VARTYPE>(vt | VT_ARRAY);
        case 2: return static_cast<VARTYPE>(vt | VT_BYREF | (Pick(2) ? 0 : int{VT_ARRAY}));
        default: return vt;
        }
    }

    void MutateOnce(std::vector<BYTE>* b, const std::vector<size_t>& fields) {
        const size_t field = fields[Pick(fields.size())];
        switch (Pick(12)) {
        case 0: case 1: case 2:  // a field: an interesting or nearby value
            if (Pick(2))
                PutU32(*b, field, Interesting(*b));
            else
                PutU32(*b, field, GetU32(*b, field) + static_cast<DWORD>(Pick(9)) - 4);
            break;
        case 3:  // a field: another item handle, known or not
            PutU32(*b, field, kFirstHandle + static_cast<DWORD>(Pick(kItems + 2)));
            break;
        case 4: case 5:  // a field: another vt (or 16-bit value)
            PutU16(*b, field, SomeVt());
            break;
        case 6:  // dwSize agreeing with the bytes, so that what follows is looked at
            if (b->size() >= 4) PutU32(*b, 0, static_cast<DWORD>(b->size()));
            break;
        case 7:  // flip a bit
            if (!b->empty()) (*b)[Pick(b->size())] ^= static_cast<BYTE>(1u << Pick(8));
            break;
        case 8:  // an interesting value anywhere
            if (b->size() >= 4) PutU32(*b, Pick(b->size() - 3), Interesting(*b));
            break;
        case 9:  // truncate
            b->resize(Pick(b->size() + 1));
            break;
        case 10:  // append
            for (size_t i = 0, n = 1 + Pick(40); i < n; ++i) b->push_back(static_cast<BYTE>(m_rng()));
            break;
        default:  // a vt anywhere 2-aligned
            if (b->size() >= 2) PutU16(*b, Pick(b->size() / 2) * 2, SomeVt());
            break;
        }
    }

    std::mt19937 m_rng;
};

class CorpusRoadTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true, kClientGroup);
        AddItems(kItems, kClientBase);
        data = NewCallback();
        write = NewCallback();
        Register(data.get(), 0);
        Register(write.get(), 3);
        seeds = LoadCorpus();
        m_lastStride = m_group->Mailbox()->Layouts().Fallback() == StreamLayout::Win64 ? 24 : 16;
    }

    OPCItem* Item(DWORD h) const { return ItemByServerHandle(h); }
    static bool Known(DWORD h) { return h >= kFirstHandle && h < kFirstHandle + kItems; }

    // Puts every item's cache into a state no stream writes.
    void SetSentinels() {
        for (int i = 0; i < kItems; ++i) {
            OPCItem* item = Item(kFirstHandle + i);
            VARIANT value;
            value.vt = VT_I4;
            value.lVal = 0x5E5E0000 + i;
            item->UpdateCache(&value, 0x5A5A, DateTime(1000.0 + i));
            item->SetWriteError(static_cast<HRESULT>(0x5EED0000 + i));
        }
    }
    std::map<DWORD, CacheState> SentinelStates() const {
        std::map<DWORD, CacheState> states;
        for (int i = 0; i < kItems; ++i) {
            CacheState& s = states[kFirstHandle + i];
            s.value.vt = VT_I4;
            const LONG v = 0x5E5E0000 + i;
            s.value.bytes.assign(reinterpret_cast<const BYTE*>(&v), reinterpret_cast<const BYTE*>(&v) + 4);
            s.quality = 0x5A5A;
            s.date = 1000.0 + i;
            s.hrWrite = static_cast<HRESULT>(0x5EED0000 + i);
        }
        return states;
    }

    void ExpectCache(const std::map<DWORD, CacheState>& states) {
        for (const auto& [h, s] : states) {
            const OPCItem* item = Item(h);
            EXPECT_EQ(Mismatch(s.value, item->Value()), "") << "cache of item " << h;
            EXPECT_EQ(item->Quality(), s.quality) << "quality of item " << h;
            EXPECT_EQ(item->TimeStamp().Date(), s.date) << "timestamp of item " << h;
            EXPECT_EQ(item->TimeStamp().GetStatus() == DateTime::valid, s.dateValid)
                << "timestamp status of item " << h;
            EXPECT_EQ(item->WriteError(), s.hrWrite) << "write result of item " << h;
        }
    }

    // One mutated data stream through the sink; what it must do, from the
    // oracle's reading of it.
    void DeliverMutatedData(const std::vector<BYTE>& bytes, bool pending, bool active) {
        // A stream whose payloads decide nothing is read in the layout the
        // group's streams last decided.
        const oracle::DataStream s = oracle::ReadDataStream(bytes.data(), bytes.size(), m_lastStride);
        if (s.decided) m_lastStride = s.stride;
        const DWORD tid = GetU32(bytes, 12);  // 0 when the header is cut short
        GroupTestAccess::PendingReads(m_group).clear();
        if (pending && tid) GroupTestAccess::PendingReads(m_group).insert(tid);
        m_group->SetCachedActive(active ? VARIANT_TRUE : VARIANT_FALSE);
        SetSentinels();
        std::map<DWORD, CacheState> states = SentinelStates();
        data->calls.clear();

        EXPECT_EQ(Fake().DeliverStream(CfDataTime(), bytes), S_OK);
        Pump();

        const bool decoded = s.wellFormed && (tid ? pending : active);
        if (!decoded) {
            EXPECT_TRUE(data->calls.empty()) << "a dropped stream made a callback";
            EXPECT_EQ(m_group->ReadTransactions().size(), pending && tid ? 1u : 0u)
                << "a dropped stream consumed its transaction";
            ExpectCache(states);
            return;
        }
        EXPECT_TRUE(m_group->ReadTransactions().empty()) << "the completion left its transaction pending";
        std::vector<const oracle::DataItem*> reported;
        for (const oracle::DataItem& record : s.items) {
            if (!Known(record.hClient)) continue;
            reported.push_back(&record);
            CacheState& state = states[record.hClient];
            state.value = FromOracle(record.value, bytes);
            state.quality = record.value.kind == oracle::Kind::Unrebuildable ? 0 : record.quality;
            // A timestamp without a local DATE keeps the item's last one,
            // marked invalid.
            DATE d;
            state.dateValid = LocalDate(record.fileTime, &d);
            if (state.dateValid) state.date = d;
        }
        ExpectCache(states);
        if (reported.empty() && !s.items.empty()) {
            EXPECT_TRUE(data->calls.empty()) << "a stream of unknown handles only made a callback";
            return;
        }
        if (reported.size() < s.items.size()) ++skippedButReported;
        ASSERT_EQ(data->calls.size(), 1u) << "one callback per decoded stream";
        const auto& args = data->calls[0].args;
        ASSERT_EQ(args.size(), 7u);
        EXPECT_EQ(args[1].get().lVal, static_cast<LONG>(reported.size()));
        const auto handles = ArrayElements<LONG>(args[2].get().parray);
        const auto qualities = ArrayElements<LONG>(args[4].get().parray);
        const auto dates = ArrayElements<DATE>(args[6].get().parray);
        ASSERT_EQ(handles.size(), reported.size());
        ASSERT_EQ(qualities.size(), reported.size());
        ASSERT_EQ(dates.size(), reported.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            // The callback reports each item's cache once the whole stream
            // is decoded: a handle given twice shows its last record twice.
            const DWORD h = reported[i]->hClient;
            const CacheState& state = states[h];
            EXPECT_EQ(handles[i], kClientBase + static_cast<LONG>(h - kFirstHandle)) << "position " << i;
            EXPECT_EQ(qualities[i], state.quality) << "position " << i;
            EXPECT_EQ(dates[i], state.date) << "position " << i;
            LONG index = static_cast<LONG>(i);
            OwnedVariant value;
            ASSERT_EQ(SafeArrayGetElement(args[3].get().parray, &index, value.put()), S_OK);
            EXPECT_EQ(Mismatch(state.value, *value.get()), "") << "value at position " << i;
        }
    }

    void DeliverMutatedWrite(const std::vector<BYTE>& bytes, bool pending) {
        const oracle::WriteStream s = oracle::ReadWriteStream(bytes.data(), bytes.size());
        const DWORD tid = GetU32(bytes, 8);
        GroupTestAccess::PendingWrites(m_group).clear();
        if (pending) GroupTestAccess::PendingWrites(m_group).insert(tid);
        SetSentinels();
        std::map<DWORD, CacheState> states = SentinelStates();
        write->calls.clear();

        EXPECT_EQ(Fake().DeliverStream(CfWriteComplete(), bytes), S_OK);
        Pump();

        if (!s.wellFormed || !pending) {
            EXPECT_TRUE(write->calls.empty()) << "a dropped stream made a callback";
            EXPECT_EQ(m_group->WriteTransactions().size(), pending ? 1u : 0u)
                << "a dropped stream consumed its transaction";
            ExpectCache(states);
            return;
        }
        EXPECT_TRUE(m_group->WriteTransactions().empty());
        std::vector<const oracle::WriteItem*> reported;
        for (const oracle::WriteItem& record : s.items) {
            if (!Known(record.hClient)) continue;
            reported.push_back(&record);
            states[record.hClient].hrWrite = record.error;
        }
        ExpectCache(states);
        if (reported.empty() && !s.items.empty()) {
            EXPECT_TRUE(write->calls.empty()) << "a stream of unknown handles only made a callback";
            return;
        }
        if (reported.size() < s.items.size()) ++skippedButReported;
        ASSERT_EQ(write->calls.size(), 1u);
        const auto& args = write->calls[0].args;
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[1].get().lVal, static_cast<LONG>(reported.size()));
        const auto handles = ArrayElements<LONG>(args[2].get().parray);
        const auto errors = ArrayElements<LONG>(args[3].get().parray);
        ASSERT_EQ(handles.size(), reported.size());
        ASSERT_EQ(errors.size(), reported.size());
        for (size_t i = 0; i < reported.size(); ++i) {
            const DWORD h = reported[i]->hClient;
            EXPECT_EQ(handles[i], kClientBase + static_cast<LONG>(h - kFirstHandle)) << "position " << i;
            EXPECT_EQ(errors[i], states[h].hrWrite) << "position " << i;
        }
    }

    CallbackPtr data, write;
    std::vector<Seed> seeds;
    // The VARIANT stride of the layout the group last decided (before any
    // stream: the fallback of its connection, the registered image's).
    std::uint64_t m_lastStride = 0;
    // Decoded streams that skipped a record of an unknown handle and still
    // reported the others.
    int skippedButReported = 0;
};

TEST_F(CorpusRoadTest, UnchangedCorpusStreamsReachTheCallbackWithTheValuesTheyEncode) {
    ASSERT_GE(seeds.size(), 10u) << "corpus not found at " << SourcePath("fuzz/corpus.expected");
    int skipped = 0;
    for (const Seed& seed : seeds) {
        SCOPED_TRACE(seed.name);
        ASSERT_FALSE(seed.stream.empty()) << "stream file missing";
        std::vector<ExpectedItem> kept;
        for (const ExpectedItem& item : seed.items)
            if (Known(item.hClient)) kept.push_back(item);
        skipped += static_cast<int>(seed.items.size() - kept.size());
        if (seed.data) {
            if (seed.transaction) GroupTestAccess::PendingReads(m_group).insert(seed.transaction);
            data->calls.clear();
            DeliverData(seed.stream);
            EXPECT_TRUE(m_group->ReadTransactions().empty());
            ASSERT_EQ(data->calls.size(), 1u);
            const auto& args = data->calls[0].args;
            ASSERT_EQ(args.size(), 7u);
            EXPECT_EQ(args[0].get().lVal, kClientGroup);
            EXPECT_EQ(args[1].get().lVal, static_cast<LONG>(kept.size()));
            const auto handles = ArrayElements<LONG>(args[2].get().parray);
            const auto qualities = ArrayElements<LONG>(args[4].get().parray);
            const auto dates = ArrayElements<DATE>(args[6].get().parray);
            ASSERT_EQ(handles.size(), kept.size());
            ASSERT_EQ(qualities.size(), kept.size());
            ASSERT_EQ(dates.size(), kept.size());
            // The corpus repeats a handle once (data-mixed-padded); a
            // repeated item shows its last record.
            std::map<DWORD, size_t> last;
            for (size_t i = 0; i < kept.size(); ++i) last[kept[i].hClient] = i;
            for (size_t i = 0; i < kept.size(); ++i) {
                const ExpectedItem& want = kept[last[kept[i].hClient]];
                SCOPED_TRACE("item " + std::to_string(i));
                EXPECT_EQ(handles[i], kClientBase + static_cast<LONG>(want.hClient - kFirstHandle));
                EXPECT_EQ(qualities[i], want.quality);
                DATE date = 0;
                ASSERT_TRUE(LocalDate(want.fileTime, &date));
                EXPECT_EQ(dates[i], date);
                LONG index = static_cast<LONG>(i);
                OwnedVariant value;
                ASSERT_EQ(SafeArrayGetElement(args[3].get().parray, &index, value.put()), S_OK);
                EXPECT_EQ(Mismatch(want.value, *value.get()), "");
            }
        } else {
            GroupTestAccess::PendingWrites(m_group).insert(seed.transaction);
            write->calls.clear();
            DeliverWrite(seed.stream);
            EXPECT_TRUE(m_group->WriteTransactions().empty());
            ASSERT_EQ(write->calls.size(), 1u);
            const auto& args = write->calls[0].args;
            ASSERT_EQ(args.size(), 4u);
            EXPECT_EQ(args[1].get().lVal, static_cast<LONG>(kept.size()));
            std::vector<LONG> handles, errors;
            for (const ExpectedItem& item : kept) {
                handles.push_back(kClientBase + static_cast<LONG>(item.hClient - kFirstHandle));
                errors.push_back(item.error);
            }
            EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), handles);
            EXPECT_EQ(ArrayElements<LONG>(args[3].get().parray), errors);
        }
    }
    EXPECT_GT(skipped, 0) << "the corpus has no record of a removed item";
}

TEST_F(CorpusRoadTest, MutatedCorpusStreamsThroughTheSinkAreDroppedWholeOrDecodedAsTheyRead) {
    ASSERT_GE(seeds.size(), 10u) << "corpus not found at " << SourcePath("fuzz/corpus.expected");
    const char* env = std::getenv("TALVORN_CORPUS_SEED");
    const unsigned seed = env ? static_cast<unsigned>(std::strtoul(env, nullptr, 0)) : kDefaultSeed;
    StreamMutator mutator(seed);
    std::mt19937 choices(seed ^ 0x9E3779B9u);
    const int total = kMutationsPerSeed * static_cast<int>(seeds.size());
    int wellFormed = 0, calledBack = 0, done = 0;

    for (int i = 0; i < total; ++i, ++done) {
        const Seed& from = seeds[static_cast<size_t>(i) % seeds.size()];
        const std::vector<BYTE> bytes = mutator.Mutate(from);
        // Mostly the transaction is pending and the group active, so that
        // well-formed streams get decoded; sometimes not.
        const bool pending = choices() % 4 != 0;
        const bool active = choices() % 6 != 0;
        if (from.data) {
            wellFormed += oracle::ReadDataStream(bytes.data(), bytes.size()).wellFormed;
            DeliverMutatedData(bytes, pending, active);
        } else {
            wellFormed += oracle::ReadWriteStream(bytes.data(), bytes.size()).wellFormed;
            DeliverMutatedWrite(bytes, pending);
        }
        calledBack += !data->calls.empty() || !write->calls.empty();
        data->calls.clear();
        write->calls.clear();
        if (HasFailure()) {
            ADD_FAILURE() << "seed " << seed << ", mutation " << i << " of " << from.name << ", pending " << pending
                          << ", active " << active << ", bytes " << Hex(bytes.data(), bytes.size());
            break;
        }
    }
    std::printf("[ corpus   ] seed %u: %d mutations of %zu corpus streams through the sink, %d well formed, %d "
                "called back, %d of them after skipping an unknown handle\n",
                seed, done, seeds.size(), wellFormed, calledBack, skippedButReported);
    if (HasFailure()) return;
    // Both outcomes must be common, or one side was never exercised.
    EXPECT_GT(wellFormed, total / 5);
    EXPECT_GT(calledBack, total / 10);
    EXPECT_LT(wellFormed, total);
    EXPECT_GT(skippedButReported, 0) << "no mutation made the decoder skip a record";
}

}  // namespace
}  // namespace talvorn::test
