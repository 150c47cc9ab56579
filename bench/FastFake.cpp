/*
 * Implements a small OPC server in memory, whose items exist by their names and whose values are
 * made by counting. FastRegistration publishes a class factory; a client gets a FastServer from
 * it, adds a FastGroup, and reads the group or advises on it. An item is an index into m_state and
 * m_clientHandles, and its server handle is that index + 1. Calls that change the items mark the
 * stream as dirty; Deliver rebuilds it if needed, updates values and times in place, and hands one
 * memory block to the sinks.
 */
#include "bench/FastFake.h"

#include "bench/Measure.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace bench {

namespace {

const wchar_t kItemPrefix[] = L"Flat.Item";
const size_t kItemPrefixLength = sizeof(kItemPrefix) / sizeof(kItemPrefix[0]) - 1;
const WORD kQualityGood = 0xC0;
// 2000-01-01 00:00 as an automation DATE (the origin of the DATE counts).
const double kDateBase = 36526.0;

// Bytes of the value record of an item of type vt (typed kinds), a
// multiple of 8 so that every record stays aligned.
size_t RecordSize(VARTYPE vt, DWORD index) {
    // 16 bytes of VARIANT, a 4-byte length, the characters and a 2-byte terminator, rounded up to
    // 8. A string of 10 characters takes 16 + 4 + 20 + 2 = 42, so 48 bytes.
    if (vt == VT_BSTR) return (16 + 4 + 2 * StringLength(index) + 2 + 7) & ~static_cast<size_t>(7);
    // 16 bytes of VARIANT, 24 of array descriptor and 4 SHORTs: 48 bytes, already a multiple of 8.
    if (vt & VT_ARRAY) return 16 + 24 + 4 * sizeof(SHORT);
    return 16;
}

template <class T>
T* TaskArray(DWORD n) {
    // A count of 0 still asks for one element, so that a null result can mean nothing but a lack
    // of memory.
    return static_cast<T*>(CoTaskMemAlloc(sizeof(T) * (n ? n : 1)));
}

// S_OK for every element; the count's worth of task memory, or null.
HRESULT* AllOk(DWORD n) {
    HRESULT* errors = TaskArray<HRESULT>(n);
    if (errors)
        for (DWORD i = 0; i < n; ++i) errors[i] = S_OK;
    return errors;
}

size_t Align8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

// ft plus ms milliseconds.
FILETIME Later(FILETIME ft, DWORD ms) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // FILETIME counts units of 100 ns, 10000 to the millisecond: 5 ms add 50000. The sum is made
    // in 64 bits so that a carry reaches the high half.
    u.QuadPart += static_cast<ULONGLONG>(ms) * 10000;
    return {u.LowPart, u.HighPart};
}

FILETIME Now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ft;
}

}  // namespace

// ---- FastServer ----

FastServer::~FastServer() {
    for (auto& g : m_groups) {
        // The sinks are dropped explicitly because a client may still hold the group; giving up
        // the server's reference would then not destroy it, and its sinks would stay referenced.
        g.second->DropAdvises();
        static_cast<IOPCItemMgt*>(g.second)->Release();
    }
}

STDMETHODIMP FastServer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCServer)) {
        *ppv = static_cast<IOPCServer*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) FastServer::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
STDMETHODIMP_(ULONG) FastServer::Release() {
    const LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP FastServer::AddGroup(LPCWSTR, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup, LONG*,
                                  FLOAT*, DWORD, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate, REFIID riid,
                                  LPUNKNOWN* ppUnk) {
    if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;
    *ppUnk = nullptr;
    // The number is used up even if the creation fails below, which leaves a gap but never a
    // handle given out twice in a row.
    const OPCHANDLE h = ++m_lastGroup;
    auto* group = new (std::nothrow) FastGroup(m_capacity, h, hClientGroup, bActive, dwRequestedUpdateRate);
    if (!group) return E_OUTOFMEMORY;
    HRESULT hr = group->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    // The failed query added no reference, so giving back the creation reference deletes the
    // group.
    if (FAILED(hr)) {
        static_cast<IOPCItemMgt*>(group)->Release();
        return hr;
    }
    m_groups[h] = group;   // the creation reference
    *phServerGroup = h;
    *pRevisedUpdateRate = dwRequestedUpdateRate;
    return S_OK;
}

STDMETHODIMP FastServer::GetErrorString(HRESULT, LCID, LPWSTR* ppString) {
    if (ppString) *ppString = nullptr;
    return E_NOTIMPL;
}
STDMETHODIMP FastServer::GetGroupByName(LPCWSTR, REFIID, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

// The caller frees the structure and the vendor string with CoTaskMemFree. If there is no memory
// for the string, szVendorInfo stays null from the memset and the call still succeeds.
STDMETHODIMP FastServer::GetStatus(OPCSERVERSTATUS** ppServerStatus) {
    if (!ppServerStatus) return E_INVALIDARG;
    auto* s = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    if (!s) return E_OUTOFMEMORY;
    std::memset(s, 0, sizeof *s);
    s->ftStartTime = s->ftCurrentTime = s->ftLastUpdateTime = Now();
    s->dwServerState = OPC_STATUS_RUNNING;
    s->dwGroupCount = static_cast<DWORD>(m_groups.size());
    s->wMajorVersion = 1;
    static const wchar_t kVendor[] = L"bench fast server";
    s->szVendorInfo = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kVendor));
    if (s->szVendorInfo) std::memcpy(s->szVendorInfo, kVendor, sizeof kVendor);
    *ppServerStatus = s;
    return S_OK;
}

STDMETHODIMP FastServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL) {
    auto it = m_groups.find(hServerGroup);
    if (it == m_groups.end()) return E_INVALIDARG;
    FastGroup* group = it->second;
    // Taken out of the map first: the Release below may delete the group, and the map must not
    // hold a pointer to it by then. A client that still has references keeps the group itself, but
    // without its sinks.
    m_groups.erase(it);
    group->DropAdvises();
    static_cast<IOPCItemMgt*>(group)->Release();
    return S_OK;
}

STDMETHODIMP FastServer::CreateGroupEnumerator(OPCENUMSCOPE, REFIID, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

// The pointer is borrowed: it carries no reference, so it is good only while the group stays in
// the server or the caller holds a reference of its own.
FastGroup* FastServer::Group(OPCHANDLE hServerGroup) const {
    auto it = m_groups.find(hServerGroup);
    return it == m_groups.end() ? nullptr : it->second;
}

// ---- FastGroup ----

FastGroup::FastGroup(DWORD capacity, OPCHANDLE hServerGroup, OPCHANDLE hClientGroup, BOOL active, DWORD updateRate)
    : m_capacity(capacity), m_hServerGroup(hServerGroup), m_hClientGroup(hClientGroup), m_bActive(active),
      m_dwUpdateRate(updateRate), m_state(capacity, 0), m_clientHandles(capacity, 0),
      m_cfDataTime(static_cast<CLIPFORMAT>(RegisterClipboardFormatW(L"OPCSTMFORMATDATATIME"))) {}

FastGroup::~FastGroup() {
    DropAdvises();
    if (m_stream) GlobalFree(m_stream);
}

void FastGroup::DropAdvises() {
    std::vector<Advise> advises;
    // The list is emptied before the releases, because a sink's Release may run code that calls
    // DUnadvise; that call then finds no entry instead of changing a vector being walked.
    advises.swap(m_advises);
    for (Advise& a : advises) a.sink->Release();
}

STDMETHODIMP FastGroup::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered with the same base pointer each time, as COM compares these pointers to
    // tell whether two interfaces belong to one object.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IOPCItemMgt))
        *ppv = static_cast<IOPCItemMgt*>(this);
    else if (IsEqualIID(riid, IID_IOPCSyncIO))
        *ppv = static_cast<IOPCSyncIO*>(this);
    else if (IsEqualIID(riid, IID_IOPCGroupStateMgt))
        *ppv = static_cast<IOPCGroupStateMgt*>(this);
    else if (IsEqualIID(riid, IID_IDataObject))
        *ppv = static_cast<IDataObject*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}
STDMETHODIMP_(ULONG) FastGroup::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
STDMETHODIMP_(ULONG) FastGroup::Release() {
    const LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// Splits an ID into branch, ".Item" and a decimal number, and returns the number as the index: a
// known branch followed by ".Item12" gives 12. Returns -1 for a null ID, an unknown branch, a
// missing number, trailing characters or an index at or above m_capacity. *kind can be written
// even when the number is then refused, so use it only with a result of 0 or more.
LONG FastGroup::IndexOf(const wchar_t* id, ValueKind* kind) const {
    if (!id) return -1;
    static const ValueKind kinds[] = {ValueKind::Integers, ValueKind::Strings, ValueKind::Mixed};
    const wchar_t* digits = nullptr;
    for (ValueKind k : kinds) {
        const wchar_t* branch = KindBranch(k);
        const size_t n = std::wcslen(branch);
        if (std::wcsncmp(id, branch, n) == 0 && std::wcsncmp(id + n, L".Item", 5) == 0) {
            digits = id + n + 5;
            *kind = k;
            break;
        }
    }
    // wcstoul would also accept leading spaces and a sign, so the first character has to be a
    // digit.
    if (!digits || *digits < L'0' || *digits > L'9') return -1;
    wchar_t* end = nullptr;
    const unsigned long index = std::wcstoul(digits, &end, 10);
    // A number too large for wcstoul comes back as ULONG_MAX, which the capacity check refuses as
    // well.
    if (*end || index >= m_capacity) return -1;
    return static_cast<LONG>(index);
}

STDMETHODIMP FastGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                                 HRESULT** ppErrors) {
    if (!ppAddResults || !ppErrors || (dwCount && !pItemArray)) return E_INVALIDARG;
    OPCITEMRESULT* results = TaskArray<OPCITEMRESULT>(dwCount);
    HRESULT* errors = TaskArray<HRESULT>(dwCount);
    if (!results || !errors) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        // A refused item keeps this zeroed result, so its server handle is 0, which no accepted
        // item gets.
        std::memset(&results[i], 0, sizeof results[i]);
        ValueKind kind = ValueKind::Integers;
        const LONG index = IndexOf(pItemArray[i].szItemID, &kind);
        if (index < 0) {
            errors[i] = OPC_E_UNKNOWNITEMID;
            hr = S_FALSE;
            continue;
        }
        // The slot follows from the name, so adding the same ID twice yields the same server
        // handle, and the later active state and client handle replace the earlier ones.
        m_state[index] = static_cast<BYTE>(kAdded | (pItemArray[i].bActive ? kActive : 0));
        m_clientHandles[index] = pItemArray[i].hClient;
        // One kind serves the whole group, and the last accepted item sets it. Fill a group from a
        // single branch: Read and the stream give every item the type that this kind has at its
        // index.
        m_kind = kind;
        // Index 0 becomes handle 1, so the other methods find an item's slot at handle - 1.
        results[i].hServer = static_cast<OPCHANDLE>(index + 1);
        results[i].vtCanonicalDataType = KindType(kind, static_cast<DWORD>(index));
        results[i].dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
        errors[i] = S_OK;
    }
    // Active items, client handles and record sizes are fixed in the stream when it is built, so
    // the next Deliver has to build it anew.
    m_streamDirty = true;
    *ppAddResults = results;
    *ppErrors = errors;
    return hr;
}

STDMETHODIMP FastGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL, OPCITEMRESULT** ppValidationResults,
                                      HRESULT** ppErrors) {
    // Checks names as AddItems does, but touches no slot and leaves the stream as it is. An
    // unknown item is reported with the type VT_I4 beside its error.
    if (!ppValidationResults || !ppErrors || (dwCount && !pItemArray)) return E_INVALIDARG;
    OPCITEMRESULT* results = TaskArray<OPCITEMRESULT>(dwCount);
    HRESULT* errors = TaskArray<HRESULT>(dwCount);
    if (!results || !errors) {
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        std::memset(&results[i], 0, sizeof results[i]);
        ValueKind kind = ValueKind::Integers;
        const LONG index = IndexOf(pItemArray[i].szItemID, &kind);
        const bool known = index >= 0;
        errors[i] = known ? S_OK : OPC_E_UNKNOWNITEMID;
        if (!known) hr = S_FALSE;
        results[i].vtCanonicalDataType = known ? KindType(kind, static_cast<DWORD>(index)) : static_cast<VARTYPE>(VT_I4);
        results[i].dwAccessRights = OPC_READABLE | OPC_WRITEABLE;
    }
    *ppValidationResults = results;
    *ppErrors = errors;
    return hr;
}

STDMETHODIMP FastGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    if (!ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
    HRESULT* errors = AllOk(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!Added(phServer[i])) {
            errors[i] = OPC_E_INVALIDHANDLE;
            hr = S_FALSE;
            continue;
        }
        // Clearing the flags is the whole removal. The client handle stays behind in its slot
        // until AddItems for the same index overwrites it.
        m_state[phServer[i] - 1] = 0;
    }
    m_streamDirty = true;
    *ppErrors = errors;
    return hr;
}

STDMETHODIMP FastGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    if (!ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
    HRESULT* errors = AllOk(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!Added(phServer[i])) {
            errors[i] = OPC_E_INVALIDHANDLE;
            hr = S_FALSE;
            continue;
        }
        // kAdded is set again because the whole byte is replaced. BuildStream takes in just the
        // slots that have both flags.
        m_state[phServer[i] - 1] = static_cast<BYTE>(kAdded | (bActive ? kActive : 0));
    }
    m_streamDirty = true;
    *ppErrors = errors;
    return hr;
}

STDMETHODIMP FastGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient,
                                         HRESULT** ppErrors) {
    if (!ppErrors || (dwCount && (!phServer || !phClient))) return E_INVALIDARG;
    HRESULT* errors = AllOk(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        if (!Added(phServer[i])) {
            errors[i] = OPC_E_INVALIDHANDLE;
            hr = S_FALSE;
            continue;
        }
        m_clientHandles[phServer[i] - 1] = phClient[i];
    }
    // The client handles are copied into the item headers by BuildStream, so a change shows in
    // deliveries only after a rebuild.
    m_streamDirty = true;
    *ppErrors = errors;
    return hr;
}

// Answers S_OK for each handle and ignores the requested types; the items keep the type that
// KindType gives for their index.
STDMETHODIMP FastGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE*, HRESULT** ppErrors) {
    if (!ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
    HRESULT* errors = AllOk(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    *ppErrors = errors;
    return S_OK;
}

STDMETHODIMP FastGroup::CreateEnumerator(REFIID, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP FastGroup::Read(OPCDATASOURCE, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                             HRESULT** ppErrors) {
    if (!ppItemValues || !ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
    OPCITEMSTATE* states = TaskArray<OPCITEMSTATE>(dwCount);
    HRESULT* errors = TaskArray<HRESULT>(dwCount);
    if (!states || !errors) {
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return E_OUTOFMEMORY;
    }
    const FILETIME now = Now();
    // Advanced once a call, so that an item's count differs from one Read to the next while all
    // items of one call share the same n.
    const LONG n = ++m_sequence;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < dwCount; ++i) {
        OPCITEMSTATE& s = states[i];
        std::memset(&s, 0, sizeof s);
        const OPCHANDLE h = phServer[i];
        if (!Added(h)) {
            errors[i] = OPC_E_INVALIDHANDLE;
            hr = S_FALSE;
            continue;
        }
        s.hClient = m_clientHandles[h - 1];
        // With distinct stamps, item i is set i ms after the common time, so no two items of one
        // call have the same stamp.
        s.ftTimeStamp = m_bDistinctStamps ? Later(now, i) : now;
        s.wQuality = kQualityGood;
        // The value is the server handle plus the sequence number. Handle 3 at sequence 7 gives
        // 10: as R8 it is 10.25, as BOOL false because 10 is even, and as DATE ten seconds after
        // kDateBase.
        const LONG count = static_cast<LONG>(h) + n;
        const VARTYPE vt = KindType(m_kind, h - 1);
        VARIANT& v = s.vDataValue;
        switch (vt) {
        case VT_I4: v.vt = VT_I4; v.lVal = count; break;
        // The cast keeps the low 16 bits, so large counts wrap: 40000 becomes -25536.
        case VT_I2: v.vt = VT_I2; v.iVal = static_cast<SHORT>(count); break;
        case VT_R8: v.vt = VT_R8; v.dblVal = count + 0.25; break;
        case VT_BOOL: v.vt = VT_BOOL; v.boolVal = (count & 1) ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_DATE: v.vt = VT_DATE; v.date = kDateBase + count / 86400.0; break;
        case VT_BSTR: {
            wchar_t chars[40];
            FormatCount(h - 1, count, chars);
            // The length comes from the index, not from the text, so StringLength must not exceed
            // the 40 characters of the buffer.
            v.bstrVal = SysAllocStringLen(chars, static_cast<UINT>(StringLength(h - 1)));
            // vt is set only once the string exists; until then the value is VT_EMPTY from the
            // memset, and clearing it frees nothing.
            if (v.bstrVal) v.vt = VT_BSTR;
            break;
        }
        default: {   // VT_ARRAY | VT_I2
            v.parray = SafeArrayCreateVector(VT_I2, 0, 4);
            if (v.parray) {
                v.vt = VT_ARRAY | VT_I2;
                // The four elements count on from the value: 10 gives {10, 11, 12, 13}.
                for (int e = 0; e < 4; ++e) static_cast<SHORT*>(v.parray->pvData)[e] = static_cast<SHORT>(count + e);
            }
            break;
        }
        }
        errors[i] = S_OK;
    }
    *ppItemValues = states;
    *ppErrors = errors;
    return hr;
}

// The values are discarded: the next Read or Deliver goes on counting as if nothing had been
// written.
STDMETHODIMP FastGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT*, HRESULT** ppErrors) {
    if (!ppErrors || (dwCount && !phServer)) return E_INVALIDARG;
    HRESULT* errors = AllOk(dwCount);
    if (!errors) return E_OUTOFMEMORY;
    *ppErrors = errors;
    return S_OK;
}

STDMETHODIMP FastGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                 FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                 OPCHANDLE* phServerGroup) {
    // Each output is optional, and a null pointer skips it. The name is a fresh CoTaskMemAlloc
    // block that the caller frees.
    if (pUpdateRate) *pUpdateRate = m_dwUpdateRate;
    if (pActive) *pActive = m_bActive;
    if (ppName) {
        static const wchar_t kName[] = L"bench";
        *ppName = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof kName));
        if (*ppName) std::memcpy(*ppName, kName, sizeof kName);
    }
    if (pTimeBias) *pTimeBias = 0;
    if (pPercentDeadband) *pPercentDeadband = 0;
    if (pLCID) *pLCID = 0;
    if (phClientGroup) *phClientGroup = m_hClientGroup;
    if (phServerGroup) *phServerGroup = m_hServerGroup;
    return S_OK;
}

STDMETHODIMP FastGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG*,
                                 FLOAT*, DWORD*, OPCHANDLE* phClientGroup) {
    // The requested rate is stored before the revised one is reported, so the caller gets back
    // exactly what it asked for, or the current rate if it passed null.
    if (pRequestedUpdateRate) m_dwUpdateRate = *pRequestedUpdateRate;
    if (pRevisedUpdateRate) *pRevisedUpdateRate = m_dwUpdateRate;
    if (pActive) m_bActive = *pActive;
    if (phClientGroup) m_hClientGroup = *phClientGroup;
    return S_OK;
}

STDMETHODIMP FastGroup::SetName(LPCWSTR) { return S_OK; }

STDMETHODIMP FastGroup::CloneGroup(LPCWSTR, REFIID, LPUNKNOWN* ppUnk) {
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
}

// Values leave this object by DAdvise and Deliver; the calls that would fetch or store data
// through IDataObject are declined.
STDMETHODIMP FastGroup::GetData(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::GetDataHere(FORMATETC*, STGMEDIUM*) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::QueryGetData(FORMATETC*) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::EnumFormatEtc(DWORD, IEnumFORMATETC**) { return E_NOTIMPL; }
STDMETHODIMP FastGroup::EnumDAdvise(IEnumSTATDATA**) { return E_NOTIMPL; }

STDMETHODIMP FastGroup::DAdvise(FORMATETC* pformatetc, DWORD, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
    if (!pformatetc || !pAdvSink || !pdwConnection) return E_INVALIDARG;
    *pdwConnection = 0;
    try {
        // The entry is stored before the AddRef below, so that a failed push_back leaves no
        // reference to give back. DUnadvise or DropAdvises releases it later.
        m_advises.push_back({++m_lastConnection, pformatetc->cfFormat, pAdvSink});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    pAdvSink->AddRef();
    *pdwConnection = m_lastConnection;
    return S_OK;
}

STDMETHODIMP FastGroup::DUnadvise(DWORD dwConnection) {
    for (auto it = m_advises.begin(); it != m_advises.end(); ++it) {
        if (it->connection == dwConnection) {
            IAdviseSink* sink = it->sink;
            // Erased before the release, because Release may run code that changes m_advises and
            // would make the iterator invalid.
            m_advises.erase(it);
            sink->Release();
            return S_OK;
        }
    }
    return OLE_E_NOCONNECTION;
}

// Lays out the block as group header, item headers and values. The first pass adds up the sizes
// and the second fills the block; both must pick the same slots and use the same sizes, or the
// offsets would run past the end. On failure m_streamDirty stays true, so the next Deliver tries
// again.
bool FastGroup::BuildStream() {
    DWORD count = 0;
    size_t values = 0;
    for (DWORD i = 0; i < m_capacity; ++i) {
        if ((m_state[i] & (kAdded | kActive)) != (kAdded | kActive)) continue;
        ++count;
        values += m_kind == ValueKind::Integers ? 16 : RecordSize(KindType(m_kind, i), i);
    }
    const size_t headers = sizeof(OPCGROUPHEADER) + sizeof(OPCITEMHEADER1) * count;
    // Starts the values on a multiple of 8. Both headers take 20 bytes, so two items end at 20 + 2
    // * 20 = 60 and the values begin at 64.
    const size_t valuesAt = Align8(headers);
    const size_t total = valuesAt + values;
    if (m_stream) GlobalFree(m_stream);
    // The zero fill matters: WriteRecord does not write a string's terminator or the unused
    // descriptor fields, and relies on them being 0.
    m_stream = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, total);
    if (!m_stream) return false;
    auto* p = static_cast<BYTE*>(GlobalLock(m_stream));
    if (!p) return false;
    OPCGROUPHEADER gh = {static_cast<DWORD>(total), count, m_hClientGroup, 0, S_OK};
    std::memcpy(p, &gh, sizeof gh);
    m_recordIndex.clear();
    m_recordOffset.clear();
    DWORD k = 0;
    size_t offset = valuesAt;
    for (DWORD i = 0; i < m_capacity; ++i) {
        if ((m_state[i] & (kAdded | kActive)) != (kAdded | kActive)) continue;
        // The value offset counts from the start of the block, not from the end of the headers.
        // The time stamp stays 0 here, as Deliver writes it before each sending.
        OPCITEMHEADER1 rec = {m_clientHandles[i], static_cast<DWORD>(offset), kQualityGood, 0, {0, 0}};
        std::memcpy(p + sizeof(OPCGROUPHEADER) + sizeof(OPCITEMHEADER1) * k, &rec, sizeof rec);
        if (m_kind == ValueKind::Integers) {
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = static_cast<LONG>(i + 1);   // the server handle; the delivery number is added each time
            std::memcpy(p + offset, &v, 16);
            offset += 16;
        } else {
            // Typed records differ in size, so Deliver cannot work out where they are. These two
            // lists give it the item index and the offset of the k-th record.
            m_recordIndex.push_back(i);
            m_recordOffset.push_back(static_cast<DWORD>(offset));
            WriteRecord(p + offset, i, static_cast<LONG>(i + 1) + m_sequence);
            offset += RecordSize(KindType(m_kind, i), i);
        }
        ++k;
    }
    GlobalUnlock(m_stream);
    m_streamItems = count;
    m_streamDirty = false;
    return true;
}

// Overwrites one record in place, which works because its type and length depend on the index
// alone and so never change between builds. The type stands at p and the value at p + 8, as in a
// VARIANT of 16 bytes; strings and arrays put their contents behind it, from p + 16.
void FastGroup::WriteRecord(BYTE* p, DWORD index, LONG count) const {
    const VARTYPE vt = KindType(m_kind, index);
    std::memcpy(p, &vt, sizeof vt);
    BYTE* data = p + 8;
    switch (vt) {
    case VT_I4: std::memcpy(data, &count, sizeof count); break;
    case VT_I2: {
        const SHORT v = static_cast<SHORT>(count);
        std::memcpy(data, &v, sizeof v);
        break;
    }
    case VT_R8: {
        const double v = count + 0.25;
        std::memcpy(data, &v, sizeof v);
        break;
    }
    case VT_BOOL: {
        const VARIANT_BOOL v = (count & 1) ? VARIANT_TRUE : VARIANT_FALSE;
        std::memcpy(data, &v, sizeof v);
        break;
    }
    case VT_DATE: {
        const double v = kDateBase + count / 86400.0;
        std::memcpy(data, &v, sizeof v);
        break;
    }
    case VT_BSTR: {
        const DWORD bytes = static_cast<DWORD>(2 * StringLength(index));
        // The length in bytes comes first, then the characters at p + 20, as a BSTR lies in
        // memory. A string of 10 characters stores 20.
        std::memcpy(p + 16, &bytes, sizeof bytes);
        wchar_t chars[40];
        FormatCount(index, count, chars);
        std::memcpy(p + 20, chars, bytes);
        break;
    }
    default: {   // VT_ARRAY | VT_I2: the descriptor image, then the elements
        const USHORT dims = 1;
        const DWORD cb = sizeof(SHORT), n = 4;
        // The offsets follow the 32-bit SAFEARRAY layout: dimensions at 16, element size at 16 +
        // 4, element count at 16 + 16. The lower bound at 36 stays 0, and the elements begin at 16
        // + 24 = 40.
        std::memcpy(p + 16, &dims, sizeof dims);
        std::memcpy(p + 20, &cb, sizeof cb);
        std::memcpy(p + 32, &n, sizeof n);
        for (DWORD e = 0; e < n; ++e) {
            const SHORT v = static_cast<SHORT>(count + static_cast<LONG>(e));
            std::memcpy(p + 40 + e * sizeof v, &v, sizeof v);
        }
        break;
    }
    }
}

// Sends one data change and returns the number of items in the stream, whether or not a sink is
// listening. It returns 0 without calling a sink when the block cannot be built or locked.
DWORD FastGroup::Deliver() {
    if (m_streamDirty && !BuildStream()) return 0;
    auto* p = static_cast<BYTE*>(GlobalLock(m_stream));
    if (!p) return 0;
    const FILETIME now = Now();
    const LONG step = 1;
    ++m_sequence;
    // Has to give the same position as in BuildStream, since the integer values below are found
    // from it without a stored offset.
    const size_t valuesAt = Align8(sizeof(OPCGROUPHEADER) + sizeof(OPCITEMHEADER1) * m_streamItems);
    for (DWORD k = 0; k < m_streamItems; ++k) {
        BYTE* header = p + sizeof(OPCGROUPHEADER) + sizeof(OPCITEMHEADER1) * k;
        const FILETIME stamp = m_bDistinctStamps ? Later(now, k) : now;
        std::memcpy(header + offsetof(OPCITEMHEADER1, ftTimeStampItem), &stamp, sizeof stamp);
        if (m_kind != ValueKind::Integers) {
            const DWORD index = m_recordIndex[k];
            // index + 1 is the server handle, so typed values follow the same rule as in Read:
            // handle plus sequence number.
            WriteRecord(p + m_recordOffset[k], index, static_cast<LONG>(index + 1) + m_sequence);
            continue;
        }
        // Integer values are raised in place, which costs no formatting. With two items the second
        // value is at 64 + 16 = 80 and its lVal at 88; the item with index 4 is built as 5 and
        // goes out as 6, then 7.
        BYTE* value = p + valuesAt + 16 * k + offsetof(VARIANT, lVal);
        LONG v;
        std::memcpy(&v, value, sizeof v);
        v += step;
        std::memcpy(value, &v, sizeof v);
    }
    GlobalUnlock(m_stream);
    FORMATETC format = {m_cfDataTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    // The sinks are called on a copy of the list: a sink may unadvise.
    std::vector<IAdviseSink*> sinks;
    for (const Advise& a : m_advises) {
        // The format number comes from registering the name OPCSTMFORMATDATATIME, and Windows
        // gives the same number to each process that registers it. Sinks advised with another
        // format stay in the list but are not called.
        if (a.format != m_cfDataTime) continue;
        // This reference keeps the sink alive through the loop even if it is unadvised during a
        // call.
        a.sink->AddRef();
        sinks.push_back(a.sink);
    }
    // Taken after the stream is filled, so that times measured from here cover the delivery and
    // not the preparation.
    m_lastSentSec = NowSec();
    for (IAdviseSink* sink : sinks) {
        STGMEDIUM medium = {};
        medium.tymed = TYMED_HGLOBAL;
        // The block remains the group's property: the next Deliver writes into it again. A sink
        // must copy what it needs before it returns and must not free the handle.
        medium.hGlobal = m_stream;
        sink->OnDataChange(&format, &medium);
        sink->Release();
    }
    return m_streamItems;
}

// ---- registration ----

class FastRegistration::Factory final : public IClassFactory {
public:
    explicit Factory(DWORD capacity) : m_capacity(capacity) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG n = InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* server = new (std::nothrow) FastServer(m_capacity);
        if (!server) return E_OUTOFMEMORY;
        // own takes over the creation reference and servers keeps a further one. The server
        // therefore lives until the registration is destroyed, even after the client has let go,
        // and Servers() can still reach it.
        talvorn::ComPtr<IOPCServer> own = talvorn::ComPtr<IOPCServer>::Attach(server);
        try {
            servers.push_back(own);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return server->QueryInterface(riid, ppv);
    }
    // There is nothing to count, as the registration's lifetime decides how long the servers stay.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    std::vector<talvorn::ComPtr<IOPCServer>> servers;

private:
    volatile LONG m_refs = 1;
    DWORD m_capacity;
};

FastRegistration::FastRegistration(REFCLSID clsid, DWORD capacity)
    : m_factory(new Factory(capacity)), m_clsid(clsid) {
    m_hr = CoRegisterClassObject(clsid, m_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
    // Without the first registration no keeper thread is started; the destructor copes with that
    // by checking each handle.
    if (FAILED(m_hr)) return;
    m_hStarted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStarted && m_hStop) m_hKeeper = CreateThread(nullptr, 0, &FastRegistration::Keeper, this, 0, nullptr);
    // Once the thread runs, the constructor returns only after the second registration has been
    // tried, so m_hrMta is settled by then.
    if (m_hKeeper) WaitForSingleObject(m_hStarted, INFINITE);
}

// Registers the same factory once more, from a thread in the multithreaded apartment. The thread
// then just waits, because the registration has to be revoked in the apartment that made it.
DWORD WINAPI FastRegistration::Keeper(void* param) {
    auto* self = static_cast<FastRegistration*>(param);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    self->m_hrMta = FAILED(init) ? init
                                 : CoRegisterClassObject(self->m_clsid, self->m_factory, CLSCTX_LOCAL_SERVER,
                                                         REGCLS_MULTIPLEUSE, &self->m_mtaCookie);
    // Signalled on failure as well; otherwise the constructor would wait forever.
    SetEvent(self->m_hStarted);
    WaitForSingleObject(self->m_hStop, INFINITE);
    if (SUCCEEDED(self->m_hrMta)) CoRevokeClassObject(self->m_mtaCookie);
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

FastRegistration::~FastRegistration() {
    // The keeper is stopped first, since it uses the factory and the events until its last step.
    // After the join this thread can revoke its own registration and let the factory go.
    if (m_hKeeper) {
        SetEvent(m_hStop);
        WaitForSingleObject(m_hKeeper, INFINITE);
        CloseHandle(m_hKeeper);
    }
    if (m_hStarted) CloseHandle(m_hStarted);
    if (m_hStop) CloseHandle(m_hStop);
    if (SUCCEEDED(m_hr)) CoRevokeClassObject(m_cookie);
    // Cleared explicitly because somebody else may still hold the factory; the Release below would
    // then not destroy it, nor the servers in its list.
    m_factory->servers.clear();
    m_factory->Release();
}

const std::vector<talvorn::ComPtr<IOPCServer>>& FastRegistration::Servers() const { return m_factory->servers; }

// An unchecked downcast: pass only pointers from Servers(), which were created as FastServer in
// this process, not a proxy or another server's interface.
FastServer* AsFastServer(IOPCServer* server) { return static_cast<FastServer*>(server); }

}  // namespace bench
