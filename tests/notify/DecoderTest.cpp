// Stream decoding into the item cache: streams delivered by the fake OPC
// group through the real advise sink, posted to the server object's window
// and decoded when the test dispatches messages.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "StringRecordRows.h"
#include "UnrebuildableValues.h"
#include "frame/DateTime.h"
#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"
#include "support/GroupTestAccess.h"
#include "support/MallocSpy.h"

namespace talvorn::test {
namespace {

// What a stream may change in one item.
struct ItemState {
    // Text form of the cached VARIANT. It names the type as well as the content, as in "VT_I4:1",
    // so a change of type alone also makes two states differ.
    std::string value;
    WORD quality;
    DATE timeStamp;
    HRESULT hrWrite;
    // Dates are compared exactly, without a tolerance: the tests compare snapshots of items that
    // must not have been touched, and an untouched DATE keeps its bits.
    bool operator==(const ItemState& o) const {
        return value == o.value && quality == o.quality && timeStamp == o.timeStamp && hrWrite == o.hrWrite;
    }
};

// Lets gtest print readable states on a failed comparison. Quality comes out in decimal (0xC0
// shows as 192), and std::dec is restored so that the hex of the write error does not leak into
// numbers printed later.
std::ostream& operator<<(std::ostream& os, const ItemState& s) {
    return os << s.value << " q=" << s.quality << " t=" << s.timeStamp << " w=0x" << std::hex << s.hrWrite
              << std::dec;
}

// Copies the item's state out as text and plain numbers, so a snapshot stays valid after a later
// stream replaces the cached VARIANT.
ItemState StateOf(const OPCItem* item) {
    return {OwnedVariant(item->Value()).Text(), item->Quality(), item->TimeStamp().Date(), item->WriteError()};
}

// The cached value as a VT_I4, or a marker that it is none.
LONG I4Of(const OPCItem* item) { return item->Value().vt == VT_I4 ? item->Value().lVal : -999999; }

// Expected date for a FILETIME. The check is non-fatal because the function returns a value; if
// the conversion fails, the test is marked as failed and 0 comes back.
DATE LocalDate(const FILETIME& ft) {
    DATE d = 0;
    EXPECT_TRUE(FileTimeToLocalDate(ft, &d));
    return d;
}

// Fixture with one group, three items and a data-change callback. Streams address the items by
// server handles 1000 to 1002, while callbacks report them by client handles 500 to 502.
class DecoderTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(3);
        cb = NewCallback();
        Register(cb.get(), 0);
    }
    OPCItem* Item(int i) const { return ItemByServerHandle(1000 + i); }
    // Snapshot of all three items. Taken before and after a delivery, it shows that a dropped
    // stream touched none of them, not just that the addressed item kept its value.
    std::vector<ItemState> States() const { return {StateOf(Item(0)), StateOf(Item(1)), StateOf(Item(2))}; }

    // Its calls pile up over all deliveries of a test, so a test that counts per delivery has to
    // clear them first.
    CallbackPtr cb;
};

// Sends raw bit patterns with the sign or top bits set where that matters, so a sign extension, a
// narrowing or a numeric conversion on the way to the cache would show up.
TEST_F(DecoderTest, EverySimpleTypeReachesTheCacheAsItCame) {
    struct Row {
        const char* label;
        VARTYPE vt;
        LONGLONG bits;
    } rows[] = {
        {"VT_EMPTY", VT_EMPTY, 0},
        {"VT_NULL", VT_NULL, 0},
        {"VT_I1", VT_I1, 0x80},
        {"VT_UI1", VT_UI1, 0xFE},
        {"VT_I2", VT_I2, 0x8001},
        {"VT_UI2", VT_UI2, 0xFFFE},
        {"VT_I4", VT_I4, 0x80000001LL},
        {"VT_UI4", VT_UI4, 0xFFFFFFFELL},
        {"VT_INT", VT_INT, 0x12345678},
        {"VT_UINT", VT_UINT, 0x87654321LL},
        {"VT_I8", VT_I8, static_cast<LONGLONG>(0x8000000000000001ULL)},
        {"VT_UI8", VT_UI8, 0x7FFFFFFFFFFFFFFELL},
        {"VT_R4", VT_R4, 0x40490FDB},            // 3.14159274f
        {"VT_R8", VT_R8, 0x400921FB54442D18LL},  // pi
        {"VT_CY", VT_CY, 123456789},
        {"VT_DATE", VT_DATE, 0x40E5F58000000000LL},
        {"VT_BOOL", VT_BOOL, 0xFFFF},
        {"VT_ERROR", VT_ERROR, 0x80004005LL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        VARIANT v;
        VariantInit(&v);
        v.vt = row.vt;
        // Copies eight bytes whatever the type. On little-endian Windows a narrow value lands in
        // the first bytes: 0x8001 as VT_I2 becomes 01 80 followed by six zero bytes.
        std::memcpy(&v.llVal, &row.bits, sizeof row.bits);
        DeliverData(DataStreamBuilder().Item(1001, v, 0xC0).Build());
        const VARIANT& cached = Item(1)->Value();
        EXPECT_EQ(cached.vt, row.vt);
        // Compares all eight bytes, so the ones a narrow type does not use must arrive unchanged
        // too.
        EXPECT_EQ(std::memcmp(&cached.llVal, &row.bits, sizeof row.bits), 0);
        EXPECT_EQ(Item(1)->Quality(), 0xC0);
    }
    // A DECIMAL fills the whole image, its vt being its reserved word.
    VARIANT dec;
    VariantInit(&dec);
    ASSERT_EQ(VarDecFromR8(-12.375, &dec.decVal), S_OK);
    // Has to follow the conversion: decVal overlays the whole VARIANT, including vt, so a type set
    // earlier could be overwritten.
    dec.vt = VT_DECIMAL;
    DeliverData(DataStreamBuilder().Item(1001, dec).Build());
    EXPECT_EQ(std::memcmp(&Item(1)->Value(), &dec, sizeof dec), 0);
    // The calls are not cleared in the loop: 18 rows and the DECIMAL make 19 deliveries, each
    // reported once.
    EXPECT_EQ(cb->CountOf(L"OnDataChange"), std::size(rows) + 1);
}

TEST_F(DecoderTest, StringValuesAreRebuiltFromHalfTheirByteLength) {
    for (const StringRecordRow& row : StringRecordRows()) {
        SCOPED_TRACE(row.label);
        // The byte length is passed apart from the characters, so a row can declare a length of
        // its own and the result must follow from that.
        DeliverData(DataStreamBuilder().StringItem(1000, row.chars, row.byteLength).Build());
        const VARIANT& cached = Item(0)->Value();
        ASSERT_EQ(cached.vt, VT_BSTR);
        // A null BSTR is a legal empty string to COM, but the cache is required to hold an
        // allocated one for each row.
        ASSERT_NE(cached.bstrVal, nullptr);
        // Built with the BSTR's own length, so embedded null characters are compared instead of
        // ending the string.
        EXPECT_EQ(std::wstring(cached.bstrVal, SysStringLen(cached.bstrVal)), row.expected);
    }
}

TEST_F(DecoderTest, ArrayValueGetsLowerBoundZeroAndTheSameBytes) {
    const SHORT data[4] = {1, -2, 3, 0x7FFF};
    // The stream describes four two-byte elements with lower bound 1. The rebuilt array must run
    // from 0 to 3, so the bound sent by the server is dropped while the eight data bytes stay.
    DeliverData(DataStreamBuilder().ArrayItem(1002, VT_I2, 2, 4, 1, data, sizeof data).Build());
    const VARIANT& cached = Item(2)->Value();
    ASSERT_EQ(cached.vt, VT_ARRAY | VT_I2);
    ASSERT_NE(cached.parray, nullptr);
    // Starting at -1 keeps a failed bound query, whose result is not checked, from passing as
    // lower bound 0.
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(cached.parray, 1, &lo);
    SafeArrayGetUBound(cached.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(SafeArrayGetDim(cached.parray), 1u);
    EXPECT_EQ(std::memcmp(cached.parray->pvData, data, sizeof data), 0);
}

// The chosen safe form: the item gets VT_EMPTY with quality bad (0x00); the
// rest of the stream is decoded and delivered as usual.
TEST_F(DecoderTest, ValuesThatCannotBeRebuiltBecomeEmptyWithQualityBad) {
    const BYTE elements[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const UnrebuildableValue& row : UnrebuildableValues()) {
        SCOPED_TRACE(row.label);
        // A value of its own in the cache first: it must be cleared.
        DeliverData(DataStreamBuilder().StringItem(1000, L"old", std::nullopt).Build());
        DataStreamBuilder b;
        // The record is sent with good quality 0xC0, so the 0x00 expected below can only come from
        // the decoder.
        AddUnrebuildable(b, 1000, row, elements, 0xC0);
        // A good item after the bad one shows that decoding goes on to the next record.
        b.Item(1001, OwnedVariant::I4(9), 0xC0);
        // The delivery of "old" was reported too; without this the count of one call below would
        // be wrong.
        cb->calls.clear();
        DeliverData(b.Build());
        EXPECT_EQ(Item(0)->Value().vt, VT_EMPTY);
        EXPECT_EQ(Item(0)->Quality(), 0x00);
        EXPECT_EQ(Item(0)->TimeStamp().Date(), LocalDate(DefaultTimeStamp()));
        EXPECT_EQ(I4Of(Item(1)), 9);
        ASSERT_EQ(cb->calls.size(), 1u);
        const auto& args = cb->calls[0].args;
        // The emptied item is still reported, in its stream position, with the quality the decoder
        // gave it.
        EXPECT_EQ(ArrayElements<LONG>(args[4].get().parray), (std::vector<LONG>{0x00, 0xC0}));
    }
}

// Transaction 0 marks a subscription update, decoded only while the group is active. Any other id
// is a read completion, decoded only if it is pending, whether or not the group is active.
TEST_F(DecoderTest, TransactionAndActiveFiltersDecideWhatIsDecoded) {
    struct Row {
        const char* label;
        bool active;
        DWORD transaction;
        bool pending;
        bool decoded;
    } rows[] = {
        {"subscription update, active group", true, 0, false, true},
        {"subscription update, inactive group", false, 0, false, false},
        {"pending read completion, active group", true, 7, true, true},
        {"pending read completion, inactive group", false, 7, true, true},
        {"completion not pending", true, 7, false, false},
        {"completion not pending, inactive group", false, 7, false, false},
    };
    LONG counter = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_group->SetCachedActive(row.active ? VARIANT_TRUE : VARIANT_FALSE);
        // Removes what an earlier row may have left, so that a "not pending" row really starts
        // with an empty table.
        GroupTestAccess::PendingReads(m_group).clear();
        if (row.pending) GroupTestAccess::PendingReads(m_group).insert(row.transaction);
        const std::vector<ItemState> before = States();
        cb->calls.clear();
        // A new number for each row: a value left by an earlier row cannot pass for a fresh
        // decode.
        const LONG value = ++counter;
        DeliverData(DataStreamBuilder().Transaction(row.transaction).Item(1000, OwnedVariant::I4(value)).Build());
        if (row.decoded) {
            EXPECT_EQ(I4Of(Item(0)), value);
            EXPECT_EQ(cb->calls.size(), 1u);
        } else {
            EXPECT_EQ(States(), before);
            EXPECT_TRUE(cb->calls.empty());
        }
        // Holds for all rows: a pending id 7 is erased by its completion, and the other rows put
        // nothing in the table.
        EXPECT_TRUE(m_group->ReadTransactions().empty()) << "a decoded completion leaves the table";
    }
}

// Uses a real Refresh rather than editing the table, so the id is entered by the group itself,
// then used up by the first completion or withdrawn by Cancel.
TEST_F(DecoderTest, CancelledOrRepeatedCompletionHasNoEffect) {
    LONG tid = 0;
    ASSERT_EQ(m_group->AsyncIOPart().Refresh(OPC_DS_CACHE, &tid), S_OK);
    Fake().Items()[1000].value = OwnedVariant::I4(11);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    Pump();
    EXPECT_EQ(I4Of(Item(0)), 11);
    EXPECT_EQ(cb->calls.size(), 1u);

    // The same completion once more.
    Fake().Items()[1000].value = OwnedVariant::I4(12);
    // The fake server now holds 12, so decoding this repeat would change the cache. The first
    // completion already took the id out of the table, and the stream is dropped.
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    Pump();
    EXPECT_EQ(I4Of(Item(0)), 11);
    EXPECT_EQ(cb->calls.size(), 1u);

    // A completion after Cancel.
    ASSERT_EQ(m_group->AsyncIOPart().Refresh(OPC_DS_CACHE, &tid), S_OK);
    // The fake server still sends the completion after this, so it is the group that must ignore
    // it.
    ASSERT_EQ(m_group->AsyncIOPart().Cancel(tid), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    Pump();
    EXPECT_EQ(I4Of(Item(0)), 11);
    EXPECT_EQ(cb->calls.size(), 1u);
}

// The unknown handle 4242 sits between known ones, which catches both a decoder that stops there
// and one that leaves a gap in the callback arrays.
TEST_F(DecoderTest, UnknownHandleIsSkippedAndTheOtherItemsAreReported) {
    DeliverData(DataStreamBuilder()
                    .Item(1000, OwnedVariant::I4(1))
                    .Item(1001, OwnedVariant::I4(2))
                    .Item(4242, OwnedVariant::I4(3))
                    .Item(1002, OwnedVariant::I4(4))
                    .Build());
    EXPECT_EQ(I4Of(Item(0)), 1);
    EXPECT_EQ(I4Of(Item(1)), 2);
    EXPECT_EQ(I4Of(Item(2)), 4);
    ASSERT_EQ(cb->calls.size(), 1u);
    const auto& args = std::as_const(cb->calls[0]).args;
    // Four records were sent but three are counted; the arrays that follow are packed to match.
    EXPECT_EQ(args[1].get().lVal, 3);
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{500, 501, 502}));
    EXPECT_EQ(args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:1,VT_I4:2,VT_I4:4]");

    // Nothing but unknown handles: no item changes and nothing is reported.
    const std::vector<ItemState> before = States();
    DeliverData(DataStreamBuilder().Item(4242, OwnedVariant::I4(5)).Item(77, OwnedVariant::I4(6)).Build());
    EXPECT_EQ(States(), before);
    EXPECT_EQ(cb->calls.size(), 1u);
}

TEST_F(DecoderTest, WriteCompletionSetsWriteResultsOfAPendingWriteOnly) {
    auto wcb = NewCallback();
    Register(wcb.get(), 3);
    GroupTestAccess::PendingWrites(m_group).insert(5);
    // The records are out of item order, so results must be matched by handle, not by position.
    DeliverWrite(WriteCompleteStreamBuilder().Transaction(5).Item(1002, E_FAIL).Item(1000, S_FALSE).Build());
    EXPECT_EQ(Item(2)->WriteError(), E_FAIL);
    EXPECT_EQ(Item(0)->WriteError(), S_FALSE);
    EXPECT_EQ(wcb->CountOf(L"OnAsyncWriteComplete"), 1u);
    EXPECT_TRUE(m_group->WriteTransactions().empty());

    struct Row {
        const char* label;
        DWORD transaction;
    } rows[] = {{"transaction not pending", 5}, {"transaction 0 is not special", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const std::vector<ItemState> before = States();
        DeliverWrite(WriteCompleteStreamBuilder().Transaction(row.transaction).Item(1001, E_ABORT).Build());
        EXPECT_EQ(States(), before);
        EXPECT_EQ(wcb->CountOf(L"OnAsyncWriteComplete"), 1u);
    }

    // An unknown handle is skipped; the other records are kept and reported.
    GroupTestAccess::PendingWrites(m_group).insert(6);
    DeliverWrite(WriteCompleteStreamBuilder().Transaction(6).Item(1001, E_ABORT).Item(77).Item(1002).Build());
    EXPECT_EQ(Item(1)->WriteError(), E_ABORT);
    // This item still held E_FAIL from the first completion, so S_OK shows that a success
    // overwrites an older error.
    EXPECT_EQ(Item(2)->WriteError(), S_OK);
    EXPECT_TRUE(m_group->WriteTransactions().empty());
    ASSERT_EQ(wcb->CountOf(L"OnAsyncWriteComplete"), 2u);
    const auto& args = std::as_const(wcb->calls[1]).args;
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{501, 502}));
    EXPECT_EQ(ArrayElements<LONG>(args[3].get().parray), (std::vector<LONG>{E_ABORT, S_OK}));

    // Only unknown handles: the transaction ends, nothing is reported.
    GroupTestAccess::PendingWrites(m_group).insert(7);
    DeliverWrite(WriteCompleteStreamBuilder().Transaction(7).Item(77, E_ABORT).Build());
    // The id is used up even though no record matched; otherwise it would stay pending for good.
    EXPECT_TRUE(m_group->WriteTransactions().empty());
    EXPECT_EQ(wcb->CountOf(L"OnAsyncWriteComplete"), 2u);
    EXPECT_TRUE(cb->calls.empty()) << "a data-change callback never hears of writes";
}

TEST_F(DecoderTest, FailedTimestampConversionKeepsThePreviousDate) {
    const FILETIME good = UtcFileTime(2022, 6, 1, 8, 30, 15, 999);
    DeliverData(DataStreamBuilder().Item(1000, OwnedVariant::I4(1), 0xC0, good).Build());
    const DATE previous = Item(0)->TimeStamp().Date();
    // The stream carried 15.999 seconds and the cached date equals that of 15 seconds:
    // milliseconds are cut off, not rounded up to 16.
    EXPECT_EQ(previous, LocalDate(UtcFileTime(2022, 6, 1, 8, 30, 15)));

    // A FILETIME with its top bit set is beyond what Windows converts, so this one fails.
    const FILETIME bad = {0xFFFFFFFFu, 0xFFFFFFFFu};
    DeliverData(DataStreamBuilder().Item(1000, OwnedVariant::I4(2), 0xC0, bad).Build());
    EXPECT_EQ(Item(0)->TimeStamp().Date(), previous);
    // Only the status tells that the date is stale. Value and quality are still taken from the new
    // stream, and the callback gets the kept date.
    EXPECT_EQ(Item(0)->TimeStamp().GetStatus(), DateTime::invalid);
    EXPECT_EQ(I4Of(Item(0)), 2);
    ASSERT_EQ(cb->calls.size(), 2u);
    EXPECT_EQ(ArrayElements<DATE>(std::as_const(cb->calls[1].args[6]).get().parray), (std::vector<DATE>{previous}));
}

// Malformed streams, delivered through the sink and also handed to the
// decoder directly (the sink refuses some sizes itself): none of them
// touches an item, a transaction or a callback.
TEST_F(DecoderTest, MalformedStreamsChangeNothing) {
    const SHORT three[3] = {1, 2, 3};
    // One scalar, one array and one string, so that cuts and patches reach each kind of value the
    // decoder rebuilds differently.
    const DataStreamBuilder valid = DataStreamBuilder()
                                        .Transaction(9)
                                        .Item(1000, OwnedVariant::I4(123))
                                        .ArrayItem(1001, VT_I2, 2, 3, 0, three, sizeof three)
                                        .StringItem(1002, L"abc", std::nullopt);
    const std::vector<BYTE> full = valid.Build();
    const size_t item0 = DataStreamBuilder::ItemHeaderOffset(0);
    const size_t arr = valid.ValueOffset(1), str = valid.ValueOffset(2);

    struct Row {
        std::string label;
        std::vector<BYTE> bytes;
    };
    std::vector<Row> rows;
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<BYTE> cut(full.begin(), full.begin() + n);
        // Makes the size field agree with the cut length, so the stream must be refused for what
        // is missing inside it and not for a size mismatch. Cuts below four bytes have no room for
        // the field.
        if (n >= 4) PutU32(cut, 0, static_cast<DWORD>(n));
        rows.push_back({"truncated to " + std::to_string(n), cut});
    }
    // Starts from a fresh copy of the valid stream each time, so a row has exactly one wrong
    // field.
    auto patched = [&](const char* label, size_t offset, DWORD value) {
        std::vector<BYTE> b = full;
        PutU32(b, offset, value);
        rows.push_back({label, b});
    };
    patched("dwSize past the end", 0, static_cast<DWORD>(full.size() + 1));
    patched("dwSize 0", 0, 0);
    patched("item count huge", 4, 0x7FFFFFFFu);
    // 0x0CCCCCCD x 20 is 4294967300, which wraps to 4 in 32 bits; a size check on the wrapped
    // product would let the huge count through.
    patched("item count x 20 wraps", 4, 0x0CCCCCCDu);
    patched("first value offset past the end", item0 + 4, 0x10000u);
    // Adding a 16-byte value image to 0xFFFFFFF8 gives 8 in 32 bits, which looks like an offset
    // inside the stream.
    patched("first value offset wraps", item0 + 4, 0xFFFFFFF8u);
    // The length field follows the 16-byte Win32 VARIANT image. "abc" takes 6 bytes, so 8 claims
    // more than was sent.
    patched("string length past the end", str + 16, 8);
    patched("string length overflow", str + 16, 0xFFFFFFFEu);
    // The count follows the 16-byte VARIANT image and the 16 bytes of a Win32 SAFEARRAY that
    // precede its bounds. It claims 200 bytes where 6 were sent.
    patched("cElements past the end", arr + 32, 100);
    // 0x80000000 elements of 2 bytes are 2^32 bytes, which wraps to 0.
    patched("cElements x cbElements wraps", arr + 32, 0x80000000u);

    // Without a pending id 9 the streams would be dropped as unknown completions, and the
    // malformed parts would not be what stops them.
    GroupTestAccess::PendingReads(m_group).insert(9);
    const std::vector<ItemState> before = States();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ParsedDataStream parsed;
        EXPECT_NE(ParseDataStreamOfEitherLayout(row.bytes.data(), row.bytes.size(), StreamLayout::Win32, &parsed),
                  ParseResult::Ok);
        DeliverData(row.bytes);
        m_group->ProcessDataStream(row.bytes.data(), row.bytes.size());
        EXPECT_EQ(States(), before);
        EXPECT_TRUE(cb->calls.empty());
        // A refused stream must not use up the transaction, so that the real completion can still
        // arrive.
        EXPECT_EQ(m_group->ReadTransactions().count(9), 1u);
    }
    // The valid stream itself is accepted.
    DeliverData(full);
    // Id 9 was entered once, before the loop, so this also shows that it survived all the refused
    // streams.
    EXPECT_EQ(I4Of(Item(0)), 123);
    EXPECT_EQ(cb->calls.size(), 1u);
}

TEST_F(DecoderTest, MalformedWriteCompletionsChangeNothing) {
    auto wcb = NewCallback();
    Register(wcb.get(), 3);
    const std::vector<BYTE> full = WriteCompleteStreamBuilder().Transaction(4).Item(1000, E_FAIL).Item(1001).Build();
    std::vector<std::pair<std::string, std::vector<BYTE>>> rows;
    for (size_t n = 0; n < full.size(); ++n)
        rows.push_back({"truncated to " + std::to_string(n), std::vector<BYTE>(full.begin(), full.begin() + n)});
    // The count is the first field. 3 is one more than the records present; 0x20000000 eight-byte
    // records make 2^32 bytes, which wraps to 0; 0xFFFFFFFF is the largest count.
    for (DWORD count : {3u, 0x20000000u, 0xFFFFFFFFu}) {
        std::vector<BYTE> b = full;
        PutU32(b, 0, count);
        rows.push_back({"count " + std::to_string(count), b});
    }
    // Keeps the id pending, so a refusal is due to the malformed bytes and not to an unknown
    // transaction.
    GroupTestAccess::PendingWrites(m_group).insert(4);
    const std::vector<ItemState> before = States();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        DeliverWrite(row.second);
        m_group->ProcessWriteCompleteStream(row.second.data(), row.second.size());
        EXPECT_EQ(States(), before);
        EXPECT_TRUE(wcb->calls.empty());
        EXPECT_EQ(m_group->WriteTransactions().count(4), 1u);
    }
}

TEST_F(DecoderTest, WithoutCallbacksTheCacheIsUpdatedAndNoArrayIsBuilt) {
    // Cookie 1 belongs to the callback registered in SetUp; the next check confirms that none is
    // left.
    ASSERT_EQ(m_group->AsyncIOPart().UnregisterCallback(1), S_OK);
    ASSERT_TRUE(m_group->Callbacks().empty());
    const auto bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(31)).Item(1002, OwnedVariant::R8(0.5)).Build();
    // Read after the stream is built, so allocations made by the builder do not count.
    const unsigned long long serial = MallocSpy::NextSerial();
    // Called directly, so the sink and the window message stay out of the measured span and an
    // allocation seen here belongs to the decoding.
    m_group->ProcessDataStream(bytes.data(), bytes.size());
    EXPECT_EQ(MallocSpy::NextSerial(), serial) << "task memory was allocated: arrays were built";
    EXPECT_EQ(I4Of(Item(0)), 31);
    EXPECT_EQ(Item(2)->Value().vt, VT_R8);
    EXPECT_EQ(Item(2)->Value().dblVal, 0.5);
}

}  // namespace
}  // namespace talvorn::test
