// Parsing of the two OPC data streams ("OPCSTMFORMATDATATIME" and
// "OPCSTMFORMATWRITECOMPLETE") into plain records, before anything is built
// from them or written anywhere.
//
// A data stream holds its writer's VARIANT and SAFEARRAY images, 32-bit or
// 64-bit (notify/StreamTypes.h), whatever this reader's own bitness: the
// parser reads it in the layout it is given; which one a stream was written
// in is decided apart from it (notify/StreamLayout.h). The write-complete
// stream holds no such image and reads the same from either writer.
//
// The streams come from another process and are untrusted: every field is
// read through a ByteCursor that checks the bounds first, and a stream that
// any record, offset, string or array would overrun is rejected whole. A
// value the decoder could only rebuild by copying a foreign pointer (object
// or by-reference variants, arrays of pointers, element sizes that do not
// match the type) is not rejected; it is marked ValueForm::Unrebuildable so
// that the decoder stores a safe form for that item instead.
//
// Ownership: the parsed records point into the caller's stream bytes (string
// characters and array elements), so they are valid only while the stream
// is. Nothing here allocates anything but the record vectors of
// ParseDataStream and ParseWriteCompleteStream.
// Threading: pure functions.
#pragma once
#include "notify/StreamTypes.h"

#include <cstddef>
#include <cstring>
#include <vector>

namespace talvorn {

// A read position inside one span of bytes. A read that does not fit in
// what is left fails, reads nothing and leaves the position where it was.
class ByteCursor {
public:
    ByteCursor(const BYTE* data, size_t size) : m_data(data), m_size(size) {}

    // A cursor on the same span at an absolute offset; false (and *out
    // untouched) when the offset lies past the end.
    bool At(size_t offset, ByteCursor* out) const {
        if (offset > m_size) return false;
        *out = *this;
        out->m_pos = offset;
        return true;
    }

    size_t Position() const { return m_pos; }
    size_t Remaining() const { return m_size - m_pos; }

    // Hands out the address of the next n bytes and moves past them.
    bool Take(size_t n, const BYTE** bytes) {
        if (n > Remaining()) return false;
        *bytes = m_data + m_pos;
        m_pos += n;
        return true;
    }
    bool Skip(size_t n) {
        const BYTE* unused;
        return Take(n, &unused);
    }
    // Little-endian, any alignment.
    template <class T>
    bool Read(T* value) {
        const BYTE* p;
        if (!Take(sizeof(T), &p)) return false;
        std::memcpy(value, p, sizeof(T));
        return true;
    }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Sizes of the fixed parts of the streams.
const size_t kGroupHeaderSize = 20;        // OPCGROUPHEADER
const size_t kItemHeaderSize = 20;         // OPCITEMHEADER1
// The part of a VARIANT image both writer layouts share (vt, the reserved
// words, the 8 value bytes): all of a plain scalar, DECIMAL included.
const size_t kVariantImageSize = 16;
const size_t kWriteHeaderSize = 16;        // OPCGROUPHEADERWRITE
const size_t kWriteItemSize = 8;           // OPCITEMHEADERWRITE

enum class ValueForm {
    Image,          // the shared 16 bytes of the image are the whole value
    String,         // VT_BSTR: chars UTF-16 units at payload
    Array,          // one-dimensional array of a fixed-size element type
    Unrebuildable,  // nothing of it may reach the cache
};

struct ParsedValue {
    ValueForm form = ValueForm::Unrebuildable;
    BYTE image[kVariantImageSize] = {};
    VARTYPE vt = VT_EMPTY;
    const BYTE* payload = nullptr;   // String, Array: inside the stream
    ULONG chars = 0;                 // String: byte length / 2
    VARTYPE elementVt = VT_EMPTY;    // Array
    ULONG cElements = 0;             // Array
    ULONG cbElements = 0;            // Array
    // Where the record lies in the stream: from dwValueOffset to the end of
    // what was read of it (the image; the string with its terminator; the
    // array's descriptor and elements).
    size_t recordOffset = 0;
    size_t recordEnd = 0;
};

struct ParsedDataItem {
    DWORD hClient = 0;
    WORD wQuality = 0;
    FILETIME ftTimeStamp = {};
    ParsedValue value;
};

struct ParsedDataStream {
    DWORD dwTransactionID = 0;
    DWORD dwSize = 0;
    std::vector<ParsedDataItem> items;
};

struct ParsedWriteItem {
    DWORD hClient = 0;
    HRESULT hrError = S_OK;
};

struct ParsedWriteCompleteStream {
    DWORD dwTransactionID = 0;
    std::vector<ParsedWriteItem> items;
};

enum class ParseResult {
    Ok,
    HeaderTruncated,     // shorter than its group header
    SizeMismatch,        // dwSize below the header or beyond the bytes present
    ItemsTruncated,      // the item headers or records do not fit
    ValueOutOfBounds,    // a dwValueOffset whose value record does not fit
    StringOutOfBounds,   // a VT_BSTR whose length and terminator do not fit
    ArrayOutOfBounds,    // an array descriptor or its elements do not fit
    OutOfMemory,         // the record vector could not be allocated
    Inconsistent,        // payloads that hold together in neither writer layout
};

// Parses an "OPCSTMFORMATDATATIME" stream of size bytes written in layout
// (Win32 or Win64). Only the first dwSize bytes belong to the stream. On
// anything but Ok, *out is empty.
ParseResult ParseDataStream(const BYTE* stream, size_t size, StreamLayout layout, ParsedDataStream* out);

// The group header of an "OPCSTMFORMATDATATIME" stream, checked against
// the bytes present: dwSize covers the header and lies within size, and the
// dwItemCount item headers fit in dwSize.
struct DataStreamHeader {
    DWORD dwSize = 0;
    DWORD dwItemCount = 0;
    DWORD dwTransactionID = 0;
};

// Ok, or HeaderTruncated, SizeMismatch, ItemsTruncated as ParseDataStream.
ParseResult ReadDataStreamHeader(const BYTE* stream, size_t size, DataStreamHeader* out);

// The dwValueOffset of item header index (below header.dwItemCount) of a
// stream whose header ReadDataStreamHeader accepted.
DWORD ReadValueOffset(const BYTE* stream, size_t index);

// Reads item header index (below header.dwItemCount) of a stream whose
// header ReadDataStreamHeader accepted, and its value record as the writer
// of layout laid it out: what ParseDataStream puts in items[index], or the
// reason it refuses the stream. Stores nothing anywhere but *out, so that a
// decoder can validate a stream in one pass and apply it in a second
// without a record vector in between.
ParseResult ReadDataRecord(const BYTE* stream, const DataStreamHeader& header, size_t index,
                           const WriterLayout& layout, ParsedDataItem* out);

// ReadDataRecord in two steps, for a reader that reads one record in both
// layouts: the item header, the same in either (*valueOffset receives its
// dwValueOffset; out->value is left as it was), then the value record as
// the writer of layout laid it out. Together they give what ReadDataRecord
// gives, but for what an earlier record left in the fields of *value that
// this one's form does not use.
ParseResult ReadDataItemHeader(const BYTE* stream, const DataStreamHeader& header, size_t index,
                               ParsedDataItem* out, DWORD* valueOffset);
ParseResult ReadDataValue(const BYTE* stream, const DataStreamHeader& header, DWORD valueOffset,
                          const WriterLayout& layout, ParsedValue* value);

// Whether the VARIANT image of a value record of layout at valueOffset lies
// within the stream's dwSize bytes: ReadDataValue refuses a record that
// does not (ValueOutOfBounds) before it looks at anything else, and
// accepts any other whose vt carries nothing after the image.
inline bool ValueImageFits(const DataStreamHeader& header, DWORD valueOffset, const WriterLayout& layout) {
    return valueOffset <= header.dwSize && layout.variantSize <= header.dwSize - valueOffset;
}

// Whether a value record of type vt carries a payload after its image (the
// characters of a string, the descriptor and elements of an array).
inline bool CarriesPayload(VARTYPE vt) { return vt == VT_BSTR || (vt & VT_ARRAY) != 0; }

// The dwTransactionID of an "OPCSTMFORMATDATATIME" stream, read from its
// group header alone (0: a subscription update); false when the header does
// not fit in size bytes.
bool ReadDataStreamTransaction(const BYTE* stream, size_t size, DWORD* transactionId);

// Parses an "OPCSTMFORMATWRITECOMPLETE" stream of size bytes; its extent is
// 16 + 8 x dwItemCount. On anything but Ok, *out is empty.
ParseResult ParseWriteCompleteStream(const BYTE* stream, size_t size, ParsedWriteCompleteStream* out);

// The size of one element of an array of vt whose elements the decoder can
// copy as plain bytes, or 0 when an array of vt cannot be rebuilt that way
// (pointer elements, VT_DECIMAL, VT_RECORD, flags, unknown types).
ULONG PlainArrayElementSize(VARTYPE vt);

// True when a scalar of vt is held entirely in the shared 16 bytes.
bool IsPlainScalarType(VARTYPE vt);

}  // namespace talvorn
