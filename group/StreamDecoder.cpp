// Decoding of the posted stream copies into the item cache. The server
// object's window-message handlers hand the copies over (server/Delivery.cpp).
//
// A stream is judged whole first (notify/StreamLayout.h), storing no
// record, and then applied record by record from the same bytes; one that
// does not hold together is dropped before anything is touched: no transaction is
// consumed, no item changes, no callback is made. A value that cannot be
// rebuilt without copying a foreign pointer, or whose string or array cannot
// be allocated, is stored as VT_EMPTY with quality bad (0x00); the other
// items of the stream are decoded as usual.
//
// A record whose handle the group no longer holds is skipped: the client
// may remove items while streams for them wait in the window's queue, and
// the other items of such a stream, and the completion it carries, must
// still arrive. A stream whose every record was skipped has nothing left to
// report and makes no callback; a completion still ends its transaction.
//
// Threading: the thread that owns the server object's notification window,
// during its message dispatch; callbacks made from here may dispatch further
// notifications before the current one has finished.
#include <cstring>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/DateTime.h"
#include "frame/Scoped.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "item/Quality.h"
#include "notify/Notices.h"
#include "notify/StreamLayout.h"
#include "notify/StreamParser.h"
#include "notify/UpdateMailbox.h"

namespace talvorn {

namespace {

// Builds the value a parsed record stands for into *out (empty on entry).
// False when it cannot be built; *out is then still empty.
bool BuildValue(const ParsedValue& value, VARIANT* out) {
    switch (value.form) {
    case ValueForm::Image:
        std::memcpy(out, value.image, kVariantImageSize);
        return true;
    case ValueForm::String: {
        BSTR s = SysAllocStringLen(nullptr, value.chars);
        if (!s) return false;
        if (value.chars) std::memcpy(s, value.payload, static_cast<size_t>(value.chars) * sizeof(WCHAR));
        std::memcpy(out, value.image, kVariantImageSize);
        out->bstrVal = s;
        return true;
    }
    case ValueForm::Array: {
        // Lower bound 0, whatever the stream's descriptor says.
        ScopedSafeArray array(SafeArrayCreateVector(value.elementVt, 0, value.cElements));
        if (!array.get()) return false;
        if (value.cElements) {
            void* data = nullptr;
            if (FAILED(SafeArrayAccessData(array.get(), &data))) return false;
            std::memcpy(data, value.payload, static_cast<size_t>(value.cElements) * value.cbElements);
            SafeArrayUnaccessData(array.get());
        }
        std::memcpy(out, value.image, kVariantImageSize);
        out->parray = array.release();
        return true;
    }
    case ValueForm::Unrebuildable:
        break;
    }
    return false;
}

// Writes one parsed record into the item's cache; stamps converts the
// timestamps of the stream the record belongs to.
void UpdateItem(OPCItem* item, const ParsedDataItem& record, FileTimeBatch* stamps) {
    // A timestamp that cannot be converted keeps the item's previous DATE.
    DateTime stamp = item->TimeStamp();
    stamps->Assign(&stamp, record.ftTimeStamp);
    // A string as long as the cached one (a counter's text, a fixed-width
    // field) goes over it.
    if (record.value.form == ValueForm::String &&
        item->RewriteCachedString(record.value.image, record.value.payload, record.value.chars, record.wQuality,
                                  stamp))
        return;
    VARIANT value;
    VariantInit(&value);
    const bool built = BuildValue(record.value, &value);
    item->UpdateCache(&value, built ? record.wQuality : kQualityBad, stamp);
}

}  // namespace

void OPCGroup::ProcessDataStream(const BYTE* stream, size_t size) {
    if (!stream) return;
    // Judged whole, in the layout its writer used (which this group's
    // streams tell), before any record is applied; nothing of it is kept
    // but the header.
    DataStreamHeader header;
    StreamLayout layout = StreamLayout::Unknown;
    if (m_pMailbox->Layouts().Scan(stream, size, &header, &layout) != ParseResult::Ok) return;

    std::vector<OPCItem*> updated;
    try {
        updated.reserve(header.dwItemCount);
    } catch (...) {
        return;
    }

    if (header.dwTransactionID != 0) {
        // A completion of a read or refresh, delivered whatever the active
        // flag; one that is not pending (cancelled, delivered twice) is not.
        auto it = m_mapReadTransactions.find(header.dwTransactionID);
        if (it == m_mapReadTransactions.end()) return;
        m_mapReadTransactions.erase(it);
    } else if (!m_bActive) {
        return;
    }

    FileTimeBatch stamps;
    const WriterLayout& writer = LayoutOf(layout);
    ParsedDataItem record;
    for (size_t i = 0; i < header.dwItemCount; ++i) {
        // Every record reads as it did when the stream was judged.
        if (ReadDataRecord(stream, header, i, writer, &record) != ParseResult::Ok) break;
        auto it = m_mapItems.find(record.hClient);
        if (it == m_mapItems.end() || !it->second) continue;
        UpdateItem(it->second, record, &stamps);
        updated.push_back(it->second);
    }
    if (updated.empty() && header.dwItemCount) return;
    FireDataChange(updated.data(), static_cast<LONG>(updated.size()));
}

void OPCGroup::ProcessWriteCompleteStream(const BYTE* stream, size_t size) {
    if (!stream) return;
    ParsedWriteCompleteStream parsed;
    if (ParseWriteCompleteStream(stream, size, &parsed) != ParseResult::Ok) return;

    std::vector<OPCItem*> updated;
    try {
        updated.reserve(parsed.items.size());
    } catch (...) {
        return;
    }

    // The identifier 0 is no subscription here: only pending writes count.
    auto pending = m_mapWriteTransactions.find(parsed.dwTransactionID);
    if (pending == m_mapWriteTransactions.end()) return;
    m_mapWriteTransactions.erase(pending);

    for (const ParsedWriteItem& record : parsed.items) {
        auto it = m_mapItems.find(record.hClient);
        if (it == m_mapItems.end() || !it->second) continue;
        it->second->SetWriteError(record.hrError);
        updated.push_back(it->second);
    }
    if (updated.empty() && !parsed.items.empty()) return;
    FireWriteComplete(updated.data(), static_cast<LONG>(updated.size()));
}

}  // namespace talvorn
