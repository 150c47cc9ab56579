/*
 * Encodes OPC notices as raw bytes. Adding an item to DataStreamBuilder encodes its value record
 * at once and queues it; Build() later writes the group header, the item headers and then the
 * queued records, taking the offsets from ValueOffset. Transaction, ClientGroup, Status and
 * Padding can therefore be set at any time before Build(), while PointerImage affects only the
 * records added after it. WriteCompleteStreamBuilder has fixed-size items, so it needs no offsets.
 */
#include "support/StreamBuilder.h"

#include <cstring>

namespace talvorn::test {
namespace {

void Append(std::vector<BYTE>& out, const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    out.insert(out.end(), b, b + n);
}

// The integer's memory is appended as it lies, so the stream has the machine's own byte order.
void AppendU32(std::vector<BYTE>& out, DWORD v) { Append(out, &v, 4); }
void AppendU16(std::vector<BYTE>& out, WORD v) { Append(out, &v, 2); }

}  // namespace

UINT CfDataTime() { return RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"); }
UINT CfWriteComplete() { return RegisterClipboardFormatW(L"OPCSTMFORMATWRITECOMPLETE"); }

FILETIME UtcFileTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    st.wMilliseconds = static_cast<WORD>(ms);
    FILETIME ft{};
    // A date that does not exist, such as month 13, makes the conversion fail and leaves the zero
    // FILETIME.
    SystemTimeToFileTime(&st, &ft);
    return ft;
}

FILETIME DefaultTimeStamp() { return UtcFileTime(2020, 1, 1, 12, 0, 0); }

void PutU32(std::vector<BYTE>& bytes, size_t offset, DWORD value) {
    // Writing past the end grows the buffer, with zeros in any gap: offset 2 in an empty vector
    // gives 6 bytes, the first two zero. Within the buffer the bytes are overwritten in place and
    // the size stays.
    if (offset + 4 > bytes.size()) bytes.resize(offset + 4);
    memcpy(&bytes[offset], &value, 4);
}

void PutU16(std::vector<BYTE>& bytes, size_t offset, WORD value) {
    if (offset + 2 > bytes.size()) bytes.resize(offset + 2);
    memcpy(&bytes[offset], &value, 2);
}

DWORD GetU32(const std::vector<BYTE>& bytes, size_t offset) {
    DWORD v = 0;
    // A field that does not lie wholly inside the buffer reads as 0, which looks the same as a
    // stored 0, so check the size first where that matters.
    if (offset + 4 <= bytes.size()) memcpy(&v, &bytes[offset], 4);
    return v;
}

WORD GetU16(const std::vector<BYTE>& bytes, size_t offset) {
    WORD v = 0;
    if (offset + 2 <= bytes.size()) memcpy(&v, &bytes[offset], 2);
    return v;
}

// Makes the 16 bytes that open a string or array record: the type tag at 0, the value at 8,
// everything else zero. Without value8 the 4-byte pointer image goes to offset 8, and bytes 12 to
// 15 stay zero.
std::vector<BYTE> DataStreamBuilder::Image(VARTYPE vt, const void* value8) const {
    std::vector<BYTE> image(16, 0);
    memcpy(&image[0], &vt, 2);
    if (value8) {
        memcpy(&image[8], value8, 8);
    } else {
        memcpy(&image[8], &m_pointerImage, 4);
    }
    return image;
}

DataStreamBuilder& DataStreamBuilder::Item(OPCHANDLE hClient, const VARIANT& value, WORD quality,
                                           FILETIME timeStamp) {
    if (value.vt == VT_BSTR) {
        // A null BSTR is encoded like an empty string, as a record of 16 + 4 + 0 + 2 = 22 bytes.
        // The length comes from SysStringLen, so embedded nulls survive.
        std::wstring chars(value.bstrVal ? value.bstrVal : L"", value.bstrVal ? SysStringLen(value.bstrVal) : 0);
        return StringItem(hClient, chars, std::nullopt, quality, timeStamp);
    }
    if ((value.vt & VT_ARRAY) && !(value.vt & VT_BYREF) && value.parray) {
        const SAFEARRAY* psa = value.parray;
        // The data size is the element size times the extent of every dimension: three VT_I4
        // values give 4 * 3 = 12 bytes. The descriptor still carries only the first stored bound,
        // though cDims is passed on as it is.
        size_t total = psa->cbElements;
        for (USHORT d = 0; d < psa->cDims; ++d) total *= psa->rgsabound[d].cElements;
        if (psa->cDims == 0) total = 0;
        return ArrayItem(hClient, static_cast<VARTYPE>(value.vt & ~VT_ARRAY), psa->cbElements,
                         psa->cDims ? psa->rgsabound[0].cElements : 0, psa->cDims ? psa->rgsabound[0].lLbound : 0,
                         psa->pvData, total, quality, timeStamp, psa->cDims, psa->fFeatures);
    }
    std::vector<BYTE> record(16);
    // Only the first 16 bytes are taken, because the stream uses the 32-bit VARIANT size while an
    // x64 VARIANT has 24. Scalars such as VT_I4 and VT_R8 lie wholly within them.
    memcpy(&record[0], &value, 16);
    m_items.push_back({hClient, quality, timeStamp, std::move(record)});
    return *this;
}

DataStreamBuilder& DataStreamBuilder::StringItem(OPCHANDLE hClient, const std::wstring& chars,
                                                 std::optional<DWORD> byteLength, WORD quality,
                                                 FILETIME timeStamp) {
    std::vector<BYTE> record = Image(VT_BSTR, nullptr);
    // The length counts bytes, not characters, and excludes the terminator: "abc" gives 6 and a
    // 28-byte record. A given byteLength changes only this field; the characters that follow are
    // still written in full.
    AppendU32(record, byteLength ? *byteLength : static_cast<DWORD>(chars.size() * sizeof(wchar_t)));
    Append(record, chars.data(), chars.size() * sizeof(wchar_t));
    AppendU16(record, 0);
    m_items.push_back({hClient, quality, timeStamp, std::move(record)});
    return *this;
}

DataStreamBuilder& DataStreamBuilder::ArrayItem(OPCHANDLE hClient, VARTYPE elementType, DWORD cbElements,
                                                DWORD cElements, LONG lLbound, const void* data,
                                                size_t dataBytes, WORD quality, FILETIME timeStamp,
                                                WORD cDims, WORD fFeatures) {
    // The order of the appends below is the descriptor's layout, 24 bytes in all, so the element
    // data starts at offset 40 of the record. The three VT_I4 values above make a record of 52
    // bytes.
    std::vector<BYTE> record = Image(static_cast<VARTYPE>(VT_ARRAY | elementType), nullptr);
    AppendU16(record, cDims);
    AppendU16(record, fFeatures);
    AppendU32(record, cbElements);
    AppendU32(record, 0);  // cLocks
    AppendU32(record, m_pointerImage);  // pvData
    AppendU32(record, cElements);
    AppendU32(record, static_cast<DWORD>(lLbound));
    if (dataBytes) Append(record, data, dataBytes);
    m_items.push_back({hClient, quality, timeStamp, std::move(record)});
    return *this;
}

DataStreamBuilder& DataStreamBuilder::RawItem(OPCHANDLE hClient, std::vector<BYTE> valueRecord, WORD quality,
                                              FILETIME timeStamp) {
    m_items.push_back({hClient, quality, timeStamp, std::move(valueRecord)});
    return *this;
}

size_t DataStreamBuilder::ValueOffset(size_t i) const {
    // Records start after all the item headers, so adding an item moves every offset. With two
    // VT_I4 items and no padding the first record is at 20 + 2 * 20 = 60 and the second at 76;
    // with padding 4 they are at 64 and 84.
    size_t offset = ItemHeaderOffset(m_items.size());
    for (size_t k = 0; k < i && k < m_items.size(); ++k) offset += m_padding + m_items[k].record.size();
    return offset + m_padding;
}

size_t DataStreamBuilder::Size() const {
    // The stream ends with the last record, with no padding after it.
    return m_items.empty() ? kGroupHeaderSize : ValueOffset(m_items.size() - 1) + m_items.back().record.size();
}

std::vector<BYTE> DataStreamBuilder::Build() const {
    std::vector<BYTE> out;
    OPCGROUPHEADER header{};
    // Size() and ValueOffset() predict the layout before the records are written, so the loops
    // below must keep to the same order and padding.
    header.dwSize = static_cast<DWORD>(Size());
    header.dwItemCount = static_cast<DWORD>(m_items.size());
    header.hClientGroup = m_clientGroup;
    header.dwTransactionID = m_transaction;
    header.hrStatus = m_status;
    static_assert(sizeof(OPCGROUPHEADER) == kGroupHeaderSize, "OPCGROUPHEADER layout");
    static_assert(sizeof(OPCITEMHEADER1) == kItemHeaderSize, "OPCITEMHEADER1 layout");
    Append(out, &header, sizeof header);
    for (size_t i = 0; i < m_items.size(); ++i) {
        OPCITEMHEADER1 item{};
        item.hClient = m_items[i].hClient;
        item.dwValueOffset = static_cast<DWORD>(ValueOffset(i));
        item.wQuality = m_items[i].quality;
        item.ftTimeStampItem = m_items[i].timeStamp;
        Append(out, &item, sizeof item);
    }
    for (const Entry& e : m_items) {
        // The filler goes before each record, the first included, which matches the padding
        // ValueOffset adds.
        out.insert(out.end(), m_padding, 0xCC);
        Append(out, e.record.data(), e.record.size());
    }
    return out;
}

std::vector<BYTE> WriteCompleteStreamBuilder::Build() const {
    static_assert(sizeof(OPCGROUPHEADERWRITE) == kGroupHeaderSize, "OPCGROUPHEADERWRITE layout");
    static_assert(sizeof(OPCITEMHEADERWRITE) == kItemSize, "OPCITEMHEADERWRITE layout");
    std::vector<BYTE> out;
    OPCGROUPHEADERWRITE header{};
    // This header has no size field, so the item count alone tells a reader where the stream ends.
    header.dwItemCount = static_cast<DWORD>(m_items.size());
    header.hClientGroup = m_clientGroup;
    header.dwTransactionID = m_transaction;
    header.hrStatus = m_status;
    Append(out, &header, sizeof header);
    for (const OPCITEMHEADERWRITE& item : m_items) Append(out, &item, sizeof item);
    return out;
}

}  // namespace talvorn::test
