#include "Streams.h"

#include <cstring>

#include "Values.h"

namespace talvorn::sim {
namespace {

constexpr size_t kVariantImage = 16;
constexpr size_t kArrayDescriptor = 24;  // SAFEARRAY with one SAFEARRAYBOUND

size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

ULONG ArrayCount(const SAFEARRAY* psa) { return psa ? psa->rgsabound[0].cElements : 0; }

size_t ValueRecordSize(const VARIANT& v) {
    if (v.vt == VT_BSTR) return kVariantImage + 4 + SysStringByteLen(v.bstrVal) + 2;
    if (v.vt & VT_ARRAY) {
        const SAFEARRAY* psa = v.parray;
        return kVariantImage + kArrayDescriptor + (psa ? static_cast<size_t>(psa->cbElements) * ArrayCount(psa) : 0);
    }
    return kVariantImage;
}

void Put32(BYTE* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(BYTE* p, uint16_t v) { std::memcpy(p, &v, 2); }

void WriteValueRecord(const VARIANT& v, BYTE* p) {
    std::memcpy(p, &v, kVariantImage);
    if (v.vt == VT_BSTR) {
        std::memset(p + 8, 0, 8);  // the pointer means nothing to the receiver
        const UINT bytes = SysStringByteLen(v.bstrVal);
        Put32(p + 16, bytes);
        if (bytes) std::memcpy(p + 20, v.bstrVal, bytes);
        Put16(p + 20 + bytes, 0);
        return;
    }
    if (v.vt & VT_ARRAY) {
        std::memset(p + 8, 0, 8);
        const SAFEARRAY* psa = v.parray;
        BYTE* d = p + kVariantImage;
        std::memset(d, 0, kArrayDescriptor);
        if (!psa) return;
        Put16(d + 0, 1);                         // cDims
        Put16(d + 2, psa->fFeatures);            // fFeatures
        Put32(d + 4, psa->cbElements);           // cbElements
        Put32(d + 8, 0);                         // cLocks
        Put32(d + 12, 0);                        // pvData
        Put32(d + 16, ArrayCount(psa));          // rgsabound[0].cElements
        Put32(d + 20, static_cast<uint32_t>(psa->rgsabound[0].lLbound));
        const size_t bytes = static_cast<size_t>(psa->cbElements) * ArrayCount(psa);
        if (bytes) std::memcpy(d + kArrayDescriptor, psa->pvData, bytes);
    }
}

StreamFormats g_formats;

}  // namespace

std::vector<BYTE> BuildDataStream(bool withTime, OPCHANDLE hClientGroup, DWORD transactionId,
                                  const std::vector<StreamItem>& items) {
    const size_t headerSize = withTime ? sizeof(OPCITEMHEADER1) : sizeof(OPCITEMHEADER2);
    static_assert(sizeof(OPCGROUPHEADER) == 20 && sizeof(OPCITEMHEADER1) == 20 && sizeof(OPCITEMHEADER2) == 12,
                  "published stream record sizes");
    size_t total = sizeof(OPCGROUPHEADER) + headerSize * items.size();
    std::vector<size_t> offsets(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        total = Align8(total);
        offsets[i] = total;
        total += ValueRecordSize(items[i].value.get());
    }
    std::vector<BYTE> out(total, 0);
    bool allGood = true;
    for (size_t i = 0; i < items.size(); ++i) {
        const StreamItem& it = items[i];
        if ((it.quality & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD) allGood = false;
        BYTE* h = out.data() + sizeof(OPCGROUPHEADER) + headerSize * i;
        if (withTime) {
            OPCITEMHEADER1 rec = {it.hClient, static_cast<DWORD>(offsets[i]), it.quality, 0, it.timestamp};
            std::memcpy(h, &rec, sizeof rec);
        } else {
            OPCITEMHEADER2 rec = {it.hClient, static_cast<DWORD>(offsets[i]), it.quality, 0};
            std::memcpy(h, &rec, sizeof rec);
        }
        WriteValueRecord(it.value.get(), out.data() + offsets[i]);
    }
    OPCGROUPHEADER gh = {static_cast<DWORD>(total), static_cast<DWORD>(items.size()), hClientGroup, transactionId,
                         allGood ? S_OK : S_FALSE};
    std::memcpy(out.data(), &gh, sizeof gh);
    return out;
}

std::vector<BYTE> BuildWriteCompleteStream(OPCHANDLE hClientGroup, DWORD transactionId,
                                           const std::vector<WriteResult>& results) {
    static_assert(sizeof(OPCGROUPHEADERWRITE) == 16 && sizeof(OPCITEMHEADERWRITE) == 8,
                  "published stream record sizes");
    std::vector<BYTE> out(sizeof(OPCGROUPHEADERWRITE) + sizeof(OPCITEMHEADERWRITE) * results.size());
    bool allOk = true;
    for (size_t i = 0; i < results.size(); ++i) {
        if (FAILED(results[i].error)) allOk = false;
        OPCITEMHEADERWRITE rec = {results[i].hClient, results[i].error};
        std::memcpy(out.data() + sizeof(OPCGROUPHEADERWRITE) + sizeof rec * i, &rec, sizeof rec);
    }
    OPCGROUPHEADERWRITE gh = {static_cast<DWORD>(results.size()), hClientGroup, transactionId, allOk ? S_OK : S_FALSE};
    std::memcpy(out.data(), &gh, sizeof gh);
    return out;
}

const StreamFormats& StreamFormats::Get() { return g_formats; }

void StreamFormats::Register() {
    g_formats.data = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(OPC_STREAM_FORMAT_DATA));
    g_formats.dataTime = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(OPC_STREAM_FORMAT_DATATIME));
    g_formats.writeComplete = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(OPC_STREAM_FORMAT_WRITECOMPLETE));
}

}  // namespace talvorn::sim
