// libFuzzer target over the layer's stream parser (notify/StreamParser),
// built natively with clang's fuzzer, address and undefined-behaviour
// sanitizers. Every input goes through both parsers, as a data stream (once
// with each writer layout as the fallback) and as a write-complete stream,
// and each result is held to what the parser promises its decoder:
//   - it accepts exactly the streams the independent reading in
//     StreamOracle.h calls well formed, in the writer layout the oracle
//     decides (and says it decided exactly when the oracle says the stream
//     did), and leaves its output empty otherwise;
//   - on success the counts and header fields are those of the stream, every
//     image, string and element payload lies inside the stream's own extent
//     (dwSize, or 16 + 8 x dwItemCount), and each value has the form the
//     oracle gives it: Unrebuildable wherever the decoder must not copy;
//   - it reads nothing beyond that extent: the bytes after it are poisoned
//     for AddressSanitizer while the parser runs.
// A broken promise names itself on stderr and traps, which libFuzzer reports
// as a crash with the input that caused it.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/StreamOracle.h"
#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"

namespace {

using talvorn::oracle::Kind;

#define PROMISE(cond, what)                                                        \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "broken promise: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            __builtin_trap();                                                      \
        }                                                                          \
    } while (0)

// A heap copy of the input whose bytes from `extent` on are poisoned, so
// that reading them is reported even though they are inside the block.
class GuardedCopy {
public:
    GuardedCopy(const std::uint8_t* data, std::size_t size, std::uint64_t extent)
        : m_bytes(new std::uint8_t[size ? size : 1]), m_size(size), m_extent(extent < size ? extent : size) {
        if (size) std::memcpy(m_bytes.get(), data, size);
        ASAN_POISON_MEMORY_REGION(m_bytes.get() + m_extent, m_size - m_extent);
    }
    ~GuardedCopy() { ASAN_UNPOISON_MEMORY_REGION(m_bytes.get() + m_extent, m_size - m_extent); }
    GuardedCopy(const GuardedCopy&) = delete;
    GuardedCopy& operator=(const GuardedCopy&) = delete;
    const BYTE* get() const { return m_bytes.get(); }

    // Whether [p, p + n) lies inside the stream's own extent.
    bool Holds(const BYTE* p, std::uint64_t n) const {
        if (p < m_bytes.get()) return false;
        const std::uint64_t at = static_cast<std::uint64_t>(p - m_bytes.get());
        return at <= m_extent && n <= m_extent - at;
    }

private:
    std::unique_ptr<std::uint8_t[]> m_bytes;
    std::size_t m_size;
    std::size_t m_extent;
};

talvorn::ValueForm FormOf(Kind kind) {
    switch (kind) {
    case Kind::Image: return talvorn::ValueForm::Image;
    case Kind::String: return talvorn::ValueForm::String;
    case Kind::Array: return talvorn::ValueForm::Array;
    case Kind::Unrebuildable: break;
    }
    return talvorn::ValueForm::Unrebuildable;
}

void CheckDataStream(const std::uint8_t* data, std::size_t size, talvorn::StreamLayout fallback) {
    const bool wide = fallback == talvorn::StreamLayout::Win64;
    const talvorn::oracle::DataStream expected = talvorn::oracle::ReadDataStream(data, size, wide ? 24 : 16);
    // dwSize, when the header is there; the parser must not look past it.
    const std::uint64_t extent = size >= 4 ? talvorn::oracle::U32(data) : size;
    GuardedCopy stream(data, size, extent >= 20 ? extent : size);

    talvorn::ParsedDataStream out;
    out.dwTransactionID = 0xFEEDFACE;
    out.items.resize(2);
    talvorn::StreamLayout used = talvorn::StreamLayout::Unknown;
    bool decided = false;
    const talvorn::ParseResult r =
        talvorn::ParseDataStreamOfEitherLayout(stream.get(), size, fallback, &out, &used, &decided);
    PROMISE(r != talvorn::ParseResult::OutOfMemory, "data: no allocation failure on an input this small");
    PROMISE((r == talvorn::ParseResult::Ok) == expected.wellFormed, "data: accepts exactly the well-formed streams");
    if (r != talvorn::ParseResult::Ok) {
        PROMISE(out.items.empty() && out.dwTransactionID == 0, "data: a refused stream leaves the output empty");
        return;
    }
    PROMISE(used == (expected.stride == 24 ? talvorn::StreamLayout::Win64 : talvorn::StreamLayout::Win32),
            "data: read in the writer layout the oracle decides");
    PROMISE(decided == expected.decided, "data: decided by its payloads exactly when the oracle says so");
    PROMISE(out.dwTransactionID == expected.transactionId, "data: transaction of the header");
    PROMISE(out.items.size() == expected.items.size(), "data: one record per item header");
    for (std::size_t i = 0; i < out.items.size(); ++i) {
        const talvorn::ParsedDataItem& got = out.items[i];
        const talvorn::oracle::DataItem& want = expected.items[i];
        PROMISE(got.hClient == want.hClient && got.wQuality == want.quality, "data: handle and quality");
        const std::uint64_t ft = (std::uint64_t(got.ftTimeStamp.dwHighDateTime) << 32) | got.ftTimeStamp.dwLowDateTime;
        PROMISE(ft == want.fileTime, "data: timestamp");
        const talvorn::ParsedValue& v = got.value;
        PROMISE(stream.Holds(stream.get() + want.value.recordOffset, expected.stride),
                "data: value image of the writer's stride inside the stream");
        PROMISE(std::memcmp(v.image, stream.get() + want.value.recordOffset, talvorn::kVariantImageSize) == 0,
                "data: image is the record's first 16 bytes");
        PROMISE(v.vt == want.value.vt, "data: vt of the image");
        PROMISE(v.form == FormOf(want.value.kind), "data: form of the value (Unrebuildable where no copy is safe)");
        switch (v.form) {
        case talvorn::ValueForm::String:
            PROMISE(v.payload == stream.get() + want.value.payloadOffset, "string: characters after L");
            PROMISE(v.chars == want.value.chars, "string: L / 2 characters");
            PROMISE(stream.Holds(v.payload, std::uint64_t(v.chars) * 2 + 2), "string: characters and terminator inside");
            break;
        case talvorn::ValueForm::Array:
            PROMISE(v.payload == stream.get() + want.value.payloadOffset, "array: elements after the descriptor");
            PROMISE(v.elementVt == want.value.elementVt && v.cbElements == want.value.cbElements &&
                        v.cElements == want.value.cElements,
                    "array: element type, size and count of the descriptor");
            PROMISE(v.cbElements == talvorn::PlainArrayElementSize(v.elementVt), "array: elements of their type's size");
            PROMISE(stream.Holds(v.payload, std::uint64_t(v.cElements) * v.cbElements), "array: elements inside");
            break;
        case talvorn::ValueForm::Image:
            PROMISE(talvorn::IsPlainScalarType(v.vt), "image: a plain scalar");
            break;
        case talvorn::ValueForm::Unrebuildable:
            break;
        }
    }
}

void CheckWriteCompleteStream(const std::uint8_t* data, std::size_t size) {
    const talvorn::oracle::WriteStream expected = talvorn::oracle::ReadWriteStream(data, size);
    GuardedCopy stream(data, size, expected.wellFormed ? expected.extent : size);

    talvorn::ParsedWriteCompleteStream out;
    out.dwTransactionID = 0xFEEDFACE;
    out.items.resize(2);
    const talvorn::ParseResult r = talvorn::ParseWriteCompleteStream(stream.get(), size, &out);
    PROMISE(r != talvorn::ParseResult::OutOfMemory, "write: no allocation failure on an input this small");
    PROMISE((r == talvorn::ParseResult::Ok) == expected.wellFormed, "write: accepts exactly the well-formed streams");
    if (r != talvorn::ParseResult::Ok) {
        PROMISE(out.items.empty() && out.dwTransactionID == 0, "write: a refused stream leaves the output empty");
        return;
    }
    PROMISE(out.dwTransactionID == expected.transactionId, "write: transaction of the header");
    PROMISE(out.items.size() == expected.items.size(), "write: one record per item");
    for (std::size_t i = 0; i < out.items.size(); ++i) {
        PROMISE(out.items[i].hClient == expected.items[i].hClient, "write: handle");
        PROMISE(out.items[i].hrError == expected.items[i].error, "write: error");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The parser's tables of plain types against the oracle's, for every vt.
    for (unsigned t = 0; t <= 0xFFFF; ++t) {
        const auto v = static_cast<VARTYPE>(t);
        PROMISE(talvorn::PlainArrayElementSize(v) == talvorn::oracle::NumericSize(v), "element size table");
        PROMISE(talvorn::IsPlainScalarType(v) == talvorn::oracle::IsImageScalar(v), "plain scalar table");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckDataStream(data, size, talvorn::StreamLayout::Win32);
    CheckDataStream(data, size, talvorn::StreamLayout::Win64);
    CheckWriteCompleteStream(data, size);
    return 0;
}
