/*
 * Turns the raw bytes of a received stream back into headers, item values and error codes that a
 * test can compare. Both decoders wrap the bytes in a Cursor, reset the output, read the fixed
 * header and check the total size before they walk the records. For data streams, each item header
 * gives an offset from which DecodeValue rebuilds the value. A mismatch ends the decoding with
 * false and a reason in *why, and the output may then be partly filled. Nothing is kept between
 * calls.
 */
#include "StreamDecoder.h"

#include <cstring>

namespace simtest {
namespace {

// Holds a reference to the bytes, so the vector must outlive the cursor. Offsets count from the
// start of the stream, and a failed read leaves its destination untouched.
class Cursor {
public:
    Cursor(const std::vector<BYTE>& b) : m_b(b) {}
    bool U16(size_t at, WORD* v) const { return Copy(at, v, 2); }
    bool U32(size_t at, DWORD* v) const { return Copy(at, v, 4); }
    bool Bytes(size_t at, void* dst, size_t n) const { return Copy(at, dst, n); }
    // Comparing n with the space left avoids at + n, which could wrap. With 20 bytes, at 18 and n
    // 4, the space left is 2 and the answer is false.
    bool Has(size_t at, size_t n) const { return at <= m_b.size() && n <= m_b.size() - at; }
    // Does no check of its own, so Has must have covered the range first.
    const BYTE* At(size_t at) const { return m_b.data() + at; }

private:
    bool Copy(size_t at, void* dst, size_t n) const {
        if (!Has(at, n)) return false;
        std::memcpy(dst, m_b.data() + at, n);
        return true;
    }
    const std::vector<BYTE>& m_b;
};

// A result of 0 means the type has no fixed size here, and DecodeValue uses that to refuse a
// scalar.
UINT FixedSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_R8: case VT_CY: case VT_DATE: case VT_I8: case VT_UI8: return 8;
    case VT_VARIANT: return kVariantImage;
    default: return 0;
    }
}

bool DecodeValue(const Cursor& c, size_t at, DecodedItem* item, std::string* why) {
    BYTE image[kVariantImage];
    if (!c.Bytes(at, image, kVariantImage)) { *why = "VARIANT image beyond the stream"; return false; }
    VARTYPE vt;
    std::memcpy(&vt, image, 2);
    VARIANT& v = item->value.v;
    // From here the item holds VT_EMPTY until a value is complete, so a failed decode leaves
    // nothing half-built for Var to clear.
    VariantClear(&v);
    // The pointer inside the image means nothing to the reader and is ignored. In x64, "Hi there"
    // takes 24 + 4 + 16 + 2 = 46 bytes: image, length, characters, terminator.
    if (vt == VT_BSTR) {
        DWORD len = 0;
        const size_t chars = at + kVariantImage + 4;
        if (!c.U32(at + kVariantImage, &len)) { *why = "BSTR length beyond the stream"; return false; }
        if (len % 2) { *why = "odd BSTR byte length"; return false; }
        WORD terminator = 1;
        if (!c.Has(chars, len) || !c.U16(chars + len, &terminator)) { *why = "BSTR characters beyond the stream"; return false; }
        if (terminator != 0) { *why = "BSTR without null terminator"; return false; }
        v.vt = VT_BSTR;
        // The length is passed explicitly, so null characters inside the text survive.
        v.bstrVal = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(c.At(chars)), len / 2);
        item->recordSize = static_cast<DWORD>(kVariantImage + 4 + len + 2);
        return true;
    }
    if (vt & VT_ARRAY) {
        WORD cDims = 0, features = 0;
        DWORD cbElements = 0, cLocks = 0, cElements = 0, lbound = 0;
        const size_t d = at + kVariantImage;
        if (!c.U16(d + kArrayDims, &cDims) || !c.U16(d + kArrayFeatures, &features) ||
            !c.U32(d + kArrayElementSize, &cbElements) || !c.U32(d + kArrayLocks, &cLocks) ||
            !c.U32(d + kArrayCount, &cElements) || !c.U32(d + kArrayLowerBound, &lbound) ||
            !c.Has(d, kArrayDescriptor)) {
            *why = "array descriptor beyond the stream";
            return false;
        }
        const VARTYPE elem = static_cast<VARTYPE>(vt & VT_TYPEMASK);
        if (cDims != 1) { *why = "array with cDims != 1"; return false; }
        if (cbElements != FixedSize(elem)) { *why = "cbElements does not match the element type"; return false; }
        const size_t bytes = static_cast<size_t>(cbElements) * cElements;
        if (!c.Has(d + kArrayDescriptor, bytes)) { *why = "array data beyond the stream"; return false; }
        // The rebuilt array starts at index 0, whatever lower bound the descriptor gave.
        SAFEARRAY* psa = SafeArrayCreateVector(elem, 0, cElements);
        if (!psa) { *why = "cannot rebuild array"; return false; }
        if (bytes) std::memcpy(psa->pvData, c.At(d + kArrayDescriptor), bytes);
        v.vt = vt;
        v.parray = psa;
        item->recordSize = static_cast<DWORD>(kVariantImage + kArrayDescriptor + bytes);
        return true;
    }
    // VT_EMPTY also has size 0 but is a legal value, hence the exception.
    if (vt != VT_EMPTY && FixedSize(vt) == 0) { *why = "unexpected VARIANT type in stream"; return false; }
    // vt and the value: within the first 16 bytes of either image.
    std::memcpy(&v, image, 16);
    item->recordSize = static_cast<DWORD>(kVariantImage);
    return true;
}

}  // namespace

bool DecodeDataStream(const std::vector<BYTE>& bytes, bool withTime, DecodedData* out, std::string* why) {
    Cursor c(bytes);
    *out = DecodedData{};
    DWORD status = 0;
    if (!c.U32(0, &out->size) || !c.U32(4, &out->count) || !c.U32(8, &out->hClientGroup) ||
        !c.U32(12, &out->transaction) || !c.U32(16, &status)) {
        *why = "group header beyond the stream";
        return false;
    }
    out->status = static_cast<HRESULT>(status);
    if (out->size != bytes.size()) { *why = "dwSize differs from the bytes received"; return false; }
    const size_t headerSize = withTime ? 20 : 12;
    // Seven items end at 20 + 20 * 7 = 160 with times and at 20 + 12 * 7 = 104 without.
    const size_t headersEnd = 20 + headerSize * out->count;
    // This one check covers every header read in the loop, which is why their results are not
    // tested.
    if (!c.Has(0, headersEnd)) { *why = "item headers beyond the stream"; return false; }
    for (DWORD i = 0; i < out->count; ++i) {
        const size_t h = 20 + headerSize * i;
        DecodedItem item;
        c.U32(h, &item.hClient);
        c.U32(h + 4, &item.valueOffset);
        c.U16(h + 8, &item.quality);
        c.U16(h + 10, &item.reserved);
        if (withTime) c.Bytes(h + 12, &item.timestamp, 8);
        if (item.valueOffset < headersEnd) { *why = "value record overlaps the item headers"; return false; }
        if (!DecodeValue(c, item.valueOffset, &item, why)) return false;
        // Var declares copying but no move, so the value is still duplicated with VariantCopy
        // here.
        out->items.push_back(std::move(item));
    }
    return true;
}

bool DecodeWriteComplete(const std::vector<BYTE>& bytes, DecodedWrite* out, std::string* why) {
    Cursor c(bytes);
    *out = DecodedWrite{};
    DWORD status = 0;
    if (!c.U32(0, &out->count) || !c.U32(4, &out->hClientGroup) || !c.U32(8, &out->transaction) ||
        !c.U32(12, &status)) {
        *why = "header beyond the stream";
        return false;
    }
    out->status = static_cast<HRESULT>(status);
    // Three records need exactly 40 bytes. The check also keeps the reads in the loop within the
    // stream.
    if (bytes.size() != 16 + 8 * static_cast<size_t>(out->count)) { *why = "size is not 16 + 8 * count"; return false; }
    for (DWORD i = 0; i < out->count; ++i) {
        DWORD h = 0, e = 0;
        c.U32(16 + 8 * i, &h);
        c.U32(20 + 8 * i, &e);
        out->items.emplace_back(h, static_cast<HRESULT>(e));
    }
    return true;
}

}  // namespace simtest
