// Seeded random mutations of valid streams through the parser and the
// decoder of a real group with items and callbacks: nothing may crash, no
// item may end up holding a value that was not rebuilt, and the leak check
// of the fixture must stay clean. Most mutations go straight to the group's
// decoder; every 50th goes the whole way through the sink and the window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "NotifyFixture.h"
#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"
#include "support/GroupTestAccess.h"

namespace talvorn::test {
namespace {

// Mutates a few valid streams with one seeded generator and feeds the results to the stream
// parsers and to a live group. Each round starts from a fresh copy of a seed stream, changes it in
// one to four steps, parses it directly to count the accepted ones, and then hands it to the
// group's decoder or through the sink and the window. After each data round the cached values of
// all items are checked. The draws share the generator, so adding or reordering one changes every
// mutation after it.
const unsigned kSeed = 20240605u;
// Together 100000 rounds. Every 50th takes the long way, which makes 1700 data and 300 write
// streams through the sink.
const int kDataMutations = 85000;
const int kWriteMutations = 15000;

// Whether the cached value is one the decoder could have built: a plain
// scalar, a real string or a one-dimensional array of plain elements.
bool IsRebuiltValue(const VARIANT& v) {
    // A null BSTR often passes for an empty string, but here it counts as not rebuilt. The length
    // bound catches a pointer whose length prefix is garbage.
    if (v.vt == VT_BSTR) return v.bstrVal != nullptr && SysStringLen(v.bstrVal) < 0x10000000u;
    if (v.vt & VT_ARRAY) {
        // With VT_ARRAY masked off, any other flag stays in the element type and has to pass the
        // plain-element test too.
        const VARTYPE element = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
        if (!PlainArrayElementSize(element) || !v.parray) return false;
        VARTYPE actual = VT_EMPTY;
        // The type recorded in the array itself must agree with the VARIANT's vt; otherwise
        // readers would step through the elements with the wrong size.
        if (FAILED(SafeArrayGetVartype(v.parray, &actual)) || actual != element) return false;
        LONG lo = -1;
        return SafeArrayGetDim(v.parray) == 1 && SUCCEEDED(SafeArrayGetLBound(v.parray, 1, &lo)) && lo == 0;
    }
    return IsPlainScalarType(v.vt);
}

// A group with four items, 1000 to 1003, which are the handles the seed streams name. Data and
// write completions have separate callbacks, so each loop can trim its own list of calls.
class StreamFuzzTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(4);
        data = NewCallback();
        write = NewCallback();
        Register(data.get(), 0);
        Register(write.get(), 3);
    }

    std::vector<std::vector<BYTE>> DataSeeds() const {
        const SHORT i2[4] = {1, -2, 3, -4};
        const double r8[2] = {1.5, -2.25};
        const BYTE ui1[5] = {1, 2, 3, 4, 5};
        VARIANT dec;
        VariantInit(&dec);
        VarDecFromI4(-77, &dec.decVal);
        // Set after the conversion because a DECIMAL covers the whole VARIANT, vt included, and
        // VarDecFromI4 may write over it.
        dec.vt = VT_DECIMAL;
        // A raw 16-byte VARIANT of an interface type, which the decoder must never turn into a
        // pointer. VT_DISPATCH fits in the low byte of vt, so setting the first byte is enough.
        std::vector<BYTE> dispatch(16, 0);
        dispatch[0] = VT_DISPATCH;
        return {
            DataStreamBuilder()
                .Item(1000, OwnedVariant::I4(1))
                .StringItem(1001, L"hello", std::nullopt)
                .ArrayItem(1002, VT_I2, 2, 4, 1, i2, sizeof i2)
                .Item(1003, OwnedVariant::R8(0.5))
                .Build(),
            DataStreamBuilder().Padding(3).StringItem(1003, L"", 0).ArrayItem(1000, VT_R8, 8, 2, 0, r8, sizeof r8).Build(),
            DataStreamBuilder().Transaction(5).ArrayItem(1001, VT_UI1, 1, 5, 0, ui1, sizeof ui1).Item(1002, dec).Build(),
            DataStreamBuilder().Item(1000, OwnedVariant::Bool(true)).RawItem(1001, dispatch).StringItem(1002, L"odd", 5).Build(),
            DataStreamBuilder().Build(),
        };
    }
    // Transactions 5, 6 and 7 are the ones the write loop keeps pending, so a stream whose id
    // survives mutation gets past that check. The second seed has no items and is just a header.
    std::vector<std::vector<BYTE>> WriteSeeds() const {
        return {
            WriteCompleteStreamBuilder().Transaction(5).Item(1000, E_FAIL).Item(1003).Build(),
            WriteCompleteStreamBuilder().Transaction(6).Build(),
            WriteCompleteStreamBuilder().Transaction(7).Item(1001, S_FALSE).Item(1002).Item(1000).Build(),
        };
    }

    void Mutate(std::vector<BYTE>* bytes) {
        std::uniform_int_distribution<int> ops(1, 4);
        const int n = ops(rng);
        // Steps build on each other: a truncation followed by a corrected length field gives a
        // short stream that agrees with itself. Any step may find the vector empty and must cope
        // with it.
        for (int k = 0; k < n; ++k) MutateOnce(bytes);
    }

    void MutateOnce(std::vector<BYTE>* b) {
        // Gives an index from 0 to limit - 1, and 0 for a limit of 0, where the distribution's
        // upper bound would wrap.
        auto pick = [&](size_t limit) { return limit ? std::uniform_int_distribution<size_t>(0, limit - 1)(rng) : 0; };
        auto interesting = [&]() -> DWORD {
            static const DWORD values[] = {0,          1,          2,          16,         19,        20,
                                           0x7F,       0xFF,       0xFFFF,     0x10000,    0x7FFFFFFF, 0x80000000u,
                                           0xFFFFFFFFu, 0xFFFFFFFEu, 0x0CCCCCCDu, 0x20000000u, 0x40000000u,
                                           VT_BSTR,    VT_ARRAY | VT_I2, VT_ARRAY | VT_BSTR, VT_BYREF | VT_I4,
                                           VT_DISPATCH};
            switch (pick(4)) {
            case 0: return values[pick(std::size(values))];
            // Lands within two bytes of the real size: 38 to 42 for a block of 40. Off-by-one
            // errors in length checks show up here.
            case 1: return static_cast<DWORD>(b->size() + pick(5)) - 2;
            case 2: return static_cast<DWORD>(pick(b->size() + 64));
            default: return static_cast<DWORD>(rng());
            }
        };
        switch (pick(9)) {
        case 0:  // flip a bit
            if (!b->empty()) (*b)[pick(b->size())] ^= static_cast<BYTE>(1u << pick(8));
            break;
        case 1:  // a random byte
            if (!b->empty()) (*b)[pick(b->size())] = static_cast<BYTE>(rng());
            break;
        case 2:
        case 3:  // an interesting 32-bit value anywhere
            // The last start is size - 4, so the four bytes written stay inside the vector; with
            // exactly 4 bytes the offset can only be 0.
            if (b->size() >= 4) PutU32(*b, pick(b->size() - 3), interesting());
            break;
        case 4:  // a 16-bit value, aligned as vt fields are
            // Halving first keeps the offset even and in range: 7 bytes allow 0, 2 and 4.
            if (b->size() >= 2) PutU16(*b, pick(b->size() / 2) * 2, static_cast<WORD>(interesting()));
            break;
        case 5:  // truncate
            b->resize(pick(b->size() + 1));
            break;
        case 6:  // append
            for (size_t i = 0, n = pick(48); i < n; ++i) b->push_back(static_cast<BYTE>(rng()));
            break;
        case 7:  // a length field that agrees with the bytes, so the decoder looks deeper
            // In a data stream the first field is its size. In a write completion the same place
            // holds the item count, so there this is just another wrong count.
            if (b->size() >= 4) PutU32(*b, 0, static_cast<DWORD>(b->size()));
            break;
        default:  // garbage of its own
            b->assign(pick(96), 0);
            for (BYTE& x : *b) x = static_cast<BYTE>(rng());
            break;
        }
    }

    void CheckCache() {
        for (const auto& entry : m_group->Items()) {
            const VARIANT& v = entry.second->Value();
            // A fatal assertion leaves only this helper, so the caller has to ask HasFatalFailure
            // before it goes on.
            ASSERT_TRUE(IsRebuiltValue(v)) << "item " << entry.first << " holds vt 0x" << std::hex << v.vt;
            VARIANT copy;
            VariantInit(&copy);
            // VariantCopy duplicates the string or array, so it reads the value through its
            // pointers; a bad one fails here, next to the mutation that caused it.
            ASSERT_EQ(VariantCopy(&copy, const_cast<VARIANT*>(&v)), S_OK);
            VariantClear(&copy);
        }
    }

    std::mt19937 rng{kSeed};
    CallbackPtr data, write;
};

TEST_F(StreamFuzzTest, MutatedStreamsNeverCrashLeakOrCacheUnrebuiltValues) {
    const auto dataSeeds = DataSeeds();
    const auto writeSeeds = WriteSeeds();
    int accepted = 0, viaSink = 0;
    const auto start = std::chrono::steady_clock::now();

    for (int i = 0; i < kDataMutations; ++i) {
        std::vector<BYTE> bytes = dataSeeds[static_cast<size_t>(i) % dataSeeds.size()];
        Mutate(&bytes);
        ParsedDataStream parsed;
        if (ParseDataStreamOfEitherLayout(bytes.data(), bytes.size(), StreamLayout::Win32, &parsed) == ParseResult::Ok)
            ++accepted;
        // Completions need their transaction pending, and some updates find
        // the group inactive.
        GroupTestAccess::PendingReads(m_group).insert(5);
        // Rounds 0, 7, 14 and so on find the group inactive.
        m_group->SetCachedActive((i % 7) ? VARIANT_TRUE : VARIANT_FALSE);
        if (i % 50 == 0) {
            ++viaSink;
            Fake().DeliverStream(CfDataTime(), bytes);
            // Pumped at once, so the copy is decoded before CheckCache looks and a failure is
            // reported under the right mutation number.
            Pump();
        } else {
            m_group->ProcessDataStream(bytes.data(), bytes.size());
        }
        CheckCache();
        if (HasFatalFailure()) FAIL() << "mutation " << i;
        if (data->calls.size() > 64) data->calls.clear();
    }
    // The last data round may have left the group inactive, depending on the number of rounds.
    m_group->SetCachedActive(VARIANT_TRUE);
    for (int i = 0; i < kWriteMutations; ++i) {
        std::vector<BYTE> bytes = writeSeeds[static_cast<size_t>(i) % writeSeeds.size()];
        Mutate(&bytes);
        ParsedWriteCompleteStream parsed;
        if (ParseWriteCompleteStream(bytes.data(), bytes.size(), &parsed) == ParseResult::Ok) ++accepted;
        for (DWORD tid : {5u, 6u, 7u}) GroupTestAccess::PendingWrites(m_group).insert(tid);
        if (i % 50 == 0) {
            ++viaSink;
            Fake().DeliverStream(CfWriteComplete(), bytes);
            Pump();
        } else {
            m_group->ProcessWriteCompleteStream(bytes.data(), bytes.size());
        }
        if (write->calls.size() > 64) write->calls.clear();
    }

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int total = kDataMutations + kWriteMutations;
    std::printf("[ fuzz     ] seed %u: %d mutations (%d data, %d write; %d through the sink), %d parsed as valid, "
                "%.2f s\n",
                kSeed, total, kDataMutations, kWriteMutations, viaSink, accepted, seconds);
    RecordProperty("mutations", total);
    RecordProperty("accepted", accepted);
    // Some mutations must get through, or the decoder was never reached.
    EXPECT_GT(accepted, total / 20);
    EXPECT_LT(accepted, total);
}

}  // namespace
}  // namespace talvorn::test
