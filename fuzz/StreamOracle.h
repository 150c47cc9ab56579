// A second, independent reading of the two OPC DA 1.0 notification streams,
// used as the oracle of the stream tests: the native fuzzer compares the
// layer's parser with it on every input, and the Wine corpus test takes from
// it what a client must receive for a mutated stream.
//
// It is written apart from notify/StreamParser on purpose (offsets added up
// in 64 bits and bytes assembled by hand, no cursor, its own tables of the
// VARTYPE values), so that a slip in one does not repeat in the other. What
// it decides, for the data stream:
//   - the stream is the first dwSize bytes, 20 <= dwSize <= the bytes given;
//   - the dwItemCount item headers fit in them, and each item's 16-byte value
//     image at its dwValueOffset does;
//   - VT_BSTR: L and then L bytes plus a 2-byte terminator fit; the value is
//     the first L / 2 characters;
//   - VT_ARRAY of a plain element type: the 24-byte descriptor fits; with
//     cDims 1 and cbElements equal to the type's size, so do the
//     cElements x cbElements bytes of elements; with any other cDims or
//     cbElements the value cannot be rebuilt (and nothing past the
//     descriptor is looked at);
//   - VT_ARRAY of any other element type, any by-reference, object or
//     unknown vt: the value cannot be rebuilt, and nothing past the image is
//     looked at;
//   - the plain scalars (VT_EMPTY, VT_NULL, VT_DECIMAL and the fixed-size
//     numeric types) are their 16-byte image.
// A stream that anything above would overrun is malformed in that layout.
// A layout fits when the stream is not malformed in it, every string and
// array payload ends less than 8 bytes before the next record or dwSize, and
// no array the other layout rebuilds is unrebuildable in it; the
// stream is read in the layout that fits with more such payloads, in the
// fallback when both fit as well, and is malformed as a whole when the one
// chosen does not fit. For
// the write-complete stream: a 16-byte header and dwItemCount records of 8
// bytes; the bytes after them are not the stream's.
//
// Portable C++ (no platform header), header only. Threading: pure functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvorn::oracle {

// VARTYPE values, as published for the automation type system.
namespace vt {
const std::uint16_t kEmpty = 0, kNull = 1, kI2 = 2, kI4 = 3, kR4 = 4, kR8 = 5, kCy = 6, kDate = 7, kBstr = 8,
                    kError = 10, kBool = 11, kDecimal = 14, kI1 = 16, kUi1 = 17, kUi2 = 18, kUi4 = 19, kI8 = 20,
                    kUi8 = 21, kInt = 22, kUint = 23, kArray = 0x2000;
}

// The in-memory size of a fixed-size numeric type (what its array elements
// and its scalar value occupy), 0 for every other type.
inline std::uint32_t NumericSize(std::uint16_t t) {
    switch (t) {
    case vt::kI1: case vt::kUi1: return 1;
    case vt::kI2: case vt::kUi2: case vt::kBool: return 2;
    case vt::kI4: case vt::kUi4: case vt::kInt: case vt::kUint: case vt::kR4: case vt::kError: return 4;
    case vt::kI8: case vt::kUi8: case vt::kR8: case vt::kCy: case vt::kDate: return 8;
    default: return 0;
    }
}

inline bool IsImageScalar(std::uint16_t t) {
    return t == vt::kEmpty || t == vt::kNull || t == vt::kDecimal || NumericSize(t) != 0;
}

enum class Kind { Image, String, Array, Unrebuildable };

struct Value {
    Kind kind = Kind::Unrebuildable;
    std::uint16_t vt = 0;
    std::uint64_t recordOffset = 0;   // dwValueOffset
    std::uint64_t payloadOffset = 0;  // String: characters; Array: elements
    std::uint64_t payloadBytes = 0;   // String: 2 x characters; Array: elements
    std::uint64_t recordEnd = 0;      // String, Array: past terminator or elements
    std::uint32_t chars = 0;          // String
    std::uint16_t elementVt = 0;      // Array
    std::uint32_t cbElements = 0;     // Array
    std::uint32_t cElements = 0;      // Array
};

struct DataItem {
    std::uint32_t hClient = 0;
    std::uint16_t quality = 0;
    std::uint64_t fileTime = 0;
    Value value;
};

struct DataStream {
    bool wellFormed = false;
    std::uint64_t extent = 0;  // dwSize
    std::uint32_t transactionId = 0;
    std::uint64_t stride = 0;  // the writer's VARIANT: 16 (32-bit) or 24 (64-bit)
    bool decided = false;      // by its payloads, not by the fallback
    std::vector<DataItem> items;
};

struct WriteItem {
    std::uint32_t hClient = 0;
    std::int32_t error = 0;
};

struct WriteStream {
    bool wellFormed = false;
    std::uint64_t extent = 0;  // 16 + 8 x dwItemCount
    std::uint32_t transactionId = 0;
    std::vector<WriteItem> items;
};

inline std::uint64_t LittleEndian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint16_t U16(const std::uint8_t* p) { return static_cast<std::uint16_t>(LittleEndian(p, 2)); }
inline std::uint32_t U32(const std::uint8_t* p) { return static_cast<std::uint32_t>(LittleEndian(p, 4)); }

// One reading of a data stream as a writer of the given VARIANT stride
// (16: 32-bit, 24: 64-bit) laid it out.
inline DataStream ReadAs(const std::uint8_t* p, std::size_t size, std::uint64_t stride) {
    // The one-dimensional descriptor: 24 or 32 bytes, its bound (cElements
    // first) at 16 or 24; cDims and cbElements at 0 and 4 in both.
    const std::uint64_t descriptor = stride == 24 ? 32 : 24;
    const std::uint64_t bound = descriptor - 8;
    DataStream s;
    if (size < 20) return s;
    const std::uint64_t end = U32(p);
    if (end < 20 || end > size) return s;
    const std::uint64_t count = U32(p + 4);
    if (20 + 20 * count > end) return s;
    std::vector<DataItem> items(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* h = p + 20 + 20 * i;
        DataItem& item = items[static_cast<std::size_t>(i)];
        item.hClient = U32(h);
        item.quality = U16(h + 8);
        item.fileTime = LittleEndian(h + 12, 8);
        Value& v = item.value;
        const std::uint64_t at = U32(h + 4);
        v.recordOffset = at;
        if (at + stride > end) return s;
        v.vt = U16(p + at);
        const std::uint64_t body = at + stride;
        if (v.vt & vt::kArray) {
            const std::uint16_t element = static_cast<std::uint16_t>(v.vt & ~vt::kArray);
            const std::uint32_t size1 = NumericSize(element);
            if (!size1) continue;
            if (body + descriptor > end) return s;
            const std::uint16_t cDims = U16(p + body);
            const std::uint32_t cb = U32(p + body + 4);
            const std::uint32_t n = U32(p + body + bound);
            if (cDims != 1 || cb != size1) continue;
            if (body + descriptor + std::uint64_t(cb) * n > end) return s;
            v.kind = Kind::Array;
            v.elementVt = element;
            v.cbElements = cb;
            v.cElements = n;
            v.payloadOffset = body + descriptor;
            v.payloadBytes = std::uint64_t(cb) * n;
        } else if (v.vt == vt::kBstr) {
            if (body + 4 > end) return s;
            const std::uint64_t length = U32(p + body);
            if (body + 4 + length + 2 > end) return s;
            v.kind = Kind::String;
            v.chars = static_cast<std::uint32_t>(length / 2);
            v.payloadOffset = body + 4;
            v.payloadBytes = 2 * std::uint64_t(v.chars);
            // The record runs to the terminator, odd byte included.
            v.recordEnd = body + 4 + length + 2;
        } else if (IsImageScalar(v.vt)) {
            v.kind = Kind::Image;
        }
        if (v.kind == Kind::Array) v.recordEnd = v.payloadOffset + v.payloadBytes;
    }
    s.wellFormed = true;
    s.extent = end;
    s.transactionId = U32(p + 12);
    s.items.swap(items);
    return s;
}

// How many string and array payloads of a reading end where the next record
// (the nearest higher value offset, else dwSize) begins, less than 8 bytes
// of alignment before it; -1 when one of them does not, or when an array of
// a plain type is an array in the other reading (`other`, when well formed)
// and not in this one.
inline long long ConsistentPayloads(const DataStream& s, const DataStream& other) {
    long long n = 0;
    for (std::size_t i = 0; i < s.items.size(); ++i) {
        const Value& v = s.items[i].value;
        if (other.wellFormed && other.items[i].value.kind == Kind::Array && v.kind != Kind::Array) return -1;
        if (v.kind != Kind::String && v.kind != Kind::Array) continue;
        std::uint64_t next = s.extent;
        for (const DataItem& later : s.items)
            if (later.value.recordOffset > v.recordOffset && later.value.recordOffset < next)
                next = later.value.recordOffset;
        if (v.recordEnd > next || next - v.recordEnd > 7) return -1;
        ++n;
    }
    return n;
}

// The data stream as its writer laid it out: the layout under which it
// parses and its payloads hold together, the one where more of them do when
// both fit, and the fallback (16 or 24) when both fit equally. Not well
// formed when the layout so chosen does not fit.
inline DataStream ReadDataStream(const std::uint8_t* p, std::size_t size, std::uint64_t fallback = 16) {
    DataStream narrow = ReadAs(p, size, 16);
    DataStream wide = ReadAs(p, size, 24);
    const long long n16 = narrow.wellFormed ? ConsistentPayloads(narrow, wide) : -1;
    const long long n24 = wide.wellFormed ? ConsistentPayloads(wide, narrow) : -1;
    std::uint64_t stride = fallback;
    bool decided = true;
    if (n16 > n24) stride = 16;
    else if (n24 > n16) stride = 24;
    else decided = false;
    DataStream& chosen = stride == 24 ? wide : narrow;
    if ((stride == 24 ? n24 : n16) < 0) return DataStream();
    chosen.stride = stride;
    chosen.decided = decided;
    return chosen;
}

inline WriteStream ReadWriteStream(const std::uint8_t* p, std::size_t size) {
    WriteStream s;
    if (size < 16) return s;
    const std::uint64_t count = U32(p);
    if (16 + 8 * count > size) return s;
    s.items.resize(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        s.items[static_cast<std::size_t>(i)].hClient = U32(p + 16 + 8 * i);
        s.items[static_cast<std::size_t>(i)].error = static_cast<std::int32_t>(U32(p + 20 + 8 * i));
    }
    s.wellFormed = true;
    s.extent = 16 + 8 * count;
    s.transactionId = U32(p + 8);
    return s;
}

}  // namespace talvorn::oracle
