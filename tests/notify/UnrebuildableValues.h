// The values a data stream may carry that the layer cannot rebuild as a
// VARIANT: the parser marks each one unrebuildable instead of refusing the
// stream, and the decoder turns each into VT_EMPTY with quality bad. Both
// tests walk these one rows, so a form added for one is checked by both.
// Threading: none.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstring>
#include <vector>

#include "support/StreamBuilder.h"

namespace talvorn::test {

struct UnrebuildableValue {
    const char* label;
    VARTYPE vt;
    DWORD cbElements;   // arrays only
    WORD cDims;         // arrays only
};

inline const std::vector<UnrebuildableValue>& UnrebuildableValues() {
    static const std::vector<UnrebuildableValue> rows = {
        {"VT_DISPATCH", VT_DISPATCH, 0, 0},
        {"VT_UNKNOWN", VT_UNKNOWN, 0, 0},
        {"VT_RECORD", VT_RECORD, 0, 0},
        {"VT_VARIANT alone", VT_VARIANT, 0, 0},
        {"VT_BYREF|VT_I4", VT_BYREF | VT_I4, 0, 0},
        {"VT_BYREF|VT_BSTR", VT_BYREF | VT_BSTR, 0, 0},
        {"VT_BYREF|VT_VARIANT", VT_BYREF | VT_VARIANT, 0, 0},
        {"VT_LPSTR", VT_LPSTR, 0, 0},
        {"VT_LPWSTR", VT_LPWSTR, 0, 0},
        {"VT_PTR", VT_PTR, 0, 0},
        {"unknown 0x7FF", 0x7FF, 0, 0},
        {"unknown vt 0x0FFF", 0x0FFF, 0, 0},
        {"VT_VECTOR|VT_I4", VT_VECTOR | VT_I4, 0, 0},
        {"array of VT_BSTR", VT_ARRAY | VT_BSTR, 4, 1},
        {"array of VT_VARIANT", VT_ARRAY | VT_VARIANT, 16, 1},
        {"array of VT_DISPATCH", VT_ARRAY | VT_DISPATCH, 4, 1},
        {"array of VT_UNKNOWN", VT_ARRAY | VT_UNKNOWN, 4, 1},
        {"array of VT_RECORD", VT_ARRAY | VT_RECORD, 4, 1},
        {"array of VT_DECIMAL", VT_ARRAY | VT_DECIMAL, 16, 1},
        {"array of VT_EMPTY", VT_ARRAY | VT_EMPTY, 0, 1},
        {"array by reference", VT_ARRAY | VT_BYREF | VT_I4, 4, 1},
        {"array of VT_I4 with cbElements 2", VT_ARRAY | VT_I4, 2, 1},
        {"array of VT_I2 with cbElements 4", VT_ARRAY | VT_I2, 4, 1},
        {"array of VT_R8 with cbElements 4", VT_ARRAY | VT_R8, 4, 1},
        {"array of VT_I2 with 2 dimensions", VT_ARRAY | VT_I2, 2, 2},
        {"array of VT_I2 with 0 dimensions", VT_ARRAY | VT_I2, 2, 0},
    };
    return rows;
}

// Appends the record of `row` for item hClient: an array descriptor of two
// elements over the eight bytes of `elements`, or a 16-byte VARIANT image
// whose pointer field holds garbage no one may follow.
inline void AddUnrebuildable(DataStreamBuilder& b, OPCHANDLE hClient, const UnrebuildableValue& row,
                             const BYTE (&elements)[8], WORD quality) {
    if (row.vt & VT_ARRAY) {
        b.ArrayItem(hClient, static_cast<VARTYPE>(row.vt & ~VT_ARRAY), row.cbElements, 2, 0, elements,
                    sizeof elements, quality, DefaultTimeStamp(), row.cDims);
    } else {
        std::vector<BYTE> record(16, 0);
        std::memcpy(record.data(), &row.vt, 2);
        const DWORD pointer = 0x0BAD0BAD;
        std::memcpy(record.data() + 8, &pointer, 4);
        b.RawItem(hClient, record, quality);
    }
}

}  // namespace talvorn::test
