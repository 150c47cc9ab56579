// The callback fan-out of a group and the server object's invokers, which
// call the client's "OnDataChange" and "OnAsyncWriteComplete" by name.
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
// its own arrays; the invoker frees all of it on every path.
// Threading: the notification window's thread.
#include <dispex.h>

#include <new>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/DispatchEx.h"
#include "frame/MessageBox.h"
#include "frame/Scoped.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"
#include "item/Quality.h"
#include "notify/Notices.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

struct SnapshotEntry {
    DWORD cookie;
    ComPtr<IDispatch> callback;
};

// The registrations of one kind as they stand now. False when the snapshot
// cannot be taken (out of memory); nothing is called then.
bool TakeSnapshot(const std::unordered_map<DWORD, CallbackEntry*>& callbacks, bool writeComplete,
                  std::vector<SnapshotEntry>* out) {
    try {
        for (const auto& registration : callbacks) {
            const CallbackEntry* entry = registration.second;
            if (!entry || !entry->pCallback) continue;
            if ((entry->lKind == kWriteCompleteKind) != writeComplete) continue;
            out->push_back({registration.first, ComPtr<IDispatch>(entry->pCallback)});
        }
    } catch (...) {
        return false;
    }
    return true;
}

// An entry the group's disconnection emptied during the fan-out still
// counts: the notice was decoded while the callback was registered, and
// the snapshot holds the callback's reference.
bool StillRegistered(const std::unordered_map<DWORD, CallbackEntry*>& callbacks, const SnapshotEntry& entry) {
    auto it = callbacks.find(entry.cookie);
    return it != callbacks.end() && it->second &&
           (it->second->pCallback == entry.callback.get() || !it->second->pCallback);
}

void FreeNotice(DataChangeNotice* notice) {
    if (notice->psaClientHandles) SafeArrayDestroy(notice->psaClientHandles);
    if (notice->psaValues) SafeArrayDestroy(notice->psaValues);
    if (notice->psaQualities) SafeArrayDestroy(notice->psaQualities);
    if (notice->psaTimeStamps) SafeArrayDestroy(notice->psaTimeStamps);
    if (notice->pCallback) notice->pCallback->Release();
    delete notice;
}

void FreeNotice(WriteCompleteNotice* notice) {
    if (notice->psaClientHandles) SafeArrayDestroy(notice->psaClientHandles);
    if (notice->psaErrors) SafeArrayDestroy(notice->psaErrors);
    if (notice->pCallback) notice->pCallback->Release();
    delete notice;
}

// Frees a notice when the scope ends.
template <class Notice>
class NoticeOwner {
public:
    explicit NoticeOwner(Notice* notice) : m_p(notice) {}
    ~NoticeOwner() {
        if (m_p) FreeNotice(m_p);
    }
    NoticeOwner(const NoticeOwner&) = delete;
    NoticeOwner& operator=(const NoticeOwner&) = delete;
    Notice* get() const { return m_p; }
    Notice* release() {
        Notice* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    Notice* m_p;
};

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
            HRESULT hr = VariantCopy(&to[i], &from[i]);
            if (FAILED(hr)) return hr;
        }
    }
    *out = copy.release();
    return S_OK;
}

// Calls the method name of callback with params; a missing method or a
// failed call is reported in a message box and goes no further.
void CallByName(IDispatch* callback, const wchar_t* name, DISPPARAMS* params) {
    ScopedBstr methodName(name);
    if (!methodName.get()) return;
    LPOLESTR names[] = {methodName.get()};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = callback->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &dispid);
    // A script class instance may know no GetIDsOfNames but answer its
    // IDispatchEx (VBScript's do so under Wine); names are looked up there
    // without regard to case, as the script language itself does.
    ComPtr<IDispatchEx> dispatchEx;
    if (FAILED(hr)) {
        if (SUCCEEDED(callback->QueryInterface(kIID_IDispatchEx, dispatchEx.put_void())) && dispatchEx)
            hr = dispatchEx->GetDispID(methodName.get(), fdexNameCaseInsensitive, &dispid);
        if (FAILED(hr) || !dispatchEx) {
            ShowMessageBox(L"Callback method not found.");
            return;
        }
    }

    EXCEPINFO excepInfo = {};
    UINT argErr = 0;
    if (dispatchEx)
        hr = dispatchEx->InvokeEx(dispid, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, params, nullptr, &excepInfo,
                                  nullptr);
    else
        hr = callback->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, params, nullptr,
                              &excepInfo, &argErr);
    // Nothing of the exception is examined, but its strings are ours now.
    SysFreeString(excepInfo.bstrSource);
    SysFreeString(excepInfo.bstrDescription);
    SysFreeString(excepInfo.bstrHelpFile);
    if (FAILED(hr)) ShowMessageBox(L"Callback Invoke failed.");
}

void SetArrayArg(VARIANT* v, VARTYPE elementVt, SAFEARRAY* array) {
    v->vt = static_cast<VARTYPE>(VT_ARRAY | elementVt);
    v->parray = array;
}

void SetLongArg(VARIANT* v, LONG value) {
    v->vt = VT_I4;
    v->lVal = value;
}

}  // namespace

LONG OPCGroup::FireDataChange(OPCItem** items, LONG count) {
    if (m_mapCallbacks.empty() || !m_pOwner || count < 0 || (count && !items)) return 0;
    std::vector<SnapshotEntry> snapshot;
    if (!TakeSnapshot(m_mapCallbacks, false, &snapshot) || snapshot.empty()) return 0;

    // The callbacks may remove this group (which clears m_pOwner) or drop
    // the last references to it or to the server object.
    ComPtr<IDispatch> keepGroup(GetIDispatch());
    OPCServer* owner = m_pOwner;
    ComPtr<IDispatch> keepOwner(owner->GetIDispatch());

    ScopedSafeArray handles(MakeLongArray(count, [items](LONG i) { return items[i]->m_hClient; }));
    ScopedSafeArray qualities(
        MakeLongArray(count, [items](LONG i) { return static_cast<LONG>(items[i]->m_wQuality); }));
    ScopedSafeArray values(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
    ScopedSafeArray timeStamps(SafeArrayCreateVector(VT_DATE, 0, static_cast<ULONG>(count)));
    if (!handles.get() || !qualities.get() || !values.get() || !timeStamps.get()) return 0;
    if (count) {
        ScopedSafeArrayLock<VARIANT> valueData(values.get());
        ScopedSafeArrayLock<DATE> timeData(timeStamps.get());
        ScopedSafeArrayLock<LONG> qualityData(qualities.get());
        if (!valueData || !timeData || !qualityData) return 0;
        for (LONG i = 0; i < count; ++i) {
            // A value that cannot be copied is passed empty with quality
            // bad, as the decoder keeps a value it cannot build; a failed
            // copy leaves its type tag behind, which would pass a null string
            // off as the item's good value.
            if (FAILED(VariantCopy(&valueData[i], &items[i]->m_vValue))) {
                VariantClear(&valueData[i]);
                qualityData[i] = kQualityBad;
            }
            // The DATE as it stands, also when the last conversion failed.
            timeData[i] = items[i]->m_dtTimeStamp.Date();
        }
    }

    for (const SnapshotEntry& entry : snapshot) {
        if (!StillRegistered(m_mapCallbacks, entry)) continue;
        NoticeOwner<DataChangeNotice> notice(new (std::nothrow) DataChangeNotice{});
        if (!notice.get()) continue;
        DataChangeNotice* n = notice.get();
        n->hClientGroup = static_cast<LONG>(m_hClientGroup);
        n->dtNotice = DateTime::Now();
        n->lCount = count;
        if (FAILED(SafeArrayCopy(handles.get(), &n->psaClientHandles)) ||
            FAILED(CopyValueArray(values.get(), count, &n->psaValues)) ||
            FAILED(SafeArrayCopy(qualities.get(), &n->psaQualities)) ||
            FAILED(SafeArrayCopy(timeStamps.get(), &n->psaTimeStamps)))
            continue;
        entry.callback.copy_to(&n->pCallback);
        owner->InvokeOnDataChange(notice.release());
    }
    return 0;
}

LONG OPCGroup::FireWriteComplete(OPCItem** items, LONG count) {
    if (m_mapCallbacks.empty() || !m_pOwner || count < 0 || (count && !items)) return 0;
    std::vector<SnapshotEntry> snapshot;
    if (!TakeSnapshot(m_mapCallbacks, true, &snapshot) || snapshot.empty()) return 0;

    ComPtr<IDispatch> keepGroup(GetIDispatch());
    OPCServer* owner = m_pOwner;
    ComPtr<IDispatch> keepOwner(owner->GetIDispatch());

    ScopedSafeArray handles(MakeLongArray(count, [items](LONG i) { return items[i]->m_hClient; }));
    ScopedSafeArray errors(
        MakeLongArray(count, [items](LONG i) { return static_cast<LONG>(items[i]->m_hrWrite); }));
    if (!handles.get() || !errors.get()) return 0;

    for (const SnapshotEntry& entry : snapshot) {
        if (!StillRegistered(m_mapCallbacks, entry)) continue;
        NoticeOwner<WriteCompleteNotice> notice(new (std::nothrow) WriteCompleteNotice{});
        if (!notice.get()) continue;
        WriteCompleteNotice* n = notice.get();
        n->hClientGroup = static_cast<LONG>(m_hClientGroup);
        n->lCount = count;
        if (FAILED(SafeArrayCopy(handles.get(), &n->psaClientHandles)) ||
            FAILED(SafeArrayCopy(errors.get(), &n->psaErrors)))
            continue;
        entry.callback.copy_to(&n->pCallback);
        owner->InvokeOnAsyncWriteComplete(notice.release());
    }
    return 0;
}

void OPCServer::InvokeOnDataChange(DataChangeNotice* notice) {
    if (!notice) return;
    NoticeOwner<DataChangeNotice> own(notice);
    if (!notice->pCallback) return;
    // DISPPARAMS lists the arguments last first. The VARIANTs borrow the
    // notice's arrays, which are destroyed once, with the notice.
    VARIANT args[7];
    for (VARIANT& v : args) VariantInit(&v);
    SetArrayArg(&args[0], VT_DATE, notice->psaTimeStamps);
    args[1].vt = VT_DATE;
    args[1].date = notice->dtNotice.Date();
    SetArrayArg(&args[2], VT_I4, notice->psaQualities);
    SetArrayArg(&args[3], VT_VARIANT, notice->psaValues);
    SetArrayArg(&args[4], VT_I4, notice->psaClientHandles);
    SetLongArg(&args[5], notice->lCount);
    SetLongArg(&args[6], notice->hClientGroup);
    DISPPARAMS params = {args, nullptr, 7, 0};
    CallByName(notice->pCallback, L"OnDataChange", &params);
}

void OPCServer::InvokeOnAsyncWriteComplete(WriteCompleteNotice* notice) {
    if (!notice) return;
    NoticeOwner<WriteCompleteNotice> own(notice);
    if (!notice->pCallback) return;
    VARIANT args[4];
    for (VARIANT& v : args) VariantInit(&v);
    SetArrayArg(&args[0], VT_I4, notice->psaErrors);
    SetArrayArg(&args[1], VT_I4, notice->psaClientHandles);
    SetLongArg(&args[2], notice->lCount);
    SetLongArg(&args[3], notice->hClientGroup);
    DISPPARAMS params = {args, nullptr, 4, 0};
    CallByName(notice->pCallback, L"OnAsyncWriteComplete", &params);
}

}  // namespace talvorn
