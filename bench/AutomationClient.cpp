/*
 * Acts as a late-bound automation client: it creates a server object, adds a group, calls AddItems
 * and Read through IDispatch::Invoke, and takes data changes in a callback object. AutomationGroup
 * needs its steps in order: Create, PrepareAddItems, InvokeAddItems, KeepHandlesOnly, PrepareRead,
 * then InvokeRead as often as wanted. The Prepare steps build the argument arrays ahead, so that
 * the Invoke steps do little more than the call itself. m_count links the steps: it is the number
 * of items asked for until KeepHandlesOnly sets it to the number accepted.
 */
#include "bench/AutomationClient.h"

#include <cstring>
#include <cwchar>

#include "bench/Measure.h"
#include "bench/Values.h"
#include "module/Module.h"
#include "module/ModuleIds.h"

namespace bench {

namespace {

const DISPID kDispOnDataChange = 1;

// The VARIANT borrows the array: it points at the pointer inside the owning Vector, which must
// stay in place and alive until the call is over. VT_BYREF also keeps a VariantClear from
// destroying the array. For a VT_I4 vector vt becomes 0x4000 | 0x2000 | 3 = 0x6003.
VARIANT ByRefArray(const Vector& v, SAFEARRAY** address) {
    VARIANT a;
    VariantInit(&a);
    a.vt = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | v.vt());
    a.pparray = address;
    return a;
}

VARIANT Long(LONG x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
    return v;
}

// Invoke of a method; a failure the member returned comes back as its
// HRESULT rather than as DISP_E_EXCEPTION.
HRESULT CallMethod(IDispatch* part, DISPID id, VARIANT* args, UINT count) {
    DISPPARAMS params = {args, nullptr, count, 0};
    EXCEPINFO excep = {};
    UINT argErr = 0;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = part->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &excep, &argErr);
    VariantClear(&result);
    // A member may report its error in wCode and leave scode at 0; E_FAIL then makes sure that the
    // caller still sees a failure.
    if (hr == DISP_E_EXCEPTION) hr = excep.scode ? excep.scode : E_FAIL;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return hr;
}

// Create looks the names up once and keeps the DISPIDs, which leaves the lookup out of
// InvokeAddItems and InvokeRead.
HRESULT IdOf(IDispatch* part, const wchar_t* name, DISPID* id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return part->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

}  // namespace

OutArray::OutArray(VARTYPE vt, ULONG n) {
    VariantInit(&m_holder);
    m_holder.parray = SafeArrayCreateVector(vt, 0, n);
    // vt is set only once the array exists. If the creation failed, the holder stays VT_EMPTY with
    // a null parray, so Data() gives null and the destructor has nothing to free.
    if (m_holder.parray) m_holder.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
}

// ---- the callback ----

STDMETHODIMP DataChangeCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *ppv = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) DataChangeCallback::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
STDMETHODIMP_(ULONG) DataChangeCallback::Release() {
    const LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}
STDMETHODIMP DataChangeCallback::GetTypeInfoCount(UINT* pctinfo) {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
}
STDMETHODIMP DataChangeCallback::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
    if (ppTInfo) *ppTInfo = nullptr;
    return DISP_E_BADINDEX;
}
STDMETHODIMP DataChangeCallback::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids || count < 1) return E_INVALIDARG;
    // Names after the first would be parameter names. They stay DISPID_UNKNOWN, as Invoke takes
    // its arguments by position.
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (_wcsicmp(names[0], L"OnDataChange") != 0) return DISP_E_UNKNOWNNAME;
    ids[0] = kDispOnDataChange;
    return S_OK;
}

STDMETHODIMP DataChangeCallback::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                        EXCEPINFO*, UINT*) {
    // Read before any other work, so that the transit time does not include the handling below.
    // Without a time item the clock call is saved.
    const double enteredMs = m_timeHandle >= 0 ? SystemTimeMs() : 0;
    if (id == kDispOnDataChange) m_tally->Entered(NowSec());
    if (id != kDispOnDataChange) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & DISPATCH_METHOD) || !params) return DISP_E_PARAMNOTOPTIONAL;
    if (params->cArgs != 7) return DISP_E_BADPARAMCOUNT;
    if (result) VariantInit(result);
    // Arguments last first: group, count, handles, values, qualities, time,
    // timestamps.
    const VARIANT* a = params->rgvarg;
    // The types must match exactly, without coercion or VT_BYREF, because the code below reads the
    // union members directly. a[6], the group, and a[1], the time, are not used and so not
    // checked.
    if (a[5].vt != VT_I4 || a[4].vt != (VT_ARRAY | VT_I4) || a[3].vt != (VT_ARRAY | VT_VARIANT) ||
        a[2].vt != (VT_ARRAY | VT_I4) || a[0].vt != (VT_ARRAY | VT_DATE))
        return DISP_E_TYPEMISMATCH;
    const LONG count = a[5].lVal;
    LONG* handles = nullptr;
    VARIANT* values = nullptr;
    LONG* qualities = nullptr;
    DATE* stamps = nullptr;
    if (FAILED(SafeArrayAccessData(a[4].parray, reinterpret_cast<void**>(&handles)))) return E_FAIL;
    SafeArrayAccessData(a[3].parray, reinterpret_cast<void**>(&values));
    SafeArrayAccessData(a[2].parray, reinterpret_cast<void**>(&qualities));
    SafeArrayAccessData(a[0].parray, reinterpret_cast<void**>(&stamps));
    if (values && qualities && stamps) {
        size_t items = 0;
        for (LONG i = 0; i < count; ++i) {
            // The time item is not a data item: its value goes to NoteTransit with the entry time,
            // and it is left out of the count. A call with 10 entries, one of them the time item,
            // ends with items = 9.
            if (handles[i] == m_timeHandle) {
                if (values[i].vt == VT_R8) m_tally->NoteTransit(values[i].dblVal, enteredMs);
                continue;
            }
            const LONG value = CountOf(values[i]);
            uint64_t stamp;
            std::memcpy(&stamp, &stamps[i], sizeof stamp);
            m_tally->Note(handles[i], value, static_cast<WORD>(qualities[i]), stamp);
            ++items;
        }
        m_tally->EndDelivery(items, m_expected, NowSec());
    }
    // A successful access holds a lock on its array, and a locked array cannot be destroyed by its
    // owner; hence one unaccess for each pointer obtained.
    SafeArrayUnaccessData(a[4].parray);
    if (values) SafeArrayUnaccessData(a[3].parray);
    if (qualities) SafeArrayUnaccessData(a[2].parray);
    if (stamps) SafeArrayUnaccessData(a[0].parray);
    return S_OK;
}

// ---- server and group ----

HRESULT AutomationServer::CreateFromDll() {
    Release();
    HRESULT hr = CoCreateInstance(talvorn::ModuleClassId(), nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  m_dispatch.put_void());
    if (FAILED(hr)) return hr;
    return m_dispatch.query(IID_IOPCServerDisp, &m_server);
}

HRESULT AutomationServer::CreateLinked(REFCLSID connectTo) {
    Release();
    // Has to come before CreateInstance, whose arguments do not say which class to connect to.
    std::memcpy(&g_clsidRequested, &connectTo, sizeof(CLSID));
    HRESULT hr = talvorn::ServerFactory()->CreateInstance(nullptr, IID_IDispatch, m_dispatch.put_void());
    if (FAILED(hr)) return hr;
    return m_dispatch.query(IID_IOPCServerDisp, &m_server);
}

HRESULT AutomationGroup::Create(AutomationServer& server, const wchar_t* name, BOOL active, LONG updateRate) {
    Release();
    if (!server.Server()) return E_FAIL;
    // The group keeps a server pointer of its own because Release() needs it for RemoveGroup. If a
    // later step of Create fails, the group already added stays on the server until Release()
    // runs, at the latest in the destructor or the next Create.
    m_server = talvorn::ComPtr<IOPCServerDisp>(server.Server());
    talvorn::ScopedBstr bstrName(name);
    float deadband = 0;
    LONG revised = 0;
    VARIANT timeBias = Long(0);
    HRESULT hr = m_server->AddGroup(bstrName.get(), active ? VARIANT_TRUE : VARIANT_FALSE, updateRate, 1, &deadband,
                                    0x409, &m_hServerGroup, &revised, &timeBias, m_group.put());
    if (FAILED(hr)) return hr;
    if (!m_group) return E_FAIL;
    if (FAILED(hr = m_group.query(IID_IOPCItemMgtDisp, &m_itemMgt))) return hr;
    if (FAILED(hr = m_group.query(IID_IOPCSyncIODisp, &m_syncIO))) return hr;
    if (FAILED(hr = m_group.query(IID_IOPCAsyncIODisp, &m_asyncIO))) return hr;
    if (FAILED(hr = m_group.query(IID_IOPCGroupStateMgtDisp, &m_state))) return hr;
    if (FAILED(hr = IdOf(m_itemMgt.get(), L"AddItems", &m_dispAddItems))) return hr;
    return IdOf(m_syncIO.get(), L"Read", &m_dispRead);
}

HRESULT AutomationGroup::PrepareAddItems(const std::vector<std::wstring>& ids, BOOL active) {
    const ULONG n = static_cast<ULONG>(ids.size());
    m_ids = Vector(VT_BSTR, n);
    m_actives = Vector(VT_BOOL, n);
    m_clients = Vector(VT_I4, n);
    if (!m_ids.get() || !m_actives.get() || !m_clients.get()) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < n; ++i) {
        m_ids.Data<BSTR>()[i] = SysAllocStringLen(ids[i].data(), static_cast<UINT>(ids[i].size()));
        // VARIANT_TRUE is -1, not 1, so the BOOL is mapped rather than copied.
        m_actives.Data<VARIANT_BOOL>()[i] = active ? VARIANT_TRUE : VARIANT_FALSE;
        m_clients.Data<LONG>()[i] = static_cast<LONG>(i);
    }
    m_outServerHandles = std::make_unique<OutArray>(VT_I4, n);
    m_outErrors = std::make_unique<OutArray>(VT_I4, n);
    m_outItems = std::make_unique<OutArray>(VT_DISPATCH, n);
    m_count = static_cast<LONG>(n);
    return S_OK;
}

// Needs PrepareAddItems first, since the result holders exist only after it. The arguments stand
// in reverse: args[6] is the first parameter, the count, and args[0] the last, the item objects.
HRESULT AutomationGroup::InvokeAddItems() {
    VARIANT args[7];
    args[6] = Long(m_count);
    args[5] = ByRefArray(m_ids, m_ids.address());
    args[4] = ByRefArray(m_actives, m_actives.address());
    args[3] = ByRefArray(m_clients, m_clients.address());
    args[2] = m_outServerHandles->Arg();
    args[1] = m_outErrors->Arg();
    args[0] = m_outItems->Arg();
    return CallMethod(m_itemMgt.get(), m_dispAddItems, args, 7);
}

// Counts the accepted items to size the new vector, then copies their handles in order. With
// errors {S_OK, a failure, S_OK} and server handles {11, 0, 12}, m_handles becomes {11, 12} and
// m_count 2; client handle 2 is then read at position 1. Call it once after InvokeAddItems: a
// second call finds no result arrays and sets m_count to 0.
void AutomationGroup::KeepHandlesOnly() {
    const LONG* handles = m_outServerHandles ? m_outServerHandles->Data<LONG>() : nullptr;
    const LONG* errors = m_outErrors ? m_outErrors->Data<LONG>() : nullptr;
    LONG accepted = 0;
    if (handles && errors)
        for (LONG i = 0; i < m_count; ++i)
            if (errors[i] == S_OK) ++accepted;
    m_handles = Vector(VT_I4, static_cast<ULONG>(accepted));
    LONG k = 0;
    if (handles && errors && m_handles.get())
        for (LONG i = 0; i < m_count; ++i)
            if (errors[i] == S_OK) m_handles.Data<LONG>()[k++] = handles[i];
    m_count = accepted;
    m_outItems.reset();
    m_outServerHandles.reset();
    m_outErrors.reset();
    m_ids.reset();
    m_actives.reset();
    m_clients.reset();
}

HRESULT AutomationGroup::PrepareRead() {
    const ULONG n = static_cast<ULONG>(m_count);
    m_readValues = std::make_unique<OutArray>(VT_VARIANT, n);
    m_readQualities = std::make_unique<OutArray>(VT_I2, n);
    m_readTimes = std::make_unique<OutArray>(VT_DATE, n);
    m_readErrors = std::make_unique<OutArray>(VT_I4, n);
    // For an empty group the data pointer may be null, so n == 0 is a success by itself.
    return m_readValues->Data<VARIANT>() || n == 0 ? S_OK : E_OUTOFMEMORY;
}

// Passes the arrays of PrepareRead again on each call. The sum is added to *checksum, so the
// caller has to set it to a starting value; a failed call leaves it unchanged.
HRESULT AutomationGroup::InvokeRead(short source, LONGLONG* checksum) {
    VARIANT args[7];
    VariantInit(&args[6]);
    args[6].vt = VT_I2;
    args[6].iVal = source;
    args[5] = Long(m_count);
    args[4] = ByRefArray(m_handles, m_handles.address());
    args[3] = m_readValues->Arg();
    args[2] = m_readQualities->Arg();
    args[1] = m_readTimes->Arg();
    args[0] = m_readErrors->Arg();
    HRESULT hr = CallMethod(m_syncIO.get(), m_dispRead, args, 7);
    if (FAILED(hr)) return hr;
    const VARIANT* values = m_readValues->Data<VARIANT>();
    LONGLONG sum = 0;
    for (LONG i = 0; i < m_count; ++i) sum += CountOf(values[i]);
    *checksum += sum;
    return hr;
}

HRESULT AutomationGroup::SetActive(BOOL active) {
    return m_state ? m_state->put_Active(active ? VARIANT_TRUE : VARIANT_FALSE) : E_FAIL;
}

// The cookie is dropped, so this class has no way to revoke the callback separately from removing
// the group.
HRESULT AutomationGroup::RegisterCallback(IDispatch* callback) {
    LONG cookie = 0;
    return m_asyncIO ? m_asyncIO->RegisterCallback(1, callback, &cookie) : E_FAIL;
}

// The order matters: item objects and interface pointers go first, so that they no longer hold
// parts of the group when RemoveGroup is called, and m_server goes last because that call needs
// it. Zeroing m_hServerGroup makes a second Release(), such as the destructor's, skip RemoveGroup.
void AutomationGroup::Release() {
    m_readValues.reset();
    m_readQualities.reset();
    m_readTimes.reset();
    m_readErrors.reset();
    m_outItems.reset();
    m_outServerHandles.reset();
    m_outErrors.reset();
    m_ids.reset();
    m_actives.reset();
    m_clients.reset();
    m_handles.reset();
    m_state.reset();
    m_asyncIO.reset();
    m_syncIO.reset();
    m_itemMgt.reset();
    m_group.reset();
    if (m_server && m_hServerGroup) m_server->RemoveGroup(m_hServerGroup, VARIANT_TRUE);
    m_hServerGroup = 0;
    m_count = 0;
    m_server.reset();
}

}  // namespace bench
