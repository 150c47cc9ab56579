// The streams as bytes: every field of the published layouts checked at its
// offset, read straight from the buffer the sink received.
#include <gtest/gtest.h>

#include <cstring>

#include "SimClient.h"
#include "StreamDecoder.h"

using namespace simtest;

namespace {

// An offset outside the buffer records a failure and yields 0, so the calling test goes on without
// reading past the end. The copy by memcpy also works at offsets that are not aligned.
DWORD U32(const std::vector<BYTE>& b, size_t at) {
    DWORD v = 0;
    EXPECT_LE(at + 4, b.size());
    if (at + 4 <= b.size()) memcpy(&v, b.data() + at, 4);
    return v;
}
WORD U16(const std::vector<BYTE>& b, size_t at) {
    WORD v = 0;
    EXPECT_LE(at + 2, b.size());
    if (at + 2 <= b.size()) memcpy(&v, b.data() + at, 2);
    return v;
}

// A range that leaves the buffer counts as not zero, so a truncated stream fails the check. For n
// = 0 the answer is true as long as the offset is inside or at the end.
bool Zero(const std::vector<BYTE>& b, size_t at, size_t n) {
    if (at + n > b.size()) return false;
    for (size_t k = 0; k < n; ++k)
        if (b[at + k]) return false;
    return true;
}

// Each test starts with a fresh connection, one group of seven items and known values in six of
// them. Tests then get a stream through ReadStream and compare its bytes, with CheckValueRecords
// covering the items of SetUp. The order of the items ties it together: handles[i] has client
// handle 1000 + i and is case i in CheckValueRecords.
class StreamLayoutTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, client.Connect());
        // The group is inactive and has a rate of one minute, so that subscription updates do not
        // mix with the streams the tests ask for.
        ASSERT_EQ(S_OK, client.AddGroup(L"Layout", FALSE, 60000, 0xABCD, &group));
        handles = client.AddItems(group, {L"Registers.Int2", L"Registers.Real8", L"Registers.String", L"Registers.ArrayInt2",
                                          L"Registers.Bool", L"Quality.Bad", L"Registers.ArrayUInt1"});
        ASSERT_EQ(7u, handles.size());
        // Known values.
        Var i2;
        // The two bytes differ, so a swapped byte order would show: 0x1234 must appear as 34 12.
        i2.v.vt = VT_I2;
        i2.v.iVal = 0x1234;
        Var r8 = Var::R8(1.5);
        Var s = Var::Str(L"Hi there");
        Var arr;
        arr.v.vt = VT_ARRAY | VT_I2;
        arr.v.parray = SafeArrayCreateVector(VT_I2, 0, 4);
        // The elements 1 to 4 become the bytes 01 00 02 00 03 00 04 00 that CheckValueRecords
        // compares.
        for (SHORT k = 0; k < 4; ++k) static_cast<SHORT*>(arr.v.parray->pvData)[k] = static_cast<SHORT>(k + 1);
        Var b;
        b.v.vt = VT_BOOL;
        b.v.boolVal = VARIANT_TRUE;
        Var bytes;
        bytes.v.vt = VT_ARRAY | VT_UI1;
        bytes.v.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
        memcpy(bytes.v.parray->pvData, "\x01\x02\x03", 3);
        // handles[5] is left out because Quality.Bad is there for its quality, not for a written
        // value.
        OPCHANDLE h[] = {handles[0], handles[1], handles[2], handles[3], handles[4], handles[6]};
        // These are shallow copies. The Var objects above still own the string and the arrays, so
        // they must live until Write returns, and the copies must not be cleared.
        VARIANT values[] = {i2.v, r8.v, s.v, arr.v, b.v, bytes.v};
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, group.sync->Write(6, h, values, &errors));
        CoTaskMemFree(errors);
    }
    // Asks for an asynchronous device read of everything in handles and returns the bytes of the
    // stream that answers it. If none comes within three seconds the result is empty, so callers
    // check the size before they use it.
    std::vector<BYTE> ReadStream(CLIPFORMAT format, DWORD* tidOut) {
        DWORD conn = 0;
        // EXPECT is used because the ASSERT macros need a function that returns void.
        EXPECT_EQ(S_OK, client.Advise(group, format, sink.get(), &conn));
        DWORD tid = 0;
        HRESULT* errors = nullptr;
        EXPECT_EQ(S_OK, group.async->Read(conn, OPC_DS_DEVICE, static_cast<DWORD>(handles.size()), handles.data(), &tid,
                                          &errors));
        CoTaskMemFree(errors);
        *tidOut = tid;
        std::vector<BYTE> out;
        // All received streams are searched for the transaction ID, so it does not matter what
        // else the sink has recorded or in which position the answer stands.
        PumpUntil([&] {
            // The size test comes first because U32 would record a failure for a stream too short
            // to hold the transaction ID.
            for (const Received& r : sink->received)
                if (r.format == format && r.bytes.size() >= 16 && U32(r.bytes, 12) == tid) { out = r.bytes; return true; }
            return false;
        }, 3000);
        // Giving up the connection frees the format, since a group takes one advise per format.
        group.data->DUnadvise(conn);
        return out;
    }
    // Expects handles to be the seven items of SetUp. The header size is 20 bytes per item with
    // timestamps and 12 without; the value records have the same form in both formats.
    void CheckValueRecords(const std::vector<BYTE>& s, size_t headerSize) {
        const size_t headersEnd = 20 + headerSize * handles.size();
        // The first record may not start before the end of the item headers, which is 160 with
        // timestamps and 104 without.
        size_t previousEnd = headersEnd;
        for (size_t i = 0; i < handles.size(); ++i) {
            const size_t h = 20 + headerSize * i;
            SCOPED_TRACE("item " + std::to_string(i));
            EXPECT_EQ(1000u + i, U32(s, h)) << "hClient";
            const size_t v = U32(s, h + 4);
            // Item 5 is Quality.Bad, the one item whose quality is not good.
            EXPECT_EQ(i == 5 ? OPC_QUALITY_BAD | OPC_QUALITY_NOT_CONNECTED : OPC_QUALITY_GOOD, U16(s, h + 8));
            EXPECT_EQ(0, U16(s, h + 10)) << "wReserved";
            // A gap is allowed because records are padded. In x64 the string record ends 46 bytes
            // after its start, so the next one can start at 48 at the earliest.
            EXPECT_GE(v, previousEnd) << "records follow each other without overlap";
            EXPECT_EQ(0u, v % 8) << "records start on 8-byte boundaries";
            const WORD vt = U16(s, v);
            // This is the end for a plain value. The string and array cases below move it past the
            // data that follows the image.
            size_t end = v + kVariantImage;
            const size_t after = v + kVariantImage;   // what follows the image: a string or array descriptor
            // The receiver reads vt and the value only; the rest of the
            // image is zero, never the server's memory (reserved words, the
            // pointer of a string or array, the bytes after a short value).
            EXPECT_TRUE(Zero(s, v + 2, 6)) << "reserved words of the VARIANT image";
            // For a string or array the field at offset 8 would hold a pointer, so none of it may
            // be set. An I2 in x64 has 2 value bytes and leaves 24 - 8 - 2 = 14 that must be zero.
            const size_t valueBytes = (vt == VT_BSTR || (vt & VT_ARRAY)) ? 0 : (vt == VT_I2 || vt == VT_BOOL) ? 2 : 8;
            EXPECT_TRUE(Zero(s, v + 8 + valueBytes, kVariantImage - 8 - valueBytes)) << "image bytes after the value";
            switch (i) {
            case 0:
                EXPECT_EQ(VT_I2, vt);
                EXPECT_EQ(0x1234, U16(s, v + 8));
                break;
            case 1: {
                EXPECT_EQ(VT_R8, vt);
                double d = 0;
                memcpy(&d, s.data() + v + 8, 8);
                EXPECT_EQ(1.5, d);
                break;
            }
            case 2:
                EXPECT_EQ(VT_BSTR, vt);
                // Eight characters of two bytes make 16. The terminator therefore sits at 4 + 16 =
                // 20 after the image and the record ends at 22.
                EXPECT_EQ(16u, U32(s, after)) << "byte length without terminator";
                EXPECT_EQ(0, memcmp(s.data() + after + 4, L"Hi there", 16));
                EXPECT_EQ(0, U16(s, after + 20)) << "terminator";
                end = after + 22;
                break;
            case 3:
                EXPECT_EQ(VT_ARRAY | VT_I2, vt);
                EXPECT_EQ(1, U16(s, after + kArrayDims)) << "cDims";
                EXPECT_EQ(2u, U32(s, after + kArrayElementSize)) << "cbElements";
                EXPECT_EQ(0u, U32(s, after + kArrayLocks)) << "cLocks";
                EXPECT_EQ(4u, U32(s, after + kArrayCount)) << "cElements";
                EXPECT_EQ(0u, U32(s, after + kArrayLowerBound)) << "lLbound";
                EXPECT_EQ(0, memcmp(s.data() + after + kArrayDescriptor, "\x01\x00\x02\x00\x03\x00\x04\x00", 8));
                // Four elements of two bytes follow the descriptor.
                end = after + kArrayDescriptor + 8;
                break;
            case 4:
                EXPECT_EQ(VT_BOOL, vt);
                // VARIANT_TRUE is -1, which is 0xFFFF as a 16-bit word; a plain 1 would be wrong.
                EXPECT_EQ(0xFFFF, U16(s, v + 8));
                break;
            // Just the type is compared here. The quality of this item was checked above.
            case 5:
                EXPECT_EQ(VT_R8, vt);
                break;
            case 6:
                EXPECT_EQ(VT_ARRAY | VT_UI1, vt);
                EXPECT_EQ(1u, U32(s, after + kArrayElementSize));
                EXPECT_EQ(3u, U32(s, after + kArrayCount));
                EXPECT_EQ(0, memcmp(s.data() + after + kArrayDescriptor, "\x01\x02\x03", 3));
                // Three single bytes leave an end that is not a multiple of 8. This is the last
                // record, so the check after the loop has to allow for padding.
                end = after + kArrayDescriptor + 3;
                break;
            }
            EXPECT_LE(end, s.size());
            previousEnd = end;
        }
        // Up to 8 bytes may follow the last record as padding; more would mean data that no item
        // header accounts for.
        EXPECT_LE(s.size(), previousEnd + 8) << "dwSize ends with the last record";
    }

    Client client;
    Group group;
    std::vector<OPCHANDLE> handles;
    Ptr<RecordingSink> sink = RecordingSink::Create();
};

// Joins the halves into one count of 100 ns units, so that times can be compared and shifted by
// plain arithmetic.
uint64_t U64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

}  // namespace

TEST_F(StreamLayoutTest, DataTimeStreamFollowsTheLayout) {
    DWORD tid = 0;
    FILETIME before;
    // Taken after SetUp has written the registers, so the timestamps are expected slightly before
    // this moment.
    GetSystemTimeAsFileTime(&before);
    const std::vector<BYTE> s = ReadStream(FormatDataTime(), &tid);
    // Stops here if ReadStream timed out and returned nothing.
    ASSERT_GE(s.size(), 20u);
    EXPECT_EQ(s.size(), U32(s, 0)) << "dwSize";
    EXPECT_EQ(7u, U32(s, 4)) << "dwItemCount";
    EXPECT_EQ(0xABCDu, U32(s, 8)) << "hClientGroup";
    EXPECT_EQ(tid, U32(s, 12)) << "dwTransactionID";
    EXPECT_EQ(static_cast<DWORD>(S_FALSE), U32(s, 16)) << "hrStatus: one item is not good";
    CheckValueRecords(s, 20);
    // The written registers carry the time of their write.
    FILETIME ts;
    // The first item header starts at 20 and its FILETIME lies 12 bytes into it, after the handle,
    // offset, quality and reserved word.
    memcpy(&ts, s.data() + 20 + 12, 8);
    // The margins are 2 seconds back (20000000 units of 100 ns) and 10 seconds ahead, which leaves
    // room for a coarse clock and a slow run.
    EXPECT_GE(U64(ts) + 20000000, U64(before));
    EXPECT_LE(U64(ts), U64(before) + 100000000);
}

TEST_F(StreamLayoutTest, DataStreamHasNoTimestamps) {
    DWORD tid = 0;
    const std::vector<BYTE> s = ReadStream(FormatData(), &tid);
    ASSERT_GE(s.size(), 20u);
    EXPECT_EQ(s.size(), U32(s, 0));
    EXPECT_EQ(7u, U32(s, 4));
    EXPECT_EQ(tid, U32(s, 12));
    // With 12 bytes per header, a timestamp left in this format would shift the following headers
    // and fail the checks.
    CheckValueRecords(s, 12);
}

TEST_F(StreamLayoutTest, WriteCompleteStreamIs16Plus8BytesPerItem) {
    DWORD conn = 0;
    ASSERT_EQ(S_OK, client.Advise(group, FormatWriteComplete(), sink.get(), &conn));
    // The same item appears twice on purpose: the answer must have one record per entry of the
    // request, in its order, not one per item.
    OPCHANDLE h[] = {handles[0], handles[2], handles[0]};
    // 1 << 20 is 1048576, far above 32767, the largest value a 16-bit integer holds, so the third
    // entry must fail while the first succeeds.
    Var ok = Var::I4(1), text = Var::Str(L"x"), big = Var::I4(1 << 20);
    VARIANT values[] = {ok.v, text.v, big.v};
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    // The call itself returns S_OK although one value is out of range. That error is expected in
    // the stream, which is why it is looked for there.
    ASSERT_EQ(S_OK, group.async->Write(conn, 3, h, values, &tid, &errors));
    CoTaskMemFree(errors);
    std::vector<BYTE> s;
    ASSERT_TRUE(PumpUntil([&] {
        for (const Received& r : sink->received)
            if (r.format == FormatWriteComplete() && U32(r.bytes, 8) == tid) { s = r.bytes; return true; }
        return false;
    }, 3000));
    // The 16-byte header and three records of 8 bytes give 40.
    ASSERT_EQ(16u + 3 * 8, s.size());
    EXPECT_EQ(3u, U32(s, 0)) << "dwItemCount";
    EXPECT_EQ(0xABCDu, U32(s, 4)) << "hClientGroup";
    EXPECT_EQ(tid, U32(s, 8)) << "dwTransactionID";
    // One failed entry is enough to turn the overall status into S_FALSE.
    EXPECT_EQ(static_cast<DWORD>(S_FALSE), U32(s, 12)) << "hrStatus";
    EXPECT_EQ(1000u, U32(s, 16));
    EXPECT_EQ(static_cast<DWORD>(S_OK), U32(s, 20));
    EXPECT_EQ(1002u, U32(s, 24));
    EXPECT_EQ(static_cast<DWORD>(S_OK), U32(s, 28));
    EXPECT_EQ(1000u, U32(s, 32));
    EXPECT_EQ(static_cast<DWORD>(OPC_E_RANGE), U32(s, 36));
    group.data->DUnadvise(conn);
}

TEST_F(StreamLayoutTest, EmptyStringsAndVariantArraysHaveTheirRecords) {
    Var empty = Var::Str(L"");
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.sync->Write(1, &handles[2], &empty.v, &errors));
    CoTaskMemFree(errors);
    // One valid and one impossible request go in together, which shows that a refused item gets
    // handle 0 and does not stop the other.
    auto asVariants = client.AddItems(group, {L"Registers.ArrayInt2", L"Registers.String"}, nullptr, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(0u, asVariants[1]) << "a string cannot be an array";
    // ReadStream reads whatever handles contains, so replacing the list selects the items.
    // CheckValueRecords no longer fits after this.
    handles = {handles[2], asVariants[0]};
    DWORD tid = 0;
    const std::vector<BYTE> s = ReadStream(FormatDataTime(), &tid);
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(s, true, &d, &why)) << why;
    ASSERT_EQ(2u, d.items.size());
    const DWORD v0 = d.items[0].valueOffset;
    EXPECT_EQ(VT_BSTR, U16(s, v0));
    EXPECT_EQ(0u, U32(s, v0 + kVariantImage)) << "L = 0";
    EXPECT_EQ(0, U16(s, v0 + kVariantImage + 4)) << "still a terminator";
    ASSERT_EQ(VT_BSTR, d.items[0].value.v.vt);
    EXPECT_EQ(0u, SysStringLen(d.items[0].value.v.bstrVal));
    const DWORD v1 = d.items[1].valueOffset;
    EXPECT_EQ(VT_ARRAY | VT_VARIANT, U16(s, v1));
    const size_t d1 = v1 + kVariantImage;
    EXPECT_EQ(kVariantImage, U32(s, d1 + kArrayElementSize)) << "cbElements of a VARIANT";
    EXPECT_EQ(4u, U32(s, d1 + kArrayCount));
    // Elements are whole VARIANT images placed one after another, so in x64 element k starts 24 *
    // k bytes after the descriptor and its value 8 bytes later.
    for (size_t k = 0; k < 4; ++k) {
        const size_t element = d1 + kArrayDescriptor + kVariantImage * k;
        EXPECT_EQ(VT_I2, U16(s, element)) << k;
        EXPECT_EQ(static_cast<SHORT>(k + 1), static_cast<SHORT>(U16(s, element + 8))) << k;
    }
}

// Values the server makes itself (signals, conversions to a requested type,
// VARIANT arrays): in every VARIANT image of the stream, the record's own
// and each element of a VARIANT array, only vt and the value's own bytes
// may be non-zero.
TEST_F(StreamLayoutTest, VariantImagesCarryNothingButTypeAndValue) {
    struct Request {
        const wchar_t* id;
        VARTYPE requested;
    };
    const Request requests[] = {
        {L"Signals.Text", VT_EMPTY},        {L"Signals.Counter3", VT_BSTR},   {L"Signals.Counter1", VT_EMPTY},
        {L"Signals.Square1", VT_EMPTY},     {L"Signals.Clock", VT_EMPTY},     {L"Registers.Money", VT_EMPTY},
        {L"Registers.Real8", VT_BSTR},      {L"Signals.Wave", VT_EMPTY},      {L"Signals.Wave", VT_ARRAY | VT_VARIANT},
        {L"Registers.ArrayUInt1", VT_ARRAY | VT_VARIANT},                      {L"Registers.String", VT_EMPTY},
    };
    std::vector<OPCHANDLE> mine;
    for (const Request& r : requests) {
        // AddItems takes one requested type for the whole call, so each item is added alone. All
        // of them get client handle 1000 as a result, and results are matched by position instead.
        const std::vector<OPCHANDLE> h = client.AddItems(group, {r.id}, nullptr, r.requested);
        ASSERT_EQ(1u, h.size());
        ASSERT_NE(0u, h[0]) << "item added";
        mine.push_back(h[0]);
    }
    // From here requests[i], handles[i] and d.items[i] speak of the same item.
    handles = mine;
    DWORD tid = 0;
    const std::vector<BYTE> s = ReadStream(FormatDataTime(), &tid);
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(s, true, &d, &why)) << why;
    ASSERT_EQ(mine.size(), d.items.size());

    // Bytes of the value itself within an 8-byte value field.
    auto valueBytes = [](WORD vt) -> size_t {
        switch (vt) {
        case VT_I1: case VT_UI1: return 1;
        case VT_I2: case VT_UI2: case VT_BOOL: return 2;
        case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
        case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
        default: return 0;  // empty, strings and arrays: nothing of the image is the value
        }
    };
    // The type fills bytes 0 and 1, the reserved words 2 to 7, and the value starts at 8. A VT_I4
    // in x64 must therefore be zero from byte 12 to 23.
    auto checkImage = [&](size_t at, const std::string& what) {
        const WORD vt = U16(s, at);
        EXPECT_TRUE(Zero(s, at + 2, 6)) << what << ": reserved words (vt " << vt << ")";
        const size_t n = valueBytes(vt);
        EXPECT_TRUE(Zero(s, at + 8 + n, kVariantImage - 8 - n)) << what << ": bytes after the value (vt " << vt << ")";
    };
    for (size_t i = 0; i < d.items.size(); ++i) {
        const std::string what = "item " + std::to_string(i) + " (" +
                                 std::string(requests[i].id, requests[i].id + wcslen(requests[i].id)) + ")";
        const DWORD v = d.items[i].valueOffset;
        checkImage(v, what);
        if (U16(s, v) == (VT_ARRAY | VT_VARIANT)) {
            // Here d is the offset of the array descriptor and hides the decoded stream of the
            // outer scope.
            const size_t d = v + kVariantImage;
            const DWORD n = U32(s, d + kArrayCount);
            // Without elements the loop below would pass without checking anything.
            EXPECT_GT(n, 0u) << what;
            for (DWORD k = 0; k < n; ++k)
                checkImage(d + kArrayDescriptor + kVariantImage * k, what + " element " + std::to_string(k));
        }
    }
}
