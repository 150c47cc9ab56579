// IOPCItemDisp: the item's properties, answered from its own members, and
// its single-item calls on the OPC group (active state, requested data type,
// device read, write).
//
// Only the four server-bound members use m_pItemMgt; everything else keeps
// answering from the cache after the item was detached from its group.
#include <windows.h>
#include <oleauto.h>

#include "frame/ComPtr.h"
#include "frame/RequestedType.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

// An optional [in, out] VARIANT* argument that the caller left out: a null
// pointer from an early-bound caller, or the VT_ERROR / DISP_E_PARAMNOTFOUND
// placeholder DispInvoke passes for an omitted optional. (A script variable
// needs no care here: DispInvoke hands over the variable itself.)
bool IsOmittedOut(const VARIANT* v) {
    return !v || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND);
}

// The one-element item-state array of a read; the VARIANT inside it is cleared
// before the array goes back to task memory.
class ItemStates {
public:
    ItemStates() = default;
    ~ItemStates() { reset(); }
    ItemStates(const ItemStates&) = delete;
    ItemStates& operator=(const ItemStates&) = delete;
    OPCITEMSTATE** put() { reset(); return m_p.put(); }
    OPCITEMSTATE* get() const { return m_p.get(); }
    void reset() {
        if (m_p) {
            VariantClear(&m_p[0].vDataValue);
            m_p.reset();
        }
    }
private:
    CoTaskMemPtr<OPCITEMSTATE> m_p;
};

HRESULT CopyString(const std::wstring& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Result of a one-item call that must bring back an error array: E_FAIL when
// the server claimed S_OK without one.
HRESULT ResultWithoutErrors(HRESULT hr) { return hr == S_OK ? E_FAIL : hr; }

}  // namespace

STDMETHODIMP OPCItem::XItem::get_AccessPath(BSTR* AccessPath) try {
    TALVORN_PART_ENTRY();
    return CopyString(Item()->m_strAccessPath, AccessPath);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_AccessRights(LONG* AccessRights) try {
    TALVORN_PART_ENTRY();
    if (!AccessRights) return E_POINTER;
    *AccessRights = static_cast<LONG>(Item()->m_dwAccessRights);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_Active(VARIANT_BOOL* Active) try {
    TALVORN_PART_ENTRY();
    if (!Active) return E_POINTER;
    *Active = static_cast<VARIANT_BOOL>(Item()->m_bActive & 0xFFFF);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::put_Active(VARIANT_BOOL Active) try {
    TALVORN_PART_ENTRY();
    OPCItem* item = Item();
    TALVORN_RETURN_IF_FAILED(RequireConnection(item, item->m_pItemMgt, IID_IOPCItemDisp));
    const BOOL active = static_cast<BOOL>(Active);   // sign-extended: true stays -1
    OPCHANDLE h = item->m_hServer;
    CoTaskMemPtr<HRESULT> errors;
    HRESULT hr = item->m_pItemMgt->SetActiveState(1, &h, active, errors.put());
    if (!errors) return ResultWithoutErrors(hr);
    // The item's own element is not consulted: only a plain S_OK changes the
    // cached flag.
    if (hr == S_OK) item->m_bActive = active;
    return hr;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::Reserved1(LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_ClientHandle(LONG* ClientHandle) try {
    TALVORN_PART_ENTRY();
    if (!ClientHandle) return E_POINTER;
    *ClientHandle = Item()->m_hClient;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::put_ClientHandle(LONG ClientHandle) try {
    TALVORN_PART_ENTRY();
    // The OPC client handle stays the server handle; only callbacks see this.
    Item()->m_hClient = ClientHandle;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_ItemID(BSTR* ItemID) try {
    TALVORN_PART_ENTRY();
    return CopyString(Item()->m_strItemID, ItemID);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_ServerHandle(LONG* ServerHandle) try {
    TALVORN_PART_ENTRY();
    if (!ServerHandle) return E_POINTER;
    *ServerHandle = static_cast<LONG>(Item()->m_hServer);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_RequestedDataType(short* RequestedDataType) try {
    TALVORN_PART_ENTRY();
    if (!RequestedDataType) return E_POINTER;
    *RequestedDataType = static_cast<short>(RequestedVartype(Item()->m_vtRequested));
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::put_RequestedDataType(short RequestedDataType) try {
    TALVORN_PART_ENTRY();
    OPCItem* item = Item();
    TALVORN_RETURN_IF_FAILED(RequireConnection(item, item->m_pItemMgt, IID_IOPCItemDisp));
    OPCHANDLE h = item->m_hServer;
    VARTYPE vt = static_cast<VARTYPE>(RequestedDataType);
    CoTaskMemPtr<HRESULT> errors;
    HRESULT hr = item->m_pItemMgt->SetDatatypes(1, &h, &vt, errors.put());
    if (!errors) return ResultWithoutErrors(hr);
    if (hr == S_OK) item->m_vtRequested = vt;
    return hr;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_Value(VARIANT* Value) try {
    TALVORN_PART_ENTRY();
    if (!Value) return E_POINTER;
    // An [out] argument: whatever the caller's VARIANT held is not ours to
    // clear.
    VariantInit(Value);
    VariantCopy(Value, Item()->m_vValue.get());
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::put_Value(VARIANT) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_Quality(short* Quality) try {
    TALVORN_PART_ENTRY();
    if (!Quality) return E_POINTER;
    *Quality = static_cast<short>(Item()->m_wQuality);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_TimeStamp(DATE* TimeStamp) try {
    TALVORN_PART_ENTRY();
    if (!TimeStamp) return E_POINTER;
    *TimeStamp = Item()->m_dtTimeStamp.Date();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_ReadError(LONG* ReadError) try {
    TALVORN_PART_ENTRY();
    if (!ReadError) return E_POINTER;
    *ReadError = Item()->m_hrRead;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::get_WriteError(LONG* WriteError) try {
    TALVORN_PART_ENTRY();
    if (!WriteError) return E_POINTER;
    *WriteError = Item()->m_hrWrite;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::Reserved2(LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::Reserved3(LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::Read(short Source, VARIANT* Value, VARIANT* Quality, VARIANT* TimeStamp) try {
    TALVORN_PART_ENTRY();
    OPCItem* item = Item();
    TALVORN_RETURN_IF_FAILED(RequireConnection(item, item->m_pItemMgt, IID_IOPCItemDisp));
    HRESULT result = S_OK;

    if (Source == OPC_DS_DEVICE) {
        ComPtr<IOPCSyncIO> syncIO;
        TALVORN_RETURN_IF_FAILED(QueryOpcInterface(item->m_pItemMgt, IID_IOPCSyncIO, &syncIO));
        OPCHANDLE h = item->m_hServer;
        ItemStates states;
        CoTaskMemPtr<HRESULT> errors;
        result = syncIO->Read(OPC_DS_DEVICE, 1, &h, states.put(), errors.put());
        syncIO.reset();
        if (!states.get() || !errors) return ResultWithoutErrors(result);

        // The server refused this item (no read right, unknown handle): its
        // state record carries nothing, so the cache stays as it was, and
        // the refusal is the item's read error and the call's result.
        const HRESULT itemError = errors.get()[0];
        if (FAILED(itemError)) {
            item->m_hrRead = itemError;
            return itemError;
        }
        // A partial success keeps the cached value and timestamp.
        OPCITEMSTATE& state = states.get()[0];
        // The new value is copied before anything changes: without memory
        // for it the item keeps its cache and the caller is told.
        ScopedVariant value;
        if (result == S_OK && FAILED(VariantCopy(value.get(), &state.vDataValue))) return E_OUTOFMEMORY;
        item->m_hrRead = result;
        item->m_wQuality = state.wQuality;
        if (result == S_OK) {
            item->m_dtTimeStamp = state.ftTimeStamp;
            value.release_to(item->m_vValue.put());
        }
    }

    // Quality and TimeStamp are plain stores into the caller's VARIANTs, as
    // an [in, out] argument of a known type is written; Value is a copy.
    if (!IsOmittedOut(Quality)) {
        Quality->vt = VT_I4;
        Quality->lVal = static_cast<SHORT>(item->m_wQuality);
    }
    if (!IsOmittedOut(TimeStamp)) {
        TimeStamp->vt = VT_DATE;
        TimeStamp->date = item->m_dtTimeStamp.Date();
    }
    // A value that cannot be copied for the caller fails the call; an
    // empty one would pass for what the item holds.
    if (!IsOmittedOut(Value) && FAILED(VariantCopy(Value, item->m_vValue.get()))) return E_OUTOFMEMORY;
    return result;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCItem::XItem::Write(VARIANT Value) try {
    TALVORN_PART_ENTRY();
    OPCItem* item = Item();
    TALVORN_RETURN_IF_FAILED(RequireConnection(item, item->m_pItemMgt, IID_IOPCItemDisp));
    ComPtr<IOPCSyncIO> syncIO;
    TALVORN_RETURN_IF_FAILED(QueryOpcInterface(item->m_pItemMgt, IID_IOPCSyncIO, &syncIO));
    // A script variable arrives by reference; the server gets the value.
    ScopedVariant value;
    HRESULT hr = VariantCopyInd(value.get(), &Value);
    if (FAILED(hr)) return hr;
    OPCHANDLE h = item->m_hServer;
    CoTaskMemPtr<HRESULT> errors;
    hr = syncIO->Write(1, &h, value.get(), errors.put());
    syncIO.reset();
    if (!errors) return ResultWithoutErrors(hr);
    // A refusal of this one item (no write right, a value it cannot take)
    // is what the caller must see, not the list call's S_FALSE.
    if (FAILED(errors.get()[0])) hr = errors.get()[0];
    item->m_hrWrite = hr;
    return hr;
} TALVORN_CATCH_ALL

}  // namespace talvorn
