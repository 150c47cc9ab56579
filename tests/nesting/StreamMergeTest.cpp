// Merging two waiting subscription updates of a group: the merged stream
// parses to the latest record of each item, in the order the items first
// changed, with every value form carried whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "notify/Notices.h"
#include "notify/StreamMerge.h"
#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

// Builds pairs of data streams, merges them with MergeDataStreams and checks the outcome and the
// resulting stream. The parameterized test turns both the merge and a hand-built expected stream
// into text with Describe, so it compares decoded records and not byte layout. The group header,
// which Describe leaves out apart from the transaction ID, has a test of its own, and so does a
// side that fails to parse. Each Owned frees its stream exactly once, inputs and merge results
// alike; copying is deleted because two holders of one pointer would free it twice.
struct Owned {
    PostedStream* p = nullptr;
    explicit Owned(PostedStream* s) : p(s) {}
    explicit Owned(const std::vector<BYTE>& bytes) : p(AllocPostedStream(bytes.data(), bytes.size())) {}
    ~Owned() {
        if (p) FreePostedStream(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// Two lowercase digits per byte in memory order, so kShorts {7, -8, 9, 10} reads 0700f8ff09000a00
// on little-endian Windows.
std::string Hex(const BYTE* p, size_t n) {
    std::string s;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// What the decoder would take from each record, one line per item.
std::string Describe(const BYTE* bytes, size_t size) {
    ParsedDataStream parsed;
    // A failed parse becomes a text that no parsed stream can produce, since those start with
    // "tid".
    if (ParseDataStreamOfEitherLayout(bytes, size, StreamLayout::Win32, &parsed) != ParseResult::Ok)
        return "<does not parse>";
    std::string out = "tid " + std::to_string(parsed.dwTransactionID) + ";";
    for (const ParsedDataItem& item : parsed.items) {
        // The low half of the time is enough here: one second is 10,000,000 FILETIME units, so
        // times a few seconds apart still differ in it.
        out += " " + std::to_string(item.hClient) + " q" + std::to_string(item.wQuality) + " t" +
               std::to_string(item.ftTimeStamp.dwLowDateTime) + " vt" + std::to_string(item.value.vt) + " ";
        const ParsedValue& v = item.value;
        switch (v.form) {
        case ValueForm::Image:
            // In a VARIANT the value starts at offset 8, after the type and three reserved words;
            // those words stay out of the comparison.
            out += "image " + Hex(v.image + 8, 8);
            break;
        case ValueForm::String:
            // chars counts UTF-16 units, two bytes each.
            out += "string " + Hex(v.payload, v.chars * 2u);
            break;
        case ValueForm::Array:
            out += "array " + std::to_string(v.elementVt) + "x" + std::to_string(v.cElements) + " " +
                   Hex(v.payload, static_cast<size_t>(v.cElements) * v.cbElements);
            break;
        case ValueForm::Unrebuildable:
            // No payload is printed, so for this form a match covers only the handle, quality,
            // time, type and the form itself.
            out += "unrebuildable";
            break;
        }
        out += ";";
    }
    return out;
}

std::string Describe(const std::vector<BYTE>& bytes) { return Describe(bytes.data(), bytes.size()); }

// Only the second varies, so a record's time tells which update it came from.
FILETIME At(int second) { return UtcFileTime(2021, 3, 4, 5, 6, second); }

struct MergeRow {
    const char* label;
    std::vector<BYTE> older;
    std::vector<BYTE> newer;
    std::vector<BYTE> expected;  // parses to the same records as the merge
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in MergeRow's namespace;
// without it a failing row would be printed as raw bytes.
void PrintTo(const MergeRow& row, std::ostream* os) { *os << row.label; }

const SHORT kShorts[] = {7, -8, 9, 10};

// In the second row item 1000 goes from 1 to 4 and keeps first place, though the newer stream
// lists it after 1002; 1001 is untouched and 1002 goes last. In the third, a 5-byte string holds
// two whole characters, so "abc" is expected back as "ab" with 4 bytes.
std::vector<MergeRow> MergeRows() {
    return {
        {"disjoint items keep the order they came in",
         DataStreamBuilder().Item(1000, OwnedVariant::I4(1), OPC_QUALITY_GOOD, At(1)).Build(),
         DataStreamBuilder().Item(1001, OwnedVariant::R8(2.5), OPC_QUALITY_GOOD, At(2)).Build(),
         DataStreamBuilder()
             .Item(1000, OwnedVariant::I4(1), OPC_QUALITY_GOOD, At(1))
             .Item(1001, OwnedVariant::R8(2.5), OPC_QUALITY_GOOD, At(2))
             .Build()},
        {"an item that changed again has its latest record where it first changed",
         DataStreamBuilder()
             .Item(1000, OwnedVariant::I4(1), OPC_QUALITY_GOOD, At(1))
             .Item(1001, OwnedVariant::I4(2), OPC_QUALITY_GOOD, At(1))
             .Build(),
         DataStreamBuilder()
             .Item(1002, OwnedVariant::I4(3), OPC_QUALITY_GOOD, At(2))
             .Item(1000, OwnedVariant::I4(4), OPC_QUALITY_BAD, At(3))
             .Build(),
         DataStreamBuilder()
             .Item(1000, OwnedVariant::I4(4), OPC_QUALITY_BAD, At(3))
             .Item(1001, OwnedVariant::I4(2), OPC_QUALITY_GOOD, At(1))
             .Item(1002, OwnedVariant::I4(3), OPC_QUALITY_GOOD, At(2))
             .Build()},
        {"strings and arrays are carried whole, an odd length as the decoder reads it",
         DataStreamBuilder()
             .Padding(6)
             .ArrayItem(1000, VT_I2, 2, 4, 1, kShorts, sizeof kShorts)
             .StringItem(1001, L"old", 6)
             .Build(),
         DataStreamBuilder().StringItem(1001, L"abc", 5).Item(1002, OwnedVariant::Str(L"")).Build(),
         DataStreamBuilder()
             .ArrayItem(1000, VT_I2, 2, 4, 0, kShorts, sizeof kShorts)
             .StringItem(1001, L"ab", 4)
             .Item(1002, OwnedVariant::Str(L""))
             .Build()},
        {"a value that cannot be rebuilt stays one",
         DataStreamBuilder()
             .Item(1000, OwnedVariant::StrArray({L"a", L"b"}))
             .ArrayItem(1001, VT_I2, 2, 4, 0, kShorts, sizeof kShorts, OPC_QUALITY_GOOD, DefaultTimeStamp(), 2)
             .Build(),
         DataStreamBuilder().Item(1002, OwnedVariant::I4(5)).Build(),
         DataStreamBuilder()
             .Item(1000, OwnedVariant::StrArray({L"a", L"b"}))
             .ArrayItem(1001, VT_I2, 2, 4, 0, kShorts, sizeof kShorts, OPC_QUALITY_GOOD, DefaultTimeStamp(), 2)
             .Item(1002, OwnedVariant::I4(5))
             .Build()},
        {"an item twice in one stream counts once",
         DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).Item(1000, OwnedVariant::I4(2)).Build(),
         DataStreamBuilder().Item(1001, OwnedVariant::I4(3)).Build(),
         DataStreamBuilder().Item(1000, OwnedVariant::I4(2)).Item(1001, OwnedVariant::I4(3)).Build()},
    };
}

class StreamMerge : public ::testing::TestWithParam<MergeRow> {};

TEST_P(StreamMerge, ParsesToTheLatestRecordOfEachItem) {
    const MergeRow& row = GetParam();
    Owned older(row.older), newer(row.newer);
    // Both streams are dereferenced below, so a failed allocation has to end the test here.
    ASSERT_TRUE(older.p && newer.p);
    PostedStream* merged = nullptr;
    StreamLayoutMemory layouts;
    ASSERT_EQ(MergeDataStreams(*older.p, *newer.p, &layouts, &merged), MergeOutcome::Merged);
    // Takes ownership before the next checks, so the merged stream is freed even if one of them
    // ends the test.
    Owned result(merged);
    ASSERT_NE(result.p, nullptr);
    EXPECT_EQ(Describe(result.p->bytes, result.p->cb), Describe(row.expected));
    // The stream's first four bytes hold its own total size, which must agree with the size kept
    // beside the bytes.
    DWORD dwSize = 0;
    std::memcpy(&dwSize, result.p->bytes, sizeof dwSize);
    EXPECT_EQ(dwSize, result.p->cb);
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamMerge, ::testing::ValuesIn(MergeRows()),
                         [](const ::testing::TestParamInfo<MergeRow>& info) {
                             std::string name;
                             // GoogleTest accepts no spaces or punctuation in a test name, so each
                             // becomes an underscore; labels must still differ afterwards, as
                             // names must be unique. The cast matters because isalnum is undefined
                             // for negative char values.
                             for (const char* c = info.param.label; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// A separate suite name is needed, since GoogleTest does not let TEST share a suite with TEST_P.
TEST(StreamMergeHeader, TakesTheNewerGroupHeaderAsASubscriptionUpdate) {
    Owned older(DataStreamBuilder().ClientGroup(5).Status(E_FAIL).Item(1000, OwnedVariant::I4(1)).Build());
    Owned newer(DataStreamBuilder().ClientGroup(6).Status(S_FALSE).Item(1000, OwnedVariant::I4(2)).Build());
    PostedStream* merged = nullptr;
    StreamLayoutMemory layouts;
    ASSERT_EQ(MergeDataStreams(*older.p, *newer.p, &layouts, &merged), MergeOutcome::Merged);
    Owned result(merged);
    std::vector<BYTE> bytes(result.p->bytes, result.p->bytes + result.p->cb);
    // Offsets 8, 12 and 16 hold the client group, transaction ID and status. Group 6 and S_FALSE
    // come from the newer stream, replacing 5 and E_FAIL; the zero transaction ID marks a
    // subscription update.
    EXPECT_EQ(GetU32(bytes, 8), 6u);
    EXPECT_EQ(GetU32(bytes, 12), 0u);
    EXPECT_EQ(GetU32(bytes, 16), static_cast<DWORD>(S_FALSE));
}

// A side that does not parse would change nothing when decoded: the other
// one stands alone.
TEST(StreamMergeHeader, AStreamThatDoesNotParseLeavesTheOther) {
    std::vector<BYTE> good = DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).Build();
    std::vector<BYTE> bad = DataStreamBuilder().Item(1000, OwnedVariant::I4(2)).Build();
    // Must come before the Owned below is built from these bytes. Only the one offset changes; the
    // stream keeps its length.
    PutU32(bad, DataStreamBuilder::ItemHeaderOffset(0) + 4, 0x7FFFFFF0u);  // value offset past the end
    Owned g(good), b(bad);
    PostedStream* merged = nullptr;
    StreamLayoutMemory layouts;
    // The outcome names a position, not a stream: with the good one first it is KeepOlder, and
    // with the arguments swapped KeepNewer. Neither creates a stream, so merged stays null and
    // there is nothing more to free.
    EXPECT_EQ(MergeDataStreams(*g.p, *b.p, &layouts, &merged), MergeOutcome::KeepOlder);
    EXPECT_EQ(merged, nullptr);
    EXPECT_EQ(MergeDataStreams(*b.p, *g.p, &layouts, &merged), MergeOutcome::KeepNewer);
    EXPECT_EQ(merged, nullptr);
}

}  // namespace
}  // namespace talvorn::test
