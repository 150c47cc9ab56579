// The callback fan-out of a group: one notice per registered callback,
// handed to the owner's invokers (server/Invokers.cpp), which call the
// client's "OnDataChange" and "OnAsyncWriteComplete" by name.
//
// Re-entrancy: a callback may unregister callbacks, remove or release its
// group, release the server object, or dispatch further notifications
// through a modal loop. The fan-out therefore works on a snapshot of the
// registrations, each with a reference of its own, keeps the group and the
// server object alive until it returns, builds every array before the first
// call and calls a snapshot entry only while it is still registered (a
// callback unregistered during the fan-out is not called afterwards).
//
// Ownership: each notice carries one reference on its callback object and
// its own arrays; it belongs to the invoker once handed over.
// Threading: the notification window's thread.
#include <memory>
#include <new>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/PlainVariant.h"
#include "frame/ReplaceWithCopy.h"
#include "frame/Scoped.h"
#include "group/GroupOwner.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "item/Quality.h"
#include "notify/NoticeArrays.h"
#include "notify/Notices.h"

namespace talvorn {

namespace {

struct SnapshotEntry {
    DWORD cookie;
    ComPtr<IDispatch> callback;
};

// The registrations of one kind as they stand now. False when the snapshot
// cannot be taken (out of memory); nothing is called then.
bool TakeSnapshot(const CallbackMap& callbacks, bool writeComplete,
                  std::vector<SnapshotEntry>* out) {
    try {
        for (const auto& registration : callbacks) {
            const CallbackEntry* entry = registration.second.get();
            if (!entry || !entry->pCallback) continue;
            if ((entry->lKind == kWriteCompleteKind) != writeComplete) continue;
            out->push_back({registration.first, entry->pCallback});
        }
    } catch (...) {
        return false;
    }
    return true;
}

// An entry the group's disconnection emptied during the fan-out still
// counts: the notice was decoded while the callback was registered, and
// the snapshot holds the callback's reference.
bool StillRegistered(const CallbackMap& callbacks, const SnapshotEntry& entry) {
    auto it = callbacks.find(entry.cookie);
    return it != callbacks.end() && it->second &&
           (it->second->pCallback.get() == entry.callback.get() || !it->second->pCallback);
}

// Fills a new VT_I4 vector of count elements from get(i).
template <class Get>
SAFEARRAY* MakeLongArray(LONG count, Get get) {
    ScopedSafeArray array(SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(count)));
    if (!array.get()) return nullptr;
    if (count) {
        ScopedSafeArrayLock<LONG> data(array.get());
        if (!data) return nullptr;
        for (LONG i = 0; i < count; ++i) data[i] = get(i);
    }
    return array.release();
}

// A notice's own copy of the value array, each element's copy checked:
// Wine's SafeArrayCopy reports success when the copy of an element fails
// for want of memory, and leaves a null string where the value was.
HRESULT CopyValueArray(SAFEARRAY* values, LONG count, SAFEARRAY** out) {
    *out = nullptr;
    ScopedSafeArray copy(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
    if (!copy.get()) return E_OUTOFMEMORY;
    if (count) {
        ScopedSafeArrayLock<VARIANT> from(values);
        ScopedSafeArrayLock<VARIANT> to(copy.get());
        if (!from || !to) return E_FAIL;
        for (LONG i = 0; i < count; ++i) {
            HRESULT hr = CopyVariantValue(&to[i], &from[i]);
            if (FAILED(hr)) return hr;
        }
    }
    *out = copy.release();
    return S_OK;
}

}  // namespace

LONG OPCGroup::FireDataChange(OPCItem** items, LONG count) {
    if (m_mapCallbacks.empty() || !m_pOwner || count < 0 || (count && !items)) return 0;
    std::vector<SnapshotEntry> snapshot;
    if (!TakeSnapshot(m_mapCallbacks, false, &snapshot) || snapshot.empty()) return 0;

    // The callbacks may remove this group (which clears m_pOwner) or drop
    // the last references to it or to the server object.
    ComPtr<IDispatch> keepGroup(GetIDispatch());
    GroupOwner* owner = m_pOwner;
    ComPtr<IDispatch> keepOwner(owner->GetIDispatch());

    // The arrays the last delivery's last callback gave back, where it left
    // them as they were; every element is written below.
    if (!m_pNoticeArrays) {
        try {
            m_pNoticeArrays = std::make_shared<NoticeArrays>();
        } catch (...) {
            return 0;
        }
    }
    ScopedSafeArray handles, values, qualities, timeStamps;
    ScopedSafeArray* const arrays[NoticeArrays::kSlots] = {&handles, &values, &qualities, &timeStamps};
    if (!m_pNoticeArrays->Take(count, arrays)) return 0;
    // Arrays no callback was handed (the last one was unregistered, or
    // filling them failed) are kept as well; no callback has seen them.
    struct GiveBack {
        std::shared_ptr<NoticeArrays> to;
        ScopedSafeArray* const (&arrays)[NoticeArrays::kSlots];
        ~GiveBack() { to->Keep(arrays); }
    } giveBack{m_pNoticeArrays, arrays};
    if (count) {
        ScopedSafeArrayLock<LONG> handleData(handles.get());
        ScopedSafeArrayLock<VARIANT> valueData(values.get());
        ScopedSafeArrayLock<DATE> timeData(timeStamps.get());
        ScopedSafeArrayLock<LONG> qualityData(qualities.get());
        if (!handleData || !valueData || !timeData || !qualityData) return 0;
        for (LONG i = 0; i < count; ++i) {
            handleData[i] = items[i]->ClientHandle();
            qualityData[i] = static_cast<LONG>(items[i]->Quality());
            // A value that cannot be copied is passed empty with quality
            // bad, as the decoder keeps a value it cannot build; a failed
            // copy leaves its type tag behind, which would pass a null string
            // off as the item's good value.
            // Into the kept element: a string or array of the same form from
            // the last delivery takes the value in place (the callback that
            // was handed it has returned, and no one else holds it).
            if (FAILED(ReplaceWithCopy(&valueData[i], &items[i]->Value()))) {
                VariantClear(&valueData[i]);
                qualityData[i] = kQualityBad;
            }
            // The DATE as it stands, also when the last conversion failed.
            timeData[i] = items[i]->TimeStamp().Date();
        }
    }

    for (size_t k = 0; k < snapshot.size(); ++k) {
        const SnapshotEntry& entry = snapshot[k];
        if (!StillRegistered(m_mapCallbacks, entry)) continue;
        std::unique_ptr<DataChangeNotice> notice(new (std::nothrow) DataChangeNotice());
        if (!notice) continue;
        DataChangeNotice* n = notice.get();
        n->hClientGroup = static_cast<LONG>(m_hClientGroup);
        n->dtNotice = DateTime::Now();
        n->lCount = count;
        if (k + 1 == snapshot.size()) {
            // The last callback of the fan-out gets the arrays themselves:
            // nothing reads them after it, and each earlier callback had
            // copies of its own, so none of them sees what this one does to
            // its arrays, nor this one what they did to theirs.
            // They go back to the group's set once the call is done.
            n->pArrays = m_pNoticeArrays;
            n->psaClientHandles.reset(handles.release());
            n->psaValues.reset(values.release());
            n->psaQualities.reset(qualities.release());
            n->psaTimeStamps.reset(timeStamps.release());
        } else if (FAILED(SafeArrayCopy(handles.get(), n->psaClientHandles.put())) ||
                   FAILED(CopyValueArray(values.get(), count, n->psaValues.put())) ||
                   FAILED(SafeArrayCopy(qualities.get(), n->psaQualities.put())) ||
                   FAILED(SafeArrayCopy(timeStamps.get(), n->psaTimeStamps.put()))) {
            continue;
        }
        n->pCallback = entry.callback;
        owner->InvokeOnDataChange(std::move(notice));
    }
    return 0;
}

LONG OPCGroup::FireWriteComplete(OPCItem** items, LONG count) {
    if (m_mapCallbacks.empty() || !m_pOwner || count < 0 || (count && !items)) return 0;
    std::vector<SnapshotEntry> snapshot;
    if (!TakeSnapshot(m_mapCallbacks, true, &snapshot) || snapshot.empty()) return 0;

    ComPtr<IDispatch> keepGroup(GetIDispatch());
    GroupOwner* owner = m_pOwner;
    ComPtr<IDispatch> keepOwner(owner->GetIDispatch());

    ScopedSafeArray handles(MakeLongArray(count, [items](LONG i) { return items[i]->ClientHandle(); }));
    ScopedSafeArray errors(
        MakeLongArray(count, [items](LONG i) { return static_cast<LONG>(items[i]->WriteError()); }));
    if (!handles.get() || !errors.get()) return 0;

    for (const SnapshotEntry& entry : snapshot) {
        if (!StillRegistered(m_mapCallbacks, entry)) continue;
        std::unique_ptr<WriteCompleteNotice> notice(new (std::nothrow) WriteCompleteNotice());
        if (!notice) continue;
        WriteCompleteNotice* n = notice.get();
        n->hClientGroup = static_cast<LONG>(m_hClientGroup);
        n->lCount = count;
        if (FAILED(SafeArrayCopy(handles.get(), n->psaClientHandles.put())) ||
            FAILED(SafeArrayCopy(errors.get(), n->psaErrors.put())))
            continue;
        n->pCallback = entry.callback;
        owner->InvokeOnAsyncWriteComplete(std::move(notice));
    }
    return 0;
}

}  // namespace talvorn
