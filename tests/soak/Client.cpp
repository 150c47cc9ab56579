/*
 * Drives an in-process OPC server through its automation interfaces, partly by direct calls and
 * partly by late-bound Invoke with arrays in variants. Connect creates the server object and an
 * inactive group for reading the server's own figures; Subscribe, which needs the server from
 * Connect, adds the active group with its callbacks and items. StartRead, StartWrite and
 * SetItemsActive work on the item handles Subscribe stored, and the first two also count what they
 * started. Close removes both groups, gives back the references and reports how many were left.
 */
#include "Client.h"

#include <cstdio>

#include "frame/Scoped.h"

namespace talvorn::soak {

namespace {

const wchar_t kProgId[] = L"OPC.Corvalinte";
const SHORT kSourceDevice = 2;   // OPC_DS_DEVICE
const LONG kEnglishUs = 0x409;
const LONG kDataChangeKinds[2] = {1, 2};
const LONG kWriteCompleteKind = 3;
// The three figures get client handles 101 to 103.
const LONG kFiguresClientBase = 101;

VARIANT Long(LONG x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
    return v;
}

// A typed vector with lower bound 0, owned by a VARIANT.
class Vector {
public:
    // If the array cannot be made, the type stays VT_EMPTY, and that is what ok() tests.
    Vector(VARTYPE vt, ULONG n) {
        m_v.get()->parray = SafeArrayCreateVector(vt, 0, n);
        if (m_v.get()->parray) m_v.get()->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    }
    explicit Vector(const std::vector<LONG>& values) : Vector(VT_I4, static_cast<ULONG>(values.size())) {
        if (ok())
            for (size_t i = 0; i < values.size(); ++i) Data<LONG>()[i] = values[i];
    }
    bool ok() const { return m_v.get()->vt != VT_EMPTY; }
    template <class T>
    T* Data() const {
        // T must match the element type, and ok() must hold first, as parray is null otherwise.
        // The pointer is looked up at each call, so an array that a callee put in place of the old
        // one is found too.
        return static_cast<T*>(m_v.get()->parray->pvData);
    }
    // As an input argument, by value (the variant is borrowed by the call).
    VARIANT In() const { return *m_v.get(); }
    // As a result argument: the caller's dimensioned array, by reference.
    VARIANT Out() {
        // The result points into this object, so the Vector must outlive the call that fills it.
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = m_v.get();
        return v;
    }
    const VARIANT& get() const { return *m_v.get(); }

private:
    ScopedVariant m_v;
};

// Invoke of a method with arguments given last first; a failure of the
// member comes back as its own HRESULT rather than as DISP_E_EXCEPTION.
HRESULT Call(IDispatch* d, DISPID id, VARIANT* args, UINT count) {
    DISPPARAMS params = {args, nullptr, count, 0};
    // Zeroed so that the strings can be freed below even if the callee set none of them;
    // SysFreeString accepts null.
    EXCEPINFO excep = {};
    UINT argErr = 0;
    ScopedVariant result;
    HRESULT hr = d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.get(), &excep, &argErr);
    // A callee may fill in wCode and leave scode 0, which would read as success; E_FAIL takes its
    // place.
    if (hr == DISP_E_EXCEPTION) hr = excep.scode ? excep.scode : E_FAIL;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return hr;
}

HRESULT IdOf(IDispatch* d, const wchar_t* name, DISPID* id) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    return d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, id);
}

// Release returns the count without the reference added here, so the result includes the one the
// caller holds. Null gives 0.
ULONG RefsOf(IUnknown* p) {
    if (!p) return 0;
    p->AddRef();
    return p->Release();
}

// Notes what failed and passes its result on; a call that succeeded without
// giving its object counts as E_FAIL.
HRESULT Fail(std::string* why, const char* what, HRESULT hr) {
    if (SUCCEEDED(hr)) hr = E_FAIL;
    *why = std::string(what) + " failed: " + HrText(hr);
    return hr;
}

}  // namespace

// Running Close a second time does no harm: the first run leaves null pointers and zero handles,
// and each step tests for them.
SoakClient::~SoakClient() { Close(); }

// A failure part way leaves what was already made in the members, for Close to give back.
HRESULT SoakClient::Connect(std::string* why) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
    if (FAILED(hr)) return Fail(why, "CLSIDFromProgID(\"OPC.Corvalinte\")", hr);
    ComPtr<IDispatch> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, object.put_void());
    if (FAILED(hr)) return Fail(why, "CoCreateInstance of TALVORN in process", hr);
    hr = object.query(IID_IOPCServerDisp, &m_server);
    if (FAILED(hr)) return Fail(why, "QueryInterface(IOPCServerDisp)", hr);

    ScopedBstr name(L"soak.figures");
    float deadband = 0;
    LONG revised = 0;
    VARIANT bias = Long(0);
    // The group can stay inactive because ReadFigures reads from the device and needs no updates.
    hr = m_server->AddGroup(name.get(), VARIANT_FALSE, 1000, 2, &deadband, kEnglishUs, &m_hStats, &revised, &bias,
                            m_stats.put());
    if (FAILED(hr) || !m_stats) return Fail(why, "AddGroup of the figures group", hr);
    ComPtr<IDispatch> itemMgt;
    // The chain stops at the first failure, so hr holds the error of the step that failed.
    if (FAILED(hr = m_stats.query(IID_IOPCItemMgtDisp, &itemMgt)) ||
        FAILED(hr = m_stats.query(IID_IOPCSyncIODisp, &m_statsSync)) ||
        FAILED(hr = IdOf(m_statsSync.get(), L"Read", &m_dispSyncRead)))
        return Fail(why, "the figures group's interfaces", hr);
    // The order matters: ReadFigures takes the marker, the sent count and the connections by
    // position.
    const std::vector<std::wstring> ids = {L"Soak.Marker", L"Server.ItemValuesSent", L"Server.Connections"};
    hr = AddItems(itemMgt.get(), ids, kFiguresClientBase, &m_statsHandles);
    if (FAILED(hr)) return Fail(why, "AddItems of the server's figures", hr);
    return S_OK;
}

// Asks for active items with client handles counting up from firstClient. The first item error
// fails the whole call, and handles then holds only the items before it.
HRESULT SoakClient::AddItems(IDispatch* itemMgt, const std::vector<std::wstring>& ids, LONG firstClient,
                             std::vector<LONG>* handles) {
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = IdOf(itemMgt, L"AddItems", &id);
    if (FAILED(hr)) return hr;
    const ULONG n = static_cast<ULONG>(ids.size());
    Vector names(VT_BSTR, n), actives(VT_BOOL, n), clients(VT_I4, n);
    Vector serverHandles(VT_I4, n), errors(VT_I4, n), objects(VT_DISPATCH, n);
    if (!names.ok() || !actives.ok() || !clients.ok() || !serverHandles.ok() || !errors.ok() || !objects.ok())
        return E_OUTOFMEMORY;
    for (ULONG i = 0; i < n; ++i) {
        // The array owns the strings put into it and frees them when it is destroyed.
        names.Data<BSTR>()[i] = SysAllocStringLen(ids[i].data(), static_cast<UINT>(ids[i].size()));
        actives.Data<VARIANT_BOOL>()[i] = VARIANT_TRUE;
        clients.Data<LONG>()[i] = firstClient + static_cast<LONG>(i);
    }
    // DISPPARAMS wants the arguments last first, so the item count, the method's first parameter,
    // stands at the end.
    VARIANT args[7] = {objects.Out(), errors.Out(), serverHandles.Out(), clients.In(), actives.In(), names.In(),
                       Long(static_cast<LONG>(n))};
    hr = Call(itemMgt, id, args, 7);
    if (FAILED(hr)) return hr;
    // The item objects are released with their array: the group holds its own.
    handles->clear();
    for (ULONG i = 0; i < n; ++i) {
        if (errors.Data<LONG>()[i] != S_OK) return errors.Data<LONG>()[i];
        handles->push_back(serverHandles.Data<LONG>()[i]);
    }
    return S_OK;
}

HRESULT SoakClient::ReadFigures(ServerFigures* out) {
    if (!m_statsSync) return E_FAIL;
    const ULONG n = static_cast<ULONG>(m_statsHandles.size());
    Vector handles(m_statsHandles);
    Vector values(VT_VARIANT, n), qualities(VT_I2, n), stamps(VT_DATE, n), errors(VT_I4, n);
    if (!handles.ok() || !values.ok() || !qualities.ok() || !stamps.ok() || !errors.ok()) return E_OUTOFMEMORY;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_I2;
    source.iVal = kSourceDevice;
    // Again last first: the source is the first parameter of Read, and the error array is the
    // last.
    VARIANT args[7] = {errors.Out(), stamps.Out(), qualities.Out(), values.Out(), handles.In(),
                       Long(static_cast<LONG>(n)), source};
    const HRESULT hr = Call(m_statsSync.get(), m_dispSyncRead, args, 7);
    if (FAILED(hr)) return hr;
    LONG got[3] = {0, 0, 0};
    // The second bound keeps the index within got, whatever the number of handles.
    for (ULONG i = 0; i < n && i < 3; ++i) {
        const VARIANT& v = values.Data<VARIANT>()[i];
        if (errors.Data<LONG>()[i] != S_OK) return errors.Data<LONG>()[i];
        // Only VT_I4 is accepted, as lVal means nothing for other types. The output is written
        // after the loop, so an error leaves it untouched.
        if (v.vt != VT_I4) return DISP_E_TYPEMISMATCH;
        got[i] = v.lVal;
    }
    out->marker = got[0];
    out->sent = got[1];
    out->connections = got[2];
    return S_OK;
}

HRESULT SoakClient::Subscribe(const std::vector<std::wstring>& ids, LONG rateMs, LONG* revisedRate, std::string* why) {
    ScopedBstr name(L"soak");
    float deadband = 0;
    VARIANT bias = Long(0);
    HRESULT hr = m_server->AddGroup(name.get(), VARIANT_TRUE, rateMs, 1, &deadband, kEnglishUs, &m_hGroup, revisedRate,
                                    &bias, m_group.put());
    if (FAILED(hr) || !m_group) return Fail(why, "AddGroup of the subscribed group", hr);
    ComPtr<IOPCAsyncIODisp> async;
    // The interfaces and member ids are looked up once here, so the later calls can go straight to
    // Invoke.
    if (FAILED(hr = m_group.query(IID_IOPCItemMgtDisp, &m_itemMgt)) ||
        FAILED(hr = m_group.query(IID_IOPCAsyncIODisp, &async)) ||
        FAILED(hr = IdOf(async.get(), L"Read", &m_dispRead)) ||
        FAILED(hr = IdOf(async.get(), L"Write", &m_dispWrite)) ||
        FAILED(hr = IdOf(m_itemMgt.get(), L"SetActiveState", &m_dispSetActive)))
        return Fail(why, "the subscribed group's interfaces", hr);
    // The interface's own IDispatch: the group's primary one answers for
    // another interface's names.
    m_async = ComPtr<IDispatch>(async.get());
    // Callbacks first, so that the first update (every item) is counted.
    const LONG kinds[3] = {kDataChangeKinds[0], kDataChangeKinds[1], kWriteCompleteKind};
    for (int i = 0; i < 3; ++i) {
        // Stored before it is registered, so Close can release it even if the registration fails.
        // The reference made here is kept until then.
        m_callbacks[i] = new CountingCallback(1);
        LONG cookie = 0;
        hr = async->RegisterCallback(kinds[i], m_callbacks[i], &cookie);
        if (FAILED(hr)) return Fail(why, "RegisterCallback", hr);
    }
    // Client handles run from 1 in the order of ids, and m_handles keeps the same order, so an
    // item's index is its client handle less 1.
    hr = AddItems(m_itemMgt.get(), ids, 1, &m_handles);
    if (FAILED(hr)) return Fail(why, "AddItems of the flat items", hr);
    return S_OK;
}

// Starts an asynchronous device read of neighbouring items, with their handles listed from the
// highest index down.
HRESULT SoakClient::StartRead(LONG first, LONG count) {
    const LONG n = ItemCount();
    // One item cannot descend, hence at least two. A null m_async means that Subscribe has not got
    // that far.
    if (!m_async || count < 2 || count > n) return E_INVALIDARG;
    // With 10 items, count 4 and first 9, the start becomes 9 % 7 = 2 and the request lists items
    // 5, 4, 3, 2. The divisor is at least 1 because count is at most n; first must not be
    // negative, as % keeps the sign.
    first %= n - count + 1;  // no wrap: the request descends throughout
    std::vector<LONG> wanted;
    for (LONG k = count - 1; k >= 0; --k) wanted.push_back(m_handles[static_cast<size_t>(first + k)]);
    Vector handles(wanted);
    Vector errors(VT_I4, static_cast<ULONG>(count));
    if (!handles.ok() || !errors.ok()) return E_OUTOFMEMORY;
    LONG transaction = 0;
    VARIANT tid;
    VariantInit(&tid);
    // The transaction id comes back through this pointer during the call; it is not used
    // afterwards.
    tid.vt = VT_BYREF | VT_I4;
    tid.plVal = &transaction;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_I2;
    source.iVal = kSourceDevice;
    VARIANT args[5] = {tid, errors.Out(), handles.In(), Long(count), source};
    const HRESULT hr = Call(m_async.get(), m_dispRead, args, 5);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < count; ++i)
        if (errors.Data<LONG>()[i] != S_OK) ++m_itemErrors;
    ++m_readsStarted;
    // The full count is added, refused items included; those are also counted in m_itemErrors,
    // which reads and writes share.
    m_readValuesStarted += static_cast<unsigned long long>(count);
    return hr;
}

HRESULT SoakClient::StartWrite(LONG first, LONG count, LONG value) {
    const LONG n = ItemCount();
    // Since count is at least 1 and at most n, this also rules out n being 0, by which the loop
    // below takes its remainder.
    if (!m_async || count < 1 || count > n) return E_INVALIDARG;
    std::vector<LONG> wanted;
    // Unlike a read, a write may wrap: with 10 items, first 8 and count 4 it covers items 8, 9, 0,
    // 1. No item comes up twice, because count is at most n.
    for (LONG k = 0; k < count; ++k) wanted.push_back(m_handles[static_cast<size_t>((first + k) % n)]);
    Vector handles(wanted);
    Vector values(VT_VARIANT, static_cast<ULONG>(count)), errors(VT_I4, static_cast<ULONG>(count));
    if (!handles.ok() || !values.ok() || !errors.ok()) return E_OUTOFMEMORY;
    // Each item gets a different number, value, value + 1 and so on, which ties a value to its
    // place in the request.
    for (LONG k = 0; k < count; ++k) values.Data<VARIANT>()[k] = Long(value + k);
    LONG transaction = 0;
    VARIANT tid;
    VariantInit(&tid);
    tid.vt = VT_BYREF | VT_I4;
    tid.plVal = &transaction;
    VARIANT args[5] = {tid, errors.Out(), values.In(), handles.In(), Long(count)};
    const HRESULT hr = Call(m_async.get(), m_dispWrite, args, 5);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < count; ++i)
        if (errors.Data<LONG>()[i] != S_OK) ++m_itemErrors;
    ++m_writesStarted;
    m_writeValuesStarted += static_cast<unsigned long long>(count);
    return hr;
}

HRESULT SoakClient::SetItemsActive(bool active) {
    if (!m_itemMgt) return E_FAIL;
    Vector handles(m_handles);
    Vector errors(VT_I4, static_cast<ULONG>(m_handles.size()));
    if (!handles.ok() || !errors.ok()) return E_OUTOFMEMORY;
    // One flag applies to the whole list of handles.
    VARIANT flag;
    VariantInit(&flag);
    flag.vt = VT_BOOL;
    flag.boolVal = active ? VARIANT_TRUE : VARIANT_FALSE;
    VARIANT args[4] = {errors.Out(), flag, handles.In(), Long(ItemCount())};
    return Call(m_itemMgt.get(), m_dispSetActive, args, 4);
}

// The object lives in this process, so the count is its own and includes the reference held here.
ULONG SoakClient::ServerRefs() const { return RefsOf(m_server.get()); }
ULONG SoakClient::GroupRefs() const { return RefsOf(m_group.get()); }

Closing SoakClient::Close() {
    Closing c;
    // The groups are removed while the server pointer still exists. The second argument forces the
    // removal although this client still holds references to them.
    if (m_server && m_hGroup) m_server->RemoveGroup(m_hGroup, VARIANT_TRUE);
    if (m_server && m_hStats) m_server->RemoveGroup(m_hStats, VARIANT_TRUE);
    m_hGroup = m_hStats = 0;
    // The pointers to the groups' other interfaces go first, so that the final Release below
    // reports only what others still hold.
    m_itemMgt.reset();
    m_async.reset();
    m_statsSync.reset();
    // Detached before the release, so the smart pointer does not release a second time. A group
    // that was never made leaves its field at the default.
    if (m_group) c.groupRefs = m_group.detach()->Release();
    if (m_stats) c.statsRefs = m_stats.detach()->Release();
    for (int i = 0; i < 3; ++i) {
        if (!m_callbacks[i]) continue;
        // Read before our own release, so the count includes our reference: 1 means that nobody
        // else holds the callback. The groups were released earlier, so references they gave up no
        // longer show.
        c.callbackRefs[i] = m_callbacks[i]->Refs();
        m_callbacks[i]->Release();
        m_callbacks[i] = nullptr;
    }
    // The server goes last, after the groups made through it, so its count shows what outlived
    // them.
    if (m_server) c.serverRefs = m_server.detach()->Release();
    return c;
}

}  // namespace talvorn::soak
