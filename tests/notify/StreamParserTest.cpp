// The stream parser on its own: layouts, what it refuses, and what it marks
// unrebuildable instead of refusing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "StringRecordRows.h"
#include "UnrebuildableValues.h"
#include "notify/StreamParser.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

// Runs built streams through the data and write-complete parsers and checks what comes out, and
// that a refused stream leaves no items behind. The refusal tests start from a valid stream and
// then shorten it or overwrite one 32-bit field with PutU32, so that a refusal has a single cause.
// A bad size, count or offset ends the whole parse, whereas a value of an unsupported kind is
// marked and the items behind it are still read. Data streams go through the Parse helper and so
// through the 32-bit layout.
class StreamParserTest : public LeakCheckedTest {};

// Fixing the layout also fixes the offsets the tests below write to: a record begins with a
// 16-byte VARIANT image, so a string's byte length is at 16 and an array's element count at 32.
ParseResult Parse(const std::vector<BYTE>& bytes, ParsedDataStream* out) {
    return ParseDataStream(bytes.data(), bytes.size(), StreamLayout::Win32, out);
}

TEST_F(StreamParserTest, StringRecordHoldsHalfItsByteLengthInCharacters) {
    for (const StringRecordRow& row : StringRecordRows()) {
        SCOPED_TRACE(row.label);
        // Text and byte length are passed separately, which makes an odd length possible. For L=7
        // over "abcd", 7 / 2 gives 3 characters, 6 bytes are compared, and the seventh is dropped.
        auto bytes = DataStreamBuilder().StringItem(1, row.chars, row.byteLength).Build();
        ParsedDataStream parsed;
        ASSERT_EQ(Parse(bytes, &parsed), ParseResult::Ok);
        ASSERT_EQ(parsed.items.size(), 1u);
        const ParsedValue& v = parsed.items[0].value;
        EXPECT_EQ(v.form, ValueForm::String);
        // Has to stop the test on a mismatch, because this count sets how many bytes memcmp reads
        // from the expected text.
        ASSERT_EQ(v.chars, row.expected.size());
        EXPECT_EQ(std::memcmp(v.payload, row.expected.data(), v.chars * sizeof(WCHAR)), 0);
    }
}

TEST_F(StreamParserTest, ArrayRecordGivesItsElementsWhateverItsLowerBound) {
    const SHORT data[4] = {10, -20, 30, -40};
    // The lower bound is 1, yet the payload must begin with 10. A parser that used the bound as an
    // index into the data would begin with -20.
    auto bytes = DataStreamBuilder().ArrayItem(1, VT_I2, 2, 4, 1, data, sizeof data).Build();
    ParsedDataStream parsed;
    ASSERT_EQ(Parse(bytes, &parsed), ParseResult::Ok);
    const ParsedValue& v = parsed.items[0].value;
    EXPECT_EQ(v.form, ValueForm::Array);
    EXPECT_EQ(v.elementVt, VT_I2);
    EXPECT_EQ(v.cElements, 4u);
    EXPECT_EQ(v.cbElements, 2u);
    EXPECT_EQ(std::memcmp(v.payload, data, sizeof data), 0);
}

TEST_F(StreamParserTest, HeaderFieldsAndRecordsAreFoundThroughTheirOffsets) {
    FILETIME ft = UtcFileTime(2021, 3, 4, 5, 6, 7);
    // Padding and a string between two scalars leave the records at no fixed step from the headers
    // or from each other. A parser that computed positions instead of following the stored offsets
    // would read the wrong bytes.
    auto bytes = DataStreamBuilder()
                     .Transaction(42)
                     .Padding(6)
                     .Item(7, OwnedVariant::I4(-5), 0xC0, ft)
                     .StringItem(8, L"xy", std::nullopt)
                     .Item(9, OwnedVariant::R8(2.5))
                     .Build();
    ParsedDataStream parsed;
    ASSERT_EQ(Parse(bytes, &parsed), ParseResult::Ok);
    EXPECT_EQ(parsed.dwTransactionID, 42u);
    ASSERT_EQ(parsed.items.size(), 3u);
    EXPECT_EQ(parsed.items[0].hClient, 7u);
    EXPECT_EQ(parsed.items[0].wQuality, 0xC0);
    EXPECT_EQ(parsed.items[0].ftTimeStamp.dwLowDateTime, ft.dwLowDateTime);
    EXPECT_EQ(parsed.items[0].ftTimeStamp.dwHighDateTime, ft.dwHighDateTime);
    EXPECT_EQ(parsed.items[0].value.form, ValueForm::Image);
    EXPECT_EQ(parsed.items[0].value.vt, VT_I4);
    EXPECT_EQ(parsed.items[1].value.form, ValueForm::String);
    EXPECT_EQ(parsed.items[1].value.chars, 2u);
    EXPECT_EQ(parsed.items[2].value.vt, VT_R8);
    double d = 0;
    // The value lies 8 bytes into the image. Copying it out avoids reading a double through a byte
    // pointer that may not be aligned for one.
    std::memcpy(&d, parsed.items[2].value.image + 8, sizeof d);
    EXPECT_EQ(d, 2.5);
}

TEST_F(StreamParserTest, ZeroItemsIsAValidStream) {
    // The 20-byte group header alone makes a complete stream; a dwSize of 19 is refused further
    // down.
    auto bytes = DataStreamBuilder().Build();
    ParsedDataStream parsed;
    EXPECT_EQ(Parse(bytes, &parsed), ParseResult::Ok);
    EXPECT_TRUE(parsed.items.empty());
}

// Every prefix of a valid stream is refused, whether its dwSize still gives
// the full length or was cut down with it: the last byte of the stream
// belongs to a record (the last string's terminator here).
TEST_F(StreamParserTest, EveryTruncationIsRefused) {
    const SHORT data[3] = {1, 2, 3};
    auto full = DataStreamBuilder()
                    .Item(1, OwnedVariant::I4(5))
                    .ArrayItem(2, VT_I2, 2, 3, 0, data, sizeof data)
                    .StringItem(3, L"abc", std::nullopt)
                    .Build();
    // Shows that the uncut stream parses, so a refusal in the loop can be put down to the cut.
    ParsedDataStream check;
    ASSERT_EQ(Parse(full, &check), ParseResult::Ok);
    for (size_t n = 0; n < full.size(); ++n) {
        std::vector<BYTE> cut(full.begin(), full.begin() + n);
        ParsedDataStream parsed;
        EXPECT_NE(Parse(cut, &parsed), ParseResult::Ok) << "truncated to " << n << " bytes, dwSize kept";
        EXPECT_TRUE(parsed.items.empty());
        // dwSize occupies the first four bytes, so a shorter cut has no room for it. Once the
        // group header is whole, a dwSize equal to the new length satisfies the size check, and
        // the refusal has to come from the bounds of the item headers and records.
        if (n >= 4) {
            PutU32(cut, 0, static_cast<DWORD>(n));
            EXPECT_NE(Parse(cut, &parsed), ParseResult::Ok) << "truncated to " << n << " bytes, dwSize cut too";
            EXPECT_TRUE(parsed.items.empty());
        }
    }
}

TEST_F(StreamParserTest, FieldsThatReachPastTheEndAreRefused) {
    const LONG four[1] = {4};
    // Two layouts, so that the record under test is the last one and no
    // later record lends it bytes: an I4, then a string and an array in
    // either order.
    const DataStreamBuilder arrayLast = DataStreamBuilder()
                                            .Item(1, OwnedVariant::I4(5))
                                            .StringItem(2, L"ab", std::nullopt)
                                            .ArrayItem(3, VT_I4, 4, 1, 0, four, sizeof four);
    const DataStreamBuilder stringLast = DataStreamBuilder()
                                             .Item(1, OwnedVariant::I4(5))
                                             .ArrayItem(3, VT_I4, 4, 1, 0, four, sizeof four)
                                             .StringItem(2, L"ab", std::nullopt);
    const size_t sizeA = arrayLast.Size();
    // Index 2 is the last record in each builder. The string has 16 + 4 + 4 + 2 = 26 bytes, so L=5
    // would need 27 and L=6 would need 28. The array has one 4-byte element behind 40 bytes of
    // image and descriptor, so a count of 2 reaches 4 bytes too far.
    const size_t arrRec = arrayLast.ValueOffset(2), strRec = stringLast.ValueOffset(2);
    // An item header starts with the 4-byte client handle, and the value offset follows it.
    const size_t offsetField0 = DataStreamBuilder::ItemHeaderOffset(0) + 4;
    // Several values would pass if the parser calculated in 32 bits: 0x0CCCCCCD x 20 leaves 4,
    // 0xFFFFFFF8 + 16 leaves 8, 0xFFFFFFEE + 22 leaves 4, and 0x40000000 x 4 leaves 0. Each must
    // be refused for its true size.
    struct Row {
        const char* label;
        const DataStreamBuilder* builder;
        size_t offset;
        DWORD value;
        // A dwSize below the number of bytes handed over is no mismatch by itself. It becomes the
        // limit the records are held to, which is why sizeA - 1 is reported as an array out of
        // bounds.
        ParseResult expected;
    } rows[] = {
        {"dwSize 0", &arrayLast, 0, 0, ParseResult::SizeMismatch},
        {"dwSize 19", &arrayLast, 0, 19, ParseResult::SizeMismatch},
        {"dwSize one past the bytes", &arrayLast, 0, static_cast<DWORD>(sizeA + 1), ParseResult::SizeMismatch},
        {"dwSize 0xFFFFFFFF", &arrayLast, 0, 0xFFFFFFFFu, ParseResult::SizeMismatch},
        {"dwSize cuts the last record", &arrayLast, 0, static_cast<DWORD>(sizeA - 1), ParseResult::ArrayOutOfBounds},
        {"dwItemCount beyond the headers' room", &arrayLast, 4, 8, ParseResult::ItemsTruncated},
        {"dwItemCount huge", &arrayLast, 4, 0x7FFFFFFFu, ParseResult::ItemsTruncated},
        {"dwItemCount x 20 wraps to 4", &arrayLast, 4, 0x0CCCCCCDu, ParseResult::ItemsTruncated},
        {"dwItemCount 0xFFFFFFFF", &arrayLast, 4, 0xFFFFFFFFu, ParseResult::ItemsTruncated},
        {"value offset at the end", &arrayLast, offsetField0, static_cast<DWORD>(sizeA), ParseResult::ValueOutOfBounds},
        {"value offset 15 before the end", &arrayLast, offsetField0, static_cast<DWORD>(sizeA - 15),
         ParseResult::ValueOutOfBounds},
        {"value offset past the end", &arrayLast, offsetField0, 0x10000u, ParseResult::ValueOutOfBounds},
        {"value offset + 16 wraps", &arrayLast, offsetField0, 0xFFFFFFF8u, ParseResult::ValueOutOfBounds},
        {"dwSize leaves no room for L", &stringLast, 0, static_cast<DWORD>(strRec + 18),
         ParseResult::StringOutOfBounds},
        {"L one character too long", &stringLast, strRec + 16, 6, ParseResult::StringOutOfBounds},
        {"L without room for the terminator", &stringLast, strRec + 16, 5, ParseResult::StringOutOfBounds},
        {"L 0xFFFFFFFF", &stringLast, strRec + 16, 0xFFFFFFFFu, ParseResult::StringOutOfBounds},
        {"L + 22 wraps", &stringLast, strRec + 16, 0xFFFFFFEEu, ParseResult::StringOutOfBounds},
        {"cElements one too many", &arrayLast, arrRec + 32, 2, ParseResult::ArrayOutOfBounds},
        {"cElements huge", &arrayLast, arrRec + 32, 0x7FFFFFFFu, ParseResult::ArrayOutOfBounds},
        {"cElements x cbElements wraps to 0", &arrayLast, arrRec + 32, 0x40000000u, ParseResult::ArrayOutOfBounds},
        {"dwSize leaves no room for the descriptor", &arrayLast, 0, static_cast<DWORD>(arrRec + 36),
         ParseResult::ArrayOutOfBounds},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Built anew for each row and parsed once before the write, so damage from one row cannot
        // add to the next.
        auto bytes = row.builder->Build();
        ParsedDataStream check;
        ASSERT_EQ(Parse(bytes, &check), ParseResult::Ok);
        PutU32(bytes, row.offset, row.value);
        ParsedDataStream parsed;
        EXPECT_EQ(Parse(bytes, &parsed), row.expected);
        EXPECT_TRUE(parsed.items.empty());
    }
}

TEST_F(StreamParserTest, ValuesThatCannotBeRebuiltAreMarkedNotRefused) {
    const BYTE bytes8[8] = {};
    for (const UnrebuildableValue& row : UnrebuildableValues()) {
        SCOPED_TRACE(row.label);
        DataStreamBuilder b;
        AddUnrebuildable(b, 1, row, bytes8, OPC_QUALITY_GOOD);
        // A plain item behind the odd one shows that parsing goes on after a marked value.
        b.Item(2, OwnedVariant::I4(3));
        auto bytes = b.Build();
        ParsedDataStream parsed;
        // Ok is expected even where an array claims more than it has. Two 16-byte elements need 32
        // bytes, but behind the descriptor come the 8 bytes passed and one 16-byte record, 24 in
        // all. The element type must therefore be judged before the reach of the elements.
        ASSERT_EQ(Parse(bytes, &parsed), ParseResult::Ok);
        ASSERT_EQ(parsed.items.size(), 2u);
        EXPECT_EQ(parsed.items[0].value.form, ValueForm::Unrebuildable);
        EXPECT_EQ(parsed.items[1].value.form, ValueForm::Image);
    }
}

TEST_F(StreamParserTest, WriteCompleteStreamIsSixteenPlusEightPerItem) {
    auto full = WriteCompleteStreamBuilder().Transaction(9).Item(1, S_OK).Item(2, E_FAIL).Item(3).Build();
    // The header takes 16 bytes and the three items 3 x 8 = 24.
    ASSERT_EQ(full.size(), 40u);
    ParsedWriteCompleteStream parsed;
    ASSERT_EQ(ParseWriteCompleteStream(full.data(), full.size(), &parsed), ParseResult::Ok);
    EXPECT_EQ(parsed.dwTransactionID, 9u);
    ASSERT_EQ(parsed.items.size(), 3u);
    EXPECT_EQ(parsed.items[1].hClient, 2u);
    EXPECT_EQ(parsed.items[1].hrError, E_FAIL);

    for (size_t n = 0; n < full.size(); ++n) {
        ParsedWriteCompleteStream cut;
        // The item count comes first in this header and no byte length is stored, so the size
        // argument alone limits the read. At 39 bytes the three items still need 40.
        EXPECT_NE(ParseWriteCompleteStream(full.data(), n, &cut), ParseResult::Ok) << "truncated to " << n;
        EXPECT_TRUE(cut.items.empty());
    }
    struct Row {
        const char* label;
        // A count of 4 needs 16 + 32 = 48 bytes where 40 exist. 0x20000000 x 8 is exactly 2^32, so
        // a 32-bit product would be 0 and make the items seem to fit.
        DWORD count;
    } rows[] = {{"one item too many", 4}, {"count x 8 wraps to 0", 0x20000000u}, {"count 0xFFFFFFFF", 0xFFFFFFFFu}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        auto bytes = full;
        PutU32(bytes, 0, row.count);
        ParsedWriteCompleteStream p;
        EXPECT_EQ(ParseWriteCompleteStream(bytes.data(), bytes.size(), &p), ParseResult::ItemsTruncated);
        EXPECT_TRUE(p.items.empty());
    }
}

}  // namespace
}  // namespace talvorn::test
