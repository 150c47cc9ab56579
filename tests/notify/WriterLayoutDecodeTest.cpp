// Streams of 32-bit and 64-bit OPC servers decoded into the item cache: the
// group reads each stream in its writer's layout, whatever the layer's own
// bitness, and follows a server replaced by one of the other bitness without
// anything being restarted.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "WriterRecords.h"

namespace talvorn::test {
namespace {

// The cached value, spelt out: type, then a string's characters (other than
// printable ASCII as '.'), an
// array's lower bound and element bytes, or a scalar's 8 value bytes.
std::string Spell(const VARIANT& v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "vt %04x", v.vt);
    std::string out = buf;
    auto hex = [&out](const BYTE* p, size_t n) {
        char b[3];
        out += " ";
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02x", p[i]);
            out += b;
        }
    };
    if (v.vt == VT_BSTR) {
        out += " \"";
        for (UINT i = 0; v.bstrVal && i < SysStringLen(v.bstrVal); ++i)
            out += v.bstrVal[i] >= 32 && v.bstrVal[i] < 127 ? static_cast<char>(v.bstrVal[i]) : '.';
        out += "\" len " + std::to_string(v.bstrVal ? SysStringLen(v.bstrVal) : 0);
    } else if (v.vt & VT_ARRAY) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        out += " [" + std::to_string(lo) + ".." + std::to_string(hi) + "]";
        void* data = nullptr;
        if (hi >= lo && SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
            hex(static_cast<const BYTE*>(data), static_cast<size_t>(hi - lo + 1) * SafeArrayGetElemsize(v.parray));
            SafeArrayUnaccessData(v.parray);
        }
    } else {
        hex(reinterpret_cast<const BYTE*>(&v) + 8, 8);
    }
    return out;
}

class WriterLayoutDecodeTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup();
        AddItems(4);
    }
    std::string Cached(DWORD h) const { return Spell(ItemByServerHandle(h)->Value()); }
    WORD Quality(DWORD h) const { return ItemByServerHandle(h)->Quality(); }
};

const SHORT kShorts[3] = {7, -8, 9};
const double kDoubles[2] = {1.5, -2.25};
const LONG kLong = -123456;
const double kDouble = 2.5;

struct KindRow {
    const char* kind;
    std::vector<BYTE> (*record)(const Writer&);
    const char* expected;
};

const KindRow kKinds[] = {
    {"VT_I4", [](const Writer& w) { return ScalarRecord(w, VT_I4, &kLong, 4); }, "vt 0003 c01dfeff00000000"},
    {"VT_R8", [](const Writer& w) { return ScalarRecord(w, VT_R8, &kDouble, 8); }, "vt 0005 0000000000000440"},
    {"empty string", [](const Writer& w) { return StringRecord(w, L""); }, "vt 0008 \"\" len 0"},
    {"string", [](const Writer& w) { return StringRecord(w, L"hello"); }, "vt 0008 \"hello\" len 5"},
    {"VT_I2 array, lower bound 1",
     [](const Writer& w) { return ArrayRecord(w, VT_I2, 2, 3, 1, kShorts); }, "vt 2002 [0..2] 0700f8ff0900"},
    {"VT_R8 array", [](const Writer& w) { return ArrayRecord(w, VT_R8, 8, 2, 0, kDoubles); },
     "vt 2005 [0..1] 000000000000f83f00000000000002c0"},
    {"empty VT_I4 array", [](const Writer& w) { return ArrayRecord(w, VT_I4, 4, 0, 0, nullptr); },
     "vt 2003 [0..-1]"},
};

// Each kind of value alone in a stream, and all of them together, from
// either writer.
TEST_F(WriterLayoutDecodeTest, EveryValueKindOfEitherWriterReachesTheCache) {
    for (const Writer* w : {&kWriter32, &kWriter64}) {
        for (const KindRow& row : kKinds) {
            SCOPED_TRACE(std::string(w->name) + ", " + row.kind);
            DeliverData(DataStreamBuilder().RawItem(1001, row.record(*w), 0xC0).Build());
            EXPECT_EQ(Cached(1001), row.expected);
            EXPECT_EQ(Quality(1001), 0xC0);
        }
        SCOPED_TRACE(std::string(w->name) + ", one stream of every kind");
        DataStreamBuilder b;
        for (const KindRow& row : kKinds) b.RawItem(1000, row.record(*w), 0xC0);
        b.RawItem(1002, StringRecord(*w, L"last"), 0x40);
        DeliverData(b.Build());
        EXPECT_EQ(Cached(1000), kKinds[sizeof kKinds / sizeof kKinds[0] - 1].expected);
        EXPECT_EQ(Cached(1002), "vt 0008 \"last\" len 4");
        EXPECT_EQ(Quality(1002), 0x40);
    }
}

// The server is replaced by one of the other bitness while the client stays
// connected: every stream is read in its own writer's layout, and a stream
// whose payload fits both is read in the layout the last telling stream had.
TEST_F(WriterLayoutDecodeTest, AServerReplacedUnderTheConnectionIsFollowedStreamByStream) {
    struct Step {
        const char* label;
        std::vector<BYTE> stream;
        DWORD handle;
        const char* expected;
    } steps[] = {
        {"64-bit string", DataStreamBuilder().RawItem(1000, StringRecord(kWriter64, L"wide")).Build(), 1000,
         "vt 0008 \"wide\" len 4"},
        {"ambiguous after the 64-bit writer", DataStreamBuilder().RawItem(1001, AmbiguousStringRecord()).Build(),
         1001, "vt 0008 \"ok\" len 2"},
        {"64-bit scalar", DataStreamBuilder().RawItem(1002, ScalarRecord(kWriter64, VT_I4, &kLong, 4)).Build(), 1002,
         "vt 0003 c01dfeff00000000"},
        {"ambiguous still after the 64-bit writer",
         DataStreamBuilder().RawItem(1001, AmbiguousStringRecord()).Build(), 1001, "vt 0008 \"ok\" len 2"},
        {"32-bit array", DataStreamBuilder().RawItem(1003, ArrayRecord(kWriter32, VT_I2, 2, 3, 0, kShorts)).Build(),
         1003, "vt 2002 [0..2] 0700f8ff0900"},
        {"ambiguous after the 32-bit writer", DataStreamBuilder().RawItem(1001, AmbiguousStringRecord()).Build(),
         1001, "vt 0008 \"....ok\" len 6"},
        {"64-bit array again",
         DataStreamBuilder().RawItem(1003, ArrayRecord(kWriter64, VT_R8, 8, 2, 0, kDoubles)).Build(), 1003,
         "vt 2005 [0..1] 000000000000f83f00000000000002c0"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        DeliverData(step.stream);
        EXPECT_EQ(Cached(step.handle), step.expected);
    }
}

// Payloads that hold together in neither layout: the stream is dropped
// whole, the item keeps what it had.
TEST_F(WriterLayoutDecodeTest, AStreamWhosePayloadsFitNeitherLayoutIsDropped) {
    DeliverData(DataStreamBuilder().RawItem(1000, ScalarRecord(kWriter32, VT_I4, &kLong, 4)).Build());
    const std::string before = Cached(1000);
    struct Row {
        const char* label;
        std::vector<BYTE> record;
    } rows[] = {
        // A 32-bit string record with 8 bytes nobody accounts for after it.
        {"string 8 bytes short of the next record", [] {
             auto r = StringRecord(kWriter32, L"abc");
             r.resize(r.size() + 8, 0xCC);
             return r;
         }()},
        {"array 12 bytes short of dwSize", [] {
             auto r = ArrayRecord(kWriter32, VT_I2, 2, 3, 0, kShorts);
             r.resize(r.size() + 12, 0xCC);
             return r;
         }()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        DeliverData(DataStreamBuilder()
                        .RawItem(1000, row.record)
                        .RawItem(1001, ScalarRecord(kWriter32, VT_R8, &kDouble, 8))
                        .Build());
        EXPECT_EQ(Cached(1000), before);
    }
}

}  // namespace
}  // namespace talvorn::test
