#include "Streams.h"

#include <cstddef>
#include <cstring>

#include "Values.h"

namespace talvorn::sim {
namespace {

// This process's own VARIANT and SAFEARRAY (with its one SAFEARRAYBOUND):
// 16 and 24 bytes when built for x86, 24 and 32 for x64. A stream holds its
// writer's images, and readers tell the two layouts apart by them.
constexpr size_t kVariantImage = sizeof(VARIANT);
constexpr size_t kArrayDescriptor = sizeof(SAFEARRAY);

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

// The image of v as a receiver reads it: vt, and the value's own
// bytes from offset 8. Everything else is zero. The reserved words and the
// rest of the union hold whatever the server's memory held (a conversion
// to a requested type leaves its own bits there), and the pointer of a
// string or an array is an address in this process, which a receiver that
// copies the image as a VARIANT would follow.
void WriteVariantImage(const VARIANT& v, BYTE* p) {
    std::memset(p, 0, kVariantImage);
    Put16(p, v.vt);
    if (v.vt == VT_DECIMAL) {
        // A DECIMAL fills the image but for the vt in its first word.
        std::memcpy(p + 2, reinterpret_cast<const BYTE*>(&v) + 2, sizeof(DECIMAL) - 2);
        return;
    }
    if (v.vt & (VT_ARRAY | VT_BYREF)) return;
    const UINT size = v.vt == VT_ERROR ? sizeof(SCODE) : ElementSize(v.vt);  // 0 for strings, empty, null
    if (size) std::memcpy(p + 8, &v.bVal, size);
}

void WriteValueRecord(const VARIANT& v, BYTE* p) {
    WriteVariantImage(v, p);
    if (v.vt == VT_BSTR) {
        const UINT bytes = SysStringByteLen(v.bstrVal);
        Put32(p + kVariantImage, bytes);
        if (bytes) std::memcpy(p + kVariantImage + 4, v.bstrVal, bytes);
        Put16(p + kVariantImage + 4 + bytes, 0);
        return;
    }
    if (v.vt & VT_ARRAY) {
        const SAFEARRAY* psa = v.parray;
        BYTE* d = p + kVariantImage;
        std::memset(d, 0, kArrayDescriptor);
        if (!psa) return;
        // cLocks and pvData stay zero.
        Put16(d + offsetof(SAFEARRAY, cDims), 1);
        Put16(d + offsetof(SAFEARRAY, fFeatures), psa->fFeatures);
        Put32(d + offsetof(SAFEARRAY, cbElements), psa->cbElements);
        Put32(d + offsetof(SAFEARRAY, rgsabound), ArrayCount(psa));
        Put32(d + offsetof(SAFEARRAY, rgsabound) + 4, static_cast<uint32_t>(psa->rgsabound[0].lLbound));
        const size_t bytes = static_cast<size_t>(psa->cbElements) * ArrayCount(psa);
        if (!bytes) return;
        if ((v.vt & VT_TYPEMASK) == VT_VARIANT && psa->cbElements == kVariantImage) {
            // Elements of a VARIANT array are images too.
            const auto* elements = static_cast<const VARIANT*>(psa->pvData);
            for (ULONG i = 0; i < ArrayCount(psa); ++i)
                WriteVariantImage(elements[i], d + kArrayDescriptor + kVariantImage * i);
            return;
        }
        std::memcpy(d + kArrayDescriptor, psa->pvData, bytes);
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
