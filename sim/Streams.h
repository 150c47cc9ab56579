// Builds the OPC DA 1.0 data streams a group sends through
// IAdviseSink::OnDataChange:
//   "OPCSTMFORMATDATATIME"  OPCGROUPHEADER, OPCITEMHEADER1 records, values
//   "OPCSTMFORMATDATA"      OPCGROUPHEADER, OPCITEMHEADER2 records, values
//   "OPCSTMFORMATWRITECOMPLETE"  OPCGROUPHEADERWRITE, OPCITEMHEADERWRITE records
// A value record is the image of the VARIANT in this process's own layout
// (16 bytes for x86, 24 for x64: vt and the value's own bytes; reserved
// words, pointers and the rest of the union zero), followed for VT_BSTR by
// the byte length and the characters with a null terminator, and for arrays
// by the image of a one-dimensional SAFEARRAY descriptor (24 or 32 bytes)
// and the element data (for a VARIANT array, one such image per element). Value
// records start on 8-byte boundaries; each is found through its item's
// dwValueOffset.
// Threading: pure functions, any thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

#include "Com.h"
#include "opcda.h"

namespace talvorn::sim {

struct StreamItem {
    OPCHANDLE hClient = 0;
    WORD quality = 0;
    FILETIME timestamp{};
    Variant value;  // fixed scalar, VT_BSTR, or a 1-D array of fixed elements / numeric VARIANTs
};

// hrStatus of the group header is S_FALSE when any item's quality is not good.
std::vector<BYTE> BuildDataStream(bool withTime, OPCHANDLE hClientGroup, DWORD transactionId,
                                  const std::vector<StreamItem>& items);

struct WriteResult {
    OPCHANDLE hClient;
    HRESULT error;
};
// hrStatus is S_FALSE when any item failed.
std::vector<BYTE> BuildWriteCompleteStream(OPCHANDLE hClientGroup, DWORD transactionId,
                                           const std::vector<WriteResult>& results);

// The clipboard formats of the three streams, registered at start.
struct StreamFormats {
    CLIPFORMAT data = 0, dataTime = 0, writeComplete = 0;
    static const StreamFormats& Get();
    static void Register();
};

}  // namespace talvorn::sim
