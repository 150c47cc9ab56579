// The stream builders lay out the two DA 1.0 streams field by field as a
// server writes them; the offsets checked here are the published layout.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace {

using talvorn::test::DataStreamBuilder;
using talvorn::test::GetU16;
using talvorn::test::GetU32;
using talvorn::test::OwnedVariant;
using talvorn::test::WriteCompleteStreamBuilder;

// Each test builds a small stream and reads it back at fixed byte offsets with GetU16 and GetU32.
// The data stream is a header, then the item headers, then the value records that those headers
// point to by offset; the write-complete stream is a header and fixed-size item records. Changing
// a builder's layout therefore breaks the literal offsets here.
class StreamBuilderTest : public talvorn::test::LeakCheckedTest {};

TEST_F(StreamBuilderTest, DataStreamHeadersAndPlainValue) {
    FILETIME ts = talvorn::test::UtcFileTime(2021, 6, 7, 8, 9, 10);
    DataStreamBuilder b;
    b.Transaction(42).ClientGroup(3).Status(S_FALSE).Item(1000, OwnedVariant::R8(1.5), 0xC0, ts);
    std::vector<BYTE> s = b.Build();
    // Stream header 20, one item header 20, one bare VARIANT 16: 56 bytes.
    ASSERT_EQ(20u + 20u + 16u, s.size());
    EXPECT_EQ(s.size(), GetU32(s, 0));  // dwSize
    EXPECT_EQ(1u, GetU32(s, 4));         // dwItemCount
    EXPECT_EQ(3u, GetU32(s, 8));         // hClientGroup
    EXPECT_EQ(42u, GetU32(s, 12));       // dwTransactionID
    EXPECT_EQ(static_cast<DWORD>(S_FALSE), GetU32(s, 16));
    EXPECT_EQ(1000u, GetU32(s, 20));     // hClient
    // The offset counts from the start of the stream: 20 + 20 = 40.
    EXPECT_EQ(40u, GetU32(s, 24));       // dwValueOffset
    EXPECT_EQ(0xC0, GetU16(s, 28));      // wQuality
    EXPECT_EQ(ts.dwLowDateTime, GetU32(s, 32));
    EXPECT_EQ(ts.dwHighDateTime, GetU32(s, 36));
    EXPECT_EQ(VT_R8, GetU16(s, 40));
    double d = 0;
    // The VARIANT starts at 40 and its data lies 8 bytes in, hence 48.
    memcpy(&d, &s[48], 8);
    EXPECT_EQ(1.5, d);
}

TEST_F(StreamBuilderTest, StringAndArrayRecordsAtTheirFixedDistances) {
    DataStreamBuilder b;
    b.Padding(4).Item(1, OwnedVariant::Str(L"abcde")).Item(2, OwnedVariant::I2Array({7, 8, 9, 10}, 1));
    std::vector<BYTE> s = b.Build();
    // Item header i starts at 20 + 20 * i with its value offset 4 bytes in: 24 for the first, 44
    // for the second.
    size_t v0 = GetU32(s, 24);
    size_t v1 = GetU32(s, 44);
    EXPECT_EQ(b.ValueOffset(0), v0);
    EXPECT_EQ(20u + 40u + 4u, v0) << "after the headers and the padding";
    EXPECT_EQ(VT_BSTR, GetU16(s, v0));
    EXPECT_EQ(DataStreamBuilder::kDefaultPointerImage, GetU32(s, v0 + 8)) << "bstrVal is poisoned";
    // The length prefix counts bytes without the terminator: 5 characters * 2 = 10.
    EXPECT_EQ(10u, GetU32(s, v0 + 16));  // L
    EXPECT_EQ(0, memcmp(&s[v0 + 20], L"abcde", 10));
    EXPECT_EQ(0, GetU16(s, v0 + 30)) << "null terminator";
    // VARIANT 16, length 4, text 10, terminator 2 make 32; the 4 padding bytes follow, so v1 is 64
    // + 36 = 100.
    EXPECT_EQ(v0 + 32 + 4, v1);

    EXPECT_EQ(VT_ARRAY | VT_I2, GetU16(s, v1));
    EXPECT_EQ(1, GetU16(s, v1 + 16));   // cDims
    EXPECT_EQ(2u, GetU32(s, v1 + 20));  // cbElements
    EXPECT_EQ(4u, GetU32(s, v1 + 32));  // cElements
    EXPECT_EQ(1u, GetU32(s, v1 + 36));  // lLbound
    EXPECT_EQ(7, GetU16(s, v1 + 40));
    EXPECT_EQ(10, GetU16(s, v1 + 46));
    // VARIANT 16, array descriptor 16, one bound 8 and four 2-byte elements 8 make 48; no padding
    // follows the last record.
    EXPECT_EQ(s.size(), v1 + 48);
    EXPECT_EQ(s.size(), GetU32(s, 0));
}

TEST_F(StreamBuilderTest, WriteCompleteStream) {
    std::vector<BYTE> s =
        WriteCompleteStreamBuilder().Transaction(5).Item(1000).Item(1001, E_FAIL).Item(1002).Build();
    ASSERT_EQ(16u + 3u * 8u, s.size());
    EXPECT_EQ(3u, GetU32(s, 0));
    EXPECT_EQ(5u, GetU32(s, 8));
    // The second record starts at 16 + 8 = 24: client handle first, its error 4 bytes later.
    EXPECT_EQ(1001u, GetU32(s, 24));
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), GetU32(s, 28));
}

}  // namespace
