// The tests' own reading of the OPC DA 1.0 data streams, written from the
// published record layouts (not shared with any code under test). Every
// read is bounds-checked; a stream that does not match its layout is
// rejected with the reason.
//   data streams:  group header (dwSize, dwItemCount, hClientGroup,
//                  dwTransactionID, hrStatus), then dwItemCount item headers
//                  (hClient, dwValueOffset, wQuality, wReserved and, in the
//                  time format, an 8-byte FILETIME), and at each
//                  dwValueOffset a VARIANT image followed, for
//                  VT_BSTR, by the byte length and the characters with a
//                  null terminator, or, for arrays, by a one-dimensional
//                  SAFEARRAY descriptor image (cDims, fFeatures, cbElements,
//                  cLocks, pvData, cElements, lLbound) and the elements.
//   write complete: header (dwItemCount, hClientGroup, dwTransactionID,
//                  hrStatus), then dwItemCount (hClient, dwError) records.
// A stream holds its writer's VARIANT and SAFEARRAY images. The writer here
// is the simulation server of the tests' own build, so they are this
// process's: 16 and 24 bytes in x86, 24 and 32 in x64.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <vector>

#include "SimClient.h"

namespace simtest {

constexpr size_t kVariantImage = sizeof(VARIANT);
constexpr size_t kArrayDescriptor = sizeof(SAFEARRAY);
// Fields of the descriptor image, from its start.
constexpr size_t kArrayDims = offsetof(SAFEARRAY, cDims);
constexpr size_t kArrayFeatures = offsetof(SAFEARRAY, fFeatures);
constexpr size_t kArrayElementSize = offsetof(SAFEARRAY, cbElements);
constexpr size_t kArrayLocks = offsetof(SAFEARRAY, cLocks);
constexpr size_t kArrayCount = offsetof(SAFEARRAY, rgsabound) + offsetof(SAFEARRAYBOUND, cElements);
constexpr size_t kArrayLowerBound = offsetof(SAFEARRAY, rgsabound) + offsetof(SAFEARRAYBOUND, lLbound);

struct DecodedItem {
    OPCHANDLE hClient = 0;
    DWORD valueOffset = 0;
    WORD quality = 0;
    WORD reserved = 0;
    FILETIME timestamp{};
    Var value;                 // rebuilt from the record
    DWORD recordSize = 0;      // bytes of the value record
};

struct DecodedData {
    DWORD size = 0, count = 0, hClientGroup = 0, transaction = 0;
    HRESULT status = 0;
    std::vector<DecodedItem> items;
};

struct DecodedWrite {
    DWORD count = 0, hClientGroup = 0, transaction = 0;
    HRESULT status = 0;
    std::vector<std::pair<OPCHANDLE, HRESULT>> items;
};

bool DecodeDataStream(const std::vector<BYTE>& bytes, bool withTime, DecodedData* out, std::string* why);
bool DecodeWriteComplete(const std::vector<BYTE>& bytes, DecodedWrite* out, std::string* why);

}  // namespace simtest
