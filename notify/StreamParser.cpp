#include "notify/StreamParser.h"

#include <new>

namespace talvorn {

namespace {

// Classifies and bounds-checks the value record at offset, as the writer
// of layout laid it out. Only what the decoder would read is checked: a
// value that is unrebuildable from its vt alone is not followed any further.
// Lengths taken from the stream are compared in 64 bits, so no 32-bit field
// can make a sum or product wrap.
ParseResult ParseValue(const ByteCursor& stream, DWORD offset, const WriterLayout& layout, ParsedValue* value) {
    ByteCursor cur(nullptr, 0);
    const BYTE* image;
    // As ValueImageFits tells.
    if (!stream.At(offset, &cur) || !cur.Take(layout.variantSize, &image)) return ParseResult::ValueOutOfBounds;
    // The part both layouts share: vt, the reserved words, the value bytes.
    std::memcpy(value->image, image, kVariantImageSize);
    VARTYPE vt;
    std::memcpy(&vt, image, sizeof(vt));
    value->vt = vt;
    value->form = ValueForm::Unrebuildable;
    value->recordOffset = offset;
    value->recordEnd = cur.Position();

    if (vt & VT_ARRAY) {
        const VARTYPE elementVt = static_cast<VARTYPE>(vt & ~VT_ARRAY);
        const ULONG elementSize = PlainArrayElementSize(elementVt);
        if (!elementSize) return ParseResult::Ok;
        const BYTE* descriptor;
        if (!cur.Take(layout.descriptorSize, &descriptor)) return ParseResult::ArrayOutOfBounds;
        USHORT cDims = 0;
        ULONG cbElements = 0, cElements = 0;
        // cDims, fFeatures, cbElements, cLocks, pvData (not read), then the
        // one bound: cElements, lLbound (not read).
        std::memcpy(&cDims, descriptor + kDescriptorDimsOffset, sizeof(cDims));
        std::memcpy(&cbElements, descriptor + kDescriptorElementSizeOffset, sizeof(cbElements));
        std::memcpy(&cElements, descriptor + layout.boundsOffset, sizeof(cElements));
        // The descriptor holds one bound only: the element data of an array
        // with more dimensions does not start where this decoding looks.
        if (cDims != 1 || cbElements != elementSize) return ParseResult::Ok;
        const unsigned long long bytes = static_cast<unsigned long long>(cbElements) * cElements;
        const BYTE* data;
        if (bytes > cur.Remaining() || !cur.Take(static_cast<size_t>(bytes), &data))
            return ParseResult::ArrayOutOfBounds;
        value->form = ValueForm::Array;
        value->elementVt = elementVt;
        value->cbElements = cbElements;
        value->cElements = cElements;
        value->payload = data;
        value->recordEnd = cur.Position();
        return ParseResult::Ok;
    }

    if (vt == VT_BSTR) {
        ULONG length = 0;
        if (!cur.Read(&length)) return ParseResult::StringOutOfBounds;
        // The terminator after the characters belongs to the record, though
        // it is not read.
        const BYTE* chars;
        if (static_cast<unsigned long long>(length) + sizeof(WCHAR) > cur.Remaining() || !cur.Take(length, &chars))
            return ParseResult::StringOutOfBounds;
        value->form = ValueForm::String;
        value->chars = length / 2;
        value->payload = chars;
        value->recordEnd = cur.Position() + sizeof(WCHAR);
        return ParseResult::Ok;
    }

    if (IsPlainScalarType(vt)) value->form = ValueForm::Image;
    return ParseResult::Ok;
}

// Reads item header index of the stream whole covers (its first dwSize
// bytes) into *out, but for the value; *valueOffset gets its dwValueOffset.
inline ParseResult ParseItemHeader(const ByteCursor& whole, const DataStreamHeader& header, size_t index,
                                   ParsedDataItem* out, DWORD* valueOffset) {
    ByteCursor item(nullptr, 0);
    if (index >= header.dwItemCount || !whole.At(kGroupHeaderSize + index * kItemHeaderSize, &item) ||
        !item.Read(&out->hClient) || !item.Read(valueOffset) || !item.Read(&out->wQuality) || !item.Skip(2) ||
        !item.Read(&out->ftTimeStamp))
        return ParseResult::ItemsTruncated;
    return ParseResult::Ok;
}

}  // namespace

ULONG PlainArrayElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}

bool IsPlainScalarType(VARTYPE vt) {
    // VT_DECIMAL fills all 16 bytes, its vt being the DECIMAL's reserved
    // word, so the image holds it whole as well.
    return vt == VT_EMPTY || vt == VT_NULL || vt == VT_DECIMAL || PlainArrayElementSize(vt) != 0;
}

ParseResult ReadDataStreamHeader(const BYTE* stream, size_t size, DataStreamHeader* out) {
    ByteCursor cur(stream, size);
    DWORD dwSize = 0, dwItemCount = 0, dwTransactionID = 0;
    if (!cur.Read(&dwSize) || !cur.Read(&dwItemCount) || !cur.Skip(4) || !cur.Read(&dwTransactionID) ||
        !cur.Skip(4))
        return ParseResult::HeaderTruncated;
    if (dwSize < kGroupHeaderSize || dwSize > size) return ParseResult::SizeMismatch;
    if (static_cast<unsigned long long>(dwItemCount) * kItemHeaderSize > dwSize - kGroupHeaderSize)
        return ParseResult::ItemsTruncated;
    out->dwSize = dwSize;
    out->dwItemCount = dwItemCount;
    out->dwTransactionID = dwTransactionID;
    return ParseResult::Ok;
}

DWORD ReadValueOffset(const BYTE* stream, size_t index) {
    DWORD offset;
    std::memcpy(&offset, stream + kGroupHeaderSize + index * kItemHeaderSize + 4, sizeof(offset));
    return offset;
}

ParseResult ReadDataItemHeader(const BYTE* stream, const DataStreamHeader& header, size_t index,
                               ParsedDataItem* out, DWORD* valueOffset) {
    return ParseItemHeader(ByteCursor(stream, header.dwSize), header, index, out, valueOffset);
}

ParseResult ReadDataValue(const BYTE* stream, const DataStreamHeader& header, DWORD valueOffset,
                          const WriterLayout& layout, ParsedValue* value) {
    return ParseValue(ByteCursor(stream, header.dwSize), valueOffset, layout, value);
}

ParseResult ReadDataRecord(const BYTE* stream, const DataStreamHeader& header, size_t index,
                           const WriterLayout& layout, ParsedDataItem* out) {
    // Bytes beyond dwSize are not the stream's: the value records are
    // reached through a cursor over the first dwSize bytes only.
    const ByteCursor whole(stream, header.dwSize);
    DWORD dwValueOffset = 0;
    const ParseResult r = ParseItemHeader(whole, header, index, out, &dwValueOffset);
    if (r != ParseResult::Ok) return r;
    // Nothing of an earlier record read into the same *out stays behind.
    out->value = ParsedValue();
    return ParseValue(whole, dwValueOffset, layout, &out->value);
}

ParseResult ParseDataStream(const BYTE* stream, size_t size, StreamLayout layout, ParsedDataStream* out) {
    out->dwTransactionID = 0;
    out->dwSize = 0;
    out->items.clear();
    DataStreamHeader header;
    const ParseResult headerResult = ReadDataStreamHeader(stream, size, &header);
    if (headerResult != ParseResult::Ok) return headerResult;

    std::vector<ParsedDataItem> items;
    try {
        items.resize(header.dwItemCount);
    } catch (...) {
        return ParseResult::OutOfMemory;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const ParseResult r = ReadDataRecord(stream, header, i, LayoutOf(layout), &items[i]);
        if (r != ParseResult::Ok) return r;
    }
    out->dwTransactionID = header.dwTransactionID;
    out->dwSize = header.dwSize;
    out->items.swap(items);
    return ParseResult::Ok;
}

bool ReadDataStreamTransaction(const BYTE* stream, size_t size, DWORD* transactionId) {
    ByteCursor cur(stream, size);
    ByteCursor at(nullptr, 0);
    return cur.At(12, &at) && at.Read(transactionId);
}

ParseResult ParseWriteCompleteStream(const BYTE* stream, size_t size, ParsedWriteCompleteStream* out) {
    out->dwTransactionID = 0;
    out->items.clear();
    ByteCursor cur(stream, size);
    DWORD dwItemCount = 0, dwTransactionID = 0;
    if (!cur.Read(&dwItemCount) || !cur.Skip(4) || !cur.Read(&dwTransactionID) || !cur.Skip(4))
        return ParseResult::HeaderTruncated;
    if (static_cast<unsigned long long>(dwItemCount) * kWriteItemSize > cur.Remaining())
        return ParseResult::ItemsTruncated;

    std::vector<ParsedWriteItem> items;
    try {
        items.resize(dwItemCount);
    } catch (...) {
        return ParseResult::OutOfMemory;
    }
    for (ParsedWriteItem& item : items) {
        if (!cur.Read(&item.hClient) || !cur.Read(&item.hrError)) return ParseResult::ItemsTruncated;
    }
    out->dwTransactionID = dwTransactionID;
    out->items.swap(items);
    return ParseResult::Ok;
}

}  // namespace talvorn
