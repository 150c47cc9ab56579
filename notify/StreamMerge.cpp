/*
 * Folds two subscription updates into one newly written stream. Both inputs are parsed into
 * records that point into their bytes, the latest record of each item is picked, the exact output
 * size is summed, and headers and values are then written in one pass. RecordSize and PutRecord
 * walk the same cases and must agree to the byte, because the buffer is allocated from the first
 * and filled by the second with no bounds check.
 */
#include "notify/StreamMerge.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"

namespace talvorn {

namespace {

// Summed in 64 bits, so a large count cannot wrap in a 32-bit build. A three-character string
// takes 16 + 4 + 6 + 2 = 28 bytes in the 32-bit layout and 36 in the 64-bit one.
unsigned long long RecordSize(const ParsedValue& value, const WriterLayout& layout) {
    switch (value.form) {
    case ValueForm::Image:
        return layout.variantSize;
    case ValueForm::String:
        return layout.variantSize + sizeof(ULONG) + static_cast<unsigned long long>(value.chars) * sizeof(WCHAR) +
               sizeof(WCHAR);
    case ValueForm::Array:
        return layout.variantSize + layout.descriptorSize +
               static_cast<unsigned long long>(value.cElements) * value.cbElements;
    case ValueForm::Unrebuildable:
        break;
    }
    // An unrebuildable array still needs room for a descriptor: for plain element types the parser
    // takes one before it looks at cDims, and would refuse the whole stream if it did not fit.
    return layout.variantSize + ((value.vt & VT_ARRAY) ? layout.descriptorSize : 0);
}

template <class T>
BYTE* Put(BYTE* at, T value) {
    // Copied bytewise because records follow each other without padding, so a position may have
    // any alignment.
    std::memcpy(at, &value, sizeof(T));
    return at + sizeof(T);
}

// Writes the record as a writer of layout would; pointer fields and the
// image's bytes past the shared 16 are zero.
BYTE* PutRecord(BYTE* at, const ParsedValue& value, const WriterLayout& layout) {
    std::memset(at, 0, layout.variantSize);
    std::memcpy(at, value.image, kVariantImageSize);
    at += layout.variantSize;
    switch (value.form) {
    case ValueForm::Image:
        return at;
    case ValueForm::String: {
        const size_t bytes = static_cast<size_t>(value.chars) * sizeof(WCHAR);
        // The length counts bytes without the terminator. The parser halved it, so an odd source
        // length of 7 gives 3 characters and is written as 6.
        at = Put<ULONG>(at, static_cast<ULONG>(bytes));
        if (bytes) std::memcpy(at, value.payload, bytes);
        at += bytes;
        return Put<WCHAR>(at, 0);
    }
    case ValueForm::Array: {
        // cDims 1, fFeatures, cLocks, pvData and lLbound 0.
        std::memset(at, 0, layout.descriptorSize);
        Put<USHORT>(at + kDescriptorDimsOffset, 1);
        Put<ULONG>(at + kDescriptorElementSizeOffset, value.cbElements);
        Put<ULONG>(at + layout.boundsOffset, value.cElements);
        at += layout.descriptorSize;
        const size_t bytes = static_cast<size_t>(value.cElements) * value.cbElements;
        if (bytes) std::memcpy(at, value.payload, bytes);
        return at + bytes;
    }
    case ValueForm::Unrebuildable:
        break;
    }
    if (value.vt & VT_ARRAY) {
        // No dimension: nothing of it is rebuilt.
        std::memset(at, 0, layout.descriptorSize);
        at += layout.descriptorSize;
    }
    return at;
}

// Checks no bounds: the stream must already have parsed, which proves its 20 header bytes are
// there.
DWORD HeaderField(const PostedStream& stream, size_t offset) {
    DWORD value = 0;
    std::memcpy(&value, stream.bytes + offset, sizeof(value));
    return value;
}

}  // namespace

MergeOutcome MergeDataStreams(const PostedStream& older, const PostedStream& newer, StreamLayoutMemory* layouts,
                              PostedStream** merged) {
    *merged = nullptr;
    ParsedDataStream first, second;
    StreamLayout written = StreamLayout::Unknown;
    const ParseResult firstResult = layouts->Parse(older.bytes, older.cb, &first);
    const ParseResult secondResult = layouts->Parse(newer.bytes, newer.cb, &second, &written);
    // Tested first, since a parse that ran out of memory says nothing about whether its stream is
    // valid.
    if (firstResult == ParseResult::OutOfMemory || secondResult == ParseResult::OutOfMemory)
        return MergeOutcome::OutOfMemory;
    // The newer stream is judged before the older, so two unreadable streams give KeepOlder.
    if (secondResult != ParseResult::Ok) return MergeOutcome::KeepOlder;
    if (firstResult != ParseResult::Ok) return MergeOutcome::KeepNewer;

    // The latest record of each item, at the place where the item first
    // appeared.
    std::vector<const ParsedDataItem*> records;
    try {
        std::unordered_map<DWORD, size_t> place;
        records.reserve(first.items.size() + second.items.size());
        for (const ParsedDataStream* stream : {&first, &second}) {
            for (const ParsedDataItem& item : stream->items) {
                // emplace leaves an existing entry alone, so an item keeps its first index while
                // its record is replaced. Older items 7, 9 and newer items 9, 4 give 7, the newer
                // 9, then 4; a duplicate inside one stream also ends as its last record.
                auto found = place.emplace(item.hClient, records.size());
                if (found.second)
                    records.push_back(&item);
                else
                    records[found.first->second] = &item;
            }
        }
    } catch (...) {
        return MergeOutcome::OutOfMemory;
    }

    // In the newer stream's layout: the writer's as it is now.
    const WriterLayout& layout = LayoutOf(written);
    unsigned long long size = kGroupHeaderSize + static_cast<unsigned long long>(records.size()) * kItemHeaderSize;
    for (const ParsedDataItem* item : records) size += RecordSize(item->value, layout);
    // dwSize and the value offsets are 32-bit fields. The test comes before the casts below, which
    // could otherwise cut the size short.
    if (size > 0xFFFFFFFFull) return MergeOutcome::OutOfMemory;

    // Every byte of it is written below.
    PostedStream* out = AllocPostedStream(nullptr, static_cast<size_t>(size));
    if (!out) return MergeOutcome::OutOfMemory;
    BYTE* header = out->bytes;
    BYTE* at = header;
    at = Put<DWORD>(at, static_cast<DWORD>(size));
    at = Put<DWORD>(at, static_cast<DWORD>(records.size()));
    at = Put<DWORD>(at, HeaderField(newer, 8));   // hClientGroup
    at = Put<DWORD>(at, 0);                       // a subscription update
    at = Put<DWORD>(at, HeaderField(newer, 16));  // hrStatus
    // Two positions advance together: at through the item headers, value through the records
    // behind them. With two items the first record starts at 20 + 2 * 20 = 60.
    BYTE* value = header + kGroupHeaderSize + records.size() * kItemHeaderSize;
    for (const ParsedDataItem* item : records) {
        at = Put<DWORD>(at, item->hClient);
        at = Put<DWORD>(at, static_cast<DWORD>(value - header));
        at = Put<WORD>(at, item->wQuality);
        at = Put<WORD>(at, 0);
        at = Put<FILETIME>(at, item->ftTimeStamp);
        value = PutRecord(value, item->value, layout);
    }
    out->dwGroupTag = newer.dwGroupTag;
    *merged = out;
    return MergeOutcome::Merged;
}

}  // namespace talvorn
