// Builders of the two OPC DA 1.0 data streams an OPC server delivers through
// IAdviseSink::OnDataChange, byte for byte as a DA 1.0 server lays them out:
//
// DataStreamBuilder, "OPCSTMFORMATDATATIME":
//   OPCGROUPHEADER (20 bytes: dwSize, dwItemCount, hClientGroup,
//   dwTransactionID, hrStatus), then dwItemCount OPCITEMHEADER1 records
//   (20 bytes: hClient, dwValueOffset, wQuality, wReserved, ftTimeStampItem),
//   then one value record per item at its dwValueOffset: the 16-byte image of
//   the VARIANT; for VT_BSTR followed by the byte length L (4 bytes), the L
//   bytes of characters and a 2-byte null; for VT_ARRAY followed by the
//   24-byte image of a one-dimensional SAFEARRAY descriptor (cDims, fFeatures,
//   cbElements, cLocks, pvData, cElements, lLbound) and the element data.
//   Pointer fields inside images (bstrVal, parray, pvData) carry a poison
//   value (PointerImage, default 0x0BAD0BAD): a reader that follows them
//   crashes instead of reading something plausible.
//
// WriteCompleteStreamBuilder, "OPCSTMFORMATWRITECOMPLETE":
//   OPCGROUPHEADERWRITE (16 bytes: dwItemCount, hClientGroup,
//   dwTransactionID, hrStatus), then dwItemCount OPCITEMHEADERWRITE records
//   (8 bytes: hClient, dwError).
//
// Build() returns the bytes; PutU32/PutU16/GetU32 and the offset accessors let
// a test corrupt any field afterwards (a wrong dwSize, an offset past the end,
// a truncated record).
//
//   auto bytes = DataStreamBuilder().Transaction(0)
//                    .Item(1000, OwnedVariant::I4(42))
//                    .Item(1001, OwnedVariant::Str(L"abc"), OPC_QUALITY_BAD)
//                    .Build();
//   group.DeliverStream(CfDataTime(), bytes);
//
// Ownership: builders own copies of everything added.
// Threading: none.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "opcda.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {

// The clipboard formats of the two streams (RegisterClipboardFormatW).
UINT CfDataTime();
UINT CfWriteComplete();

// A UTC FILETIME from calendar fields.
FILETIME UtcFileTime(int year, int month, int day, int hour, int minute, int second, int ms = 0);
// The timestamp builders use when none is given: 2020-01-01 12:00:00 UTC.
FILETIME DefaultTimeStamp();

void PutU32(std::vector<BYTE>& bytes, size_t offset, DWORD value);
void PutU16(std::vector<BYTE>& bytes, size_t offset, WORD value);
DWORD GetU32(const std::vector<BYTE>& bytes, size_t offset);
WORD GetU16(const std::vector<BYTE>& bytes, size_t offset);

class DataStreamBuilder {
public:
    static constexpr size_t kGroupHeaderSize = 20;
    static constexpr size_t kItemHeaderSize = 20;
    static constexpr DWORD kDefaultPointerImage = 0x0BAD0BAD;

    DataStreamBuilder& Transaction(DWORD id) { m_transaction = id; return *this; }
    DataStreamBuilder& ClientGroup(OPCHANDLE h) { m_clientGroup = h; return *this; }
    DataStreamBuilder& Status(HRESULT hr) { m_status = hr; return *this; }
    // Filler bytes (0xCC) before every value record, so that records are
    // found through their offsets and not by walking.
    DataStreamBuilder& Padding(size_t bytes) { m_padding = bytes; return *this; }
    DataStreamBuilder& PointerImage(DWORD value) { m_pointerImage = value; return *this; }

    // A value as a DA 1.0 server writes it: VT_BSTR as a string record,
    // VT_ARRAY (one dimension) as a descriptor record with the element data,
    // anything else as its 16-byte image (by-reference and object VARIANTs
    // included, pointer and all).
    DataStreamBuilder& Item(OPCHANDLE hClient, const VARIANT& value, WORD quality = OPC_QUALITY_GOOD,
                            FILETIME timeStamp = DefaultTimeStamp());
    DataStreamBuilder& Item(OPCHANDLE hClient, const OwnedVariant& value, WORD quality = OPC_QUALITY_GOOD,
                            FILETIME timeStamp = DefaultTimeStamp()) {
        return Item(hClient, value.get(), quality, timeStamp);
    }
    // A string record whose L may disagree with the characters (an odd L, or
    // more than is there).
    DataStreamBuilder& StringItem(OPCHANDLE hClient, const std::wstring& chars, std::optional<DWORD> byteLength,
                                  WORD quality = OPC_QUALITY_GOOD, FILETIME timeStamp = DefaultTimeStamp());
    // An array record with every descriptor field chosen; `data` supplies
    // `dataBytes` bytes of element data (which need not be cElements x
    // cbElements).
    DataStreamBuilder& ArrayItem(OPCHANDLE hClient, VARTYPE elementType, DWORD cbElements, DWORD cElements,
                                 LONG lLbound, const void* data, size_t dataBytes,
                                 WORD quality = OPC_QUALITY_GOOD, FILETIME timeStamp = DefaultTimeStamp(),
                                 WORD cDims = 1, WORD fFeatures = 0);
    // A value record given byte for byte.
    DataStreamBuilder& RawItem(OPCHANDLE hClient, std::vector<BYTE> valueRecord, WORD quality = OPC_QUALITY_GOOD,
                               FILETIME timeStamp = DefaultTimeStamp());

    size_t ItemCount() const { return m_items.size(); }
    // Offsets in the built stream.
    static size_t ItemHeaderOffset(size_t i) { return kGroupHeaderSize + i * kItemHeaderSize; }
    size_t ValueOffset(size_t i) const;
    size_t Size() const;

    std::vector<BYTE> Build() const;

private:
    struct Entry {
        OPCHANDLE hClient;
        WORD quality;
        FILETIME timeStamp;
        std::vector<BYTE> record;
    };
    std::vector<BYTE> Image(VARTYPE vt, const void* value8) const;

    DWORD m_transaction = 0;
    OPCHANDLE m_clientGroup = 0;
    HRESULT m_status = S_OK;
    size_t m_padding = 0;
    DWORD m_pointerImage = kDefaultPointerImage;
    std::vector<Entry> m_items;
};

class WriteCompleteStreamBuilder {
public:
    static constexpr size_t kGroupHeaderSize = 16;
    static constexpr size_t kItemSize = 8;

    WriteCompleteStreamBuilder& Transaction(DWORD id) { m_transaction = id; return *this; }
    WriteCompleteStreamBuilder& ClientGroup(OPCHANDLE h) { m_clientGroup = h; return *this; }
    WriteCompleteStreamBuilder& Status(HRESULT hr) { m_status = hr; return *this; }
    WriteCompleteStreamBuilder& Item(OPCHANDLE hClient, HRESULT error = S_OK) {
        m_items.push_back({hClient, error});
        return *this;
    }

    static size_t ItemOffset(size_t i) { return kGroupHeaderSize + i * kItemSize; }
    std::vector<BYTE> Build() const;

private:
    DWORD m_transaction = 0;
    OPCHANDLE m_clientGroup = 0;
    HRESULT m_status = S_OK;
    std::vector<OPCITEMHEADERWRITE> m_items;
};

}  // namespace talvorn::test
