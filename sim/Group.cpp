// GroupCore: settings, items and state members; SimGroup: the COM face.
#include "Group.h"

#include <cmath>
#include <set>

#include "Clock.h"
#include "Stats.h"
#include "Values.h"

namespace talvorn::sim {
namespace {

// One counter serves all groups, so a handle issued by one group is not found in another. It
// starts at 1, which leaves 0 free as the unset value in GroupItem.
std::atomic<OPCHANDLE> g_nextItemHandle{1};

// Every live group, for the stalled-group figure.
std::mutex g_registryLock;
// Holds plain pointers that own nothing. The constructor inserts and the destructor erases under
// g_registryLock, so an entry may be used only while that lock is held.
std::set<GroupCore*> g_registry;

// A null pointer means the caller leaves the deadband alone and is accepted. NaN fails both
// comparisons and is refused.
bool ValidDeadband(const FLOAT* p) { return !p || (*p >= 0.0f && *p <= 100.0f); }

// The shape every per-handle member shares: argument checks, one error per
// handle, OPC_E_INVALIDHANDLE for handles the group does not hold, S_FALSE
// when any element failed.
template <class F>
HRESULT ForEachHandle(DWORD count, const OPCHANDLE* handles, HRESULT** errors, F&& perItem) {
    // Without errors there is nowhere to report to. Once it is known to be there it is nulled, so
    // later failures never leave the caller a stray pointer.
    if (!errors) return E_INVALIDARG;
    *errors = nullptr;
    if (count == 0 || !handles) return E_INVALIDARG;
    TaskMem<HRESULT> errs;
    if (!errs.Allocate(count)) return E_OUTOFMEMORY;
    bool anyFailed = false;
    // A failed element does not stop the ones after it, and what earlier ones changed stays
    // changed. A handle listed twice is handled twice: in RemoveItems() the first gets S_OK and
    // the second OPC_E_INVALIDHANDLE.
    for (DWORD i = 0; i < count; ++i) {
        errs[i] = perItem(i);
        if (FAILED(errs[i])) anyFailed = true;
    }
    *errors = errs.release();
    // For three handles of which the second is unknown, the array holds S_OK, OPC_E_INVALIDHANDLE,
    // S_OK and the call returns S_FALSE.
    return anyFailed ? S_FALSE : S_OK;
}

}  // namespace

// Clamps first and rounds up last. With a minimum of 100 and a step of 50, a request of 0 gives
// 100 and a request of 120 gives 150 (120 % 50 is 20, so 30 is added).
DWORD ReviseUpdateRate(DWORD requested) {
    const Settings& s = AddressSpace::Instance().settings();
    // One day in milliseconds, 86400000. Rounding comes after this cap, so a step that does not
    // divide it ends slightly above.
    constexpr DWORD kSlowest = 24u * 3600u * 1000u;
    DWORD rate = requested < s.minUpdateRateMs ? s.minUpdateRateMs : requested;
    if (rate > kSlowest) rate = kSlowest;
    // A configured step of 0 counts as 1, which avoids a division by zero below.
    const DWORD step = s.updateStepMs ? s.updateStepMs : 1;
    if (rate % step) rate += step - rate % step;
    return rate;
}

// Takes the registry lock but no group's m_lock, because IsStalled() reads only an atomic. A group
// that is busy under its own lock therefore cannot hold up the count. All groups are measured
// against the same time.
void UpdateStalledCount() {
    const int64_t now = Clock::Now();
    long n = 0;
    std::lock_guard<std::mutex> hold(g_registryLock);
    for (GroupCore* g : g_registry)
        if (g->IsStalled(now)) ++n;
    Stats::stalled = n;
}

// The wake event is auto-reset and starts unsignalled: a SetEvent() made while nobody waits is
// kept for the next wait, and several in a row merge into one. Stats::groups goes up here but down
// in Remove(), not in the destructor.
GroupCore::GroupCore(std::shared_ptr<Connection> connection, OPCHANDLE hServerGroup, GroupParams params)
    : m_connection(std::move(connection)), m_hServerGroup(hServerGroup), m_params(std::move(params)),
      m_wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    ++Stats::groups;
    std::lock_guard<std::mutex> hold(g_registryLock);
    g_registry.insert(this);
}

// Leaves the registry before anything is torn down, so UpdateStalledCount() cannot reach a
// half-destroyed group.
GroupCore::~GroupCore() {
    {
        std::lock_guard<std::mutex> hold(g_registryLock);
        g_registry.erase(this);
    }
    if (m_wake) CloseHandle(m_wake);
}

// m_callStart holds the start tick plus one, so that 0 can mean no call is running. A call begun
// at tick 0 is stored as 1 and read back as 0 by the subtraction. Takes no lock.
bool GroupCore::IsStalled(int64_t now) const {
    const int64_t start = m_callStart.load();
    return start != 0 && now - (start - 1) > 1000 * Clock::kTicksPerMs;
}

// Marks the group removed and drops its connections and pending jobs; the items stay until the
// core is destroyed. A second call returns early, so the group count falls just once.
void GroupCore::Remove() {
    // Declared outside the locked block so that sinks kept here are released when the method
    // returns, after m_lock is free. Releasing a sink can call into the client.
    std::vector<ComPtr<IAdviseSink>> sinks;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_removed) return;
        m_removed = true;
        m_stop = true;
        // Once a worker exists the sinks go to m_releaseLater, because the release must happen on
        // that thread.
        for (auto& a : m_advises) (m_workerStarted ? m_releaseLater : sinks).push_back(std::move(a.sink));
        m_advises.clear();
        m_jobs.clear();
    }
    --Stats::groups;
    // The flags are already set, so a worker woken here finds m_stop. The notify reaches threads
    // that wait for a delivery to finish.
    SetEvent(m_wake);
    m_callDone.notify_all();
}

bool GroupCore::IsRemoved() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_removed;
}

// The lock in the name is the connection's, not this group's. The method takes m_lock itself, so a
// caller already holding it would deadlock.
void GroupCore::SetNameLocked(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_params.name = name;
}

// Returns a copy, which may be out of date as soon as the lock is released.
GroupParams GroupCore::Params() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_params;
}

// Locks only the source group. The target's map is written without its lock, so the target must
// not yet be reachable by other threads.
void GroupCore::CopyItemsTo(GroupCore* target) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [h, item] : m_items) {
        GroupItem copy;
        // Each copy gets a new server handle but keeps its client handle. Handles rise in the
        // order of the walk, so the copies keep the order of the originals.
        copy.hServer = g_nextItemHandle++;
        copy.hClient = item.hClient;
        copy.def = item.def;
        copy.accessPath = item.accessPath;
        copy.active = item.active;
        copy.requested = item.requested;
        target->m_items.emplace(copy.hServer, std::move(copy));
    }
}

// The pointer is good only while m_lock is held and until the item is erased; adding other items
// does not move it.
GroupItem* GroupCore::FindItemLocked(OPCHANDLE h) {
    auto it = m_items.find(h);
    return it == m_items.end() ? nullptr : &it->second;
}

// The order of the checks decides which error is reported when several things are wrong: ID
// syntax, unknown ID, access path, then data type. found stays null unless all of them pass.
HRESULT GroupCore::ValidateDefLocked(const OPCITEMDEF& def, const ItemDef** found) {
    *found = nullptr;
    if (!def.szItemID) return OPC_E_INVALIDITEMID;
    const std::wstring id = def.szItemID;
    if (!IsValidItemIdSyntax(id)) return OPC_E_INVALIDITEMID;
    const ItemDef* item = AddressSpace::Instance().FindItem(id);
    if (!item) return OPC_E_UNKNOWNITEMID;
    if (!item->AcceptsPath(def.szAccessPath)) return OPC_E_UNKNOWNPATH;
    if (!IsValidRequestedType(item->vt(), def.vtRequestedDataType)) return OPC_E_BADTYPE;
    *found = item;
    return S_OK;
}

HRESULT GroupCore::AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors) {
    return AddOrValidate(count, items, true, results, errors);
}

HRESULT GroupCore::ValidateItems(DWORD count, OPCITEMDEF* items, BOOL, OPCITEMRESULT** results, HRESULT** errors) {
    // This server keeps no blobs, so bBlobUpdate changes nothing.
    return AddOrValidate(count, items, false, results, errors);
}

// Adding and validating share one loop, so both give the same verdict on a definition. When
// validating, nothing is stored and no server handle is written to the result.
HRESULT GroupCore::AddOrValidate(DWORD count, OPCITEMDEF* items, bool add, OPCITEMRESULT** results,
                                 HRESULT** errors) {
    if (!results || !errors) return E_INVALIDARG;
    *results = nullptr;
    *errors = nullptr;
    if (count == 0 || !items) return E_INVALIDARG;
    TaskMem<OPCITEMRESULT> res;
    TaskMem<HRESULT> errs;
    // Both arrays are obtained before the first item is stored, so running out of memory here
    // leaves the group unchanged.
    if (!res.Allocate(count) || !errs.Allocate(count)) return E_OUTOFMEMORY;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    bool anyFailed = false;
    for (DWORD i = 0; i < count; ++i) {
        const ItemDef* def = nullptr;
        errs[i] = ValidateDefLocked(items[i], &def);
        if (FAILED(errs[i])) {
            anyFailed = true;
            continue;
        }
        OPCITEMRESULT& r = res[i];
        r.vtCanonicalDataType = def->vt();
        r.dwAccessRights = def->access();
        if (!add) continue;
        // The same item ID may be added repeatedly; each time makes a separate item with its own
        // handle. A new item has no entry in any Advise::sent and so goes out at the next update.
        GroupItem item;
        item.hServer = g_nextItemHandle++;
        item.hClient = items[i].hClient;
        item.def = def;
        item.accessPath = items[i].szAccessPath ? items[i].szAccessPath : L"";
        item.active = items[i].bActive != FALSE;
        item.requested = items[i].vtRequestedDataType;
        r.hServer = item.hServer;
        m_items.emplace(item.hServer, std::move(item));
    }
    *results = res.release();
    *errors = errs.release();
    return anyFailed ? S_FALSE : S_OK;
}

HRESULT GroupCore::RemoveItems(DWORD count, OPCHANDLE* handles, HRESULT** errors) {
    std::lock_guard<std::mutex> hold(m_lock);
    // The comma expression nulls the caller's pointer and then yields E_FAIL. A null errors is a
    // bad argument even on a removed group.
    if (m_removed) return errors ? (*errors = nullptr, E_FAIL) : E_INVALIDARG;
    return ForEachHandle(count, handles, errors, [&](DWORD i) {
        if (!m_items.erase(handles[i])) return OPC_E_INVALIDHANDLE;
        ResendLocked(&handles[i]);  // forgets what each connection got of it
        return S_OK;
    });
}

HRESULT GroupCore::SetActiveState(DWORD count, OPCHANDLE* handles, BOOL active, HRESULT** errors) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return errors ? (*errors = nullptr, E_FAIL) : E_INVALIDARG;
    return ForEachHandle(count, handles, errors, [&](DWORD i) {
        GroupItem* item = FindItemLocked(handles[i]);
        if (!item) return OPC_E_INVALIDHANDLE;
        // An item that becomes active is sent at the next update whatever
        // its value.
        if (active && !item->active) ResendLocked(&handles[i]);
        // Stored after the test above, which needs the old state to notice the change from
        // inactive to active.
        item->active = active != FALSE;
        return S_OK;
    });
}

HRESULT GroupCore::SetClientHandles(DWORD count, OPCHANDLE* handles, OPCHANDLE* clients, HRESULT** errors) {
    // ForEachHandle() knows nothing of this second array, so it is checked here, with the same
    // rule that errors is nulled on failure. clients[i] belongs to handles[i].
    if (!clients) {
        if (errors) *errors = nullptr;
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return errors ? (*errors = nullptr, E_FAIL) : E_INVALIDARG;
    return ForEachHandle(count, handles, errors, [&](DWORD i) {
        GroupItem* item = FindItemLocked(handles[i]);
        if (!item) return OPC_E_INVALIDHANDLE;
        item->hClient = clients[i];
        return S_OK;
    });
}

HRESULT GroupCore::SetDatatypes(DWORD count, OPCHANDLE* handles, VARTYPE* types, HRESULT** errors) {
    if (!types) {
        if (errors) *errors = nullptr;
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return errors ? (*errors = nullptr, E_FAIL) : E_INVALIDARG;
    return ForEachHandle(count, handles, errors, [&](DWORD i) {
        GroupItem* item = FindItemLocked(handles[i]);
        if (!item) return OPC_E_INVALIDHANDLE;
        // The new type is judged against the item's canonical type, not the type requested before.
        // On failure the item keeps its old type.
        if (!IsValidRequestedType(item->def->vt(), types[i])) return OPC_E_BADTYPE;
        if (item->requested != types[i]) ResendLocked(&handles[i]);  // the client gets the new type next update
        item->requested = types[i];
        return S_OK;
    });
}

// Copies the item attributes under m_lock and builds the enumerator after releasing it. Later
// changes to the group do not show in the snapshot.
HRESULT GroupCore::CreateEnumerator(REFIID riid, IUnknown** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (riid != IID_IEnumOPCItemAttributes && riid != IID_IUnknown) return E_NOINTERFACE;
    std::vector<ItemAttributes> snapshot;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_removed) return E_FAIL;
        snapshot.reserve(m_items.size());
        for (const auto& [h, item] : m_items) {
            ItemAttributes a;
            a.accessPath = item.accessPath;
            a.itemId = item.def->id;
            a.active = item.active;
            a.hClient = item.hClient;
            a.hServer = item.hServer;
            a.accessRights = item.def->access();
            a.requested = item.requested;
            a.canonical = item.def->vt();
            a.analog = item.def->cfg->analog;
            a.euLow = item.def->cfg->euLow;
            a.euHigh = item.def->cfg->euHigh;
            snapshot.push_back(std::move(a));
        }
    }
    // Must be read before the vector is moved from in the call below. An empty group still gets an
    // enumerator, along with S_FALSE.
    const bool empty = snapshot.empty();
    IEnumOPCItemAttributes* e = nullptr;
    HRESULT hr = CreateItemAttributesEnum(std::move(snapshot), m_connection, &e);
    if (FAILED(hr)) return hr;
    *out = e;
    return empty ? S_FALSE : S_OK;
}

HRESULT GroupCore::GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* timeBias, FLOAT* deadband, DWORD* lcid,
                            OPCHANDLE* hClientGroup, OPCHANDLE* hServerGroup) {
    // Nulled ahead of the argument check, so the caller has no stray string pointer when another
    // argument is missing.
    if (name) *name = nullptr;
    if (!rate || !active || !name || !timeBias || !deadband || !lcid || !hClientGroup || !hServerGroup)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    *name = TaskString(m_params.name);
    // The name is the only output that can fail, so it comes first; if it does, the remaining
    // outputs have not been written.
    if (!*name) return E_OUTOFMEMORY;
    *rate = m_params.updateRate;
    *active = m_params.active ? TRUE : FALSE;
    *timeBias = m_params.timeBias;
    *deadband = m_params.deadband;
    *lcid = m_params.lcid;
    *hClientGroup = m_params.hClientGroup;
    *hServerGroup = m_hServerGroup;
    return S_OK;
}

// A null input pointer leaves that setting as it is, but revisedRate is required and always
// reports the rate in force on success. Arguments are checked before anything is changed, so a bad
// deadband alters nothing.
HRESULT GroupCore::SetState(DWORD* requestedRate, DWORD* revisedRate, BOOL* active, LONG* timeBias, FLOAT* deadband,
                            DWORD* lcid, OPCHANDLE* hClientGroup) {
    if (!revisedRate || !ValidDeadband(deadband) || (deadband && std::isnan(*deadband))) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_removed) return E_FAIL;
    HRESULT hr = S_OK;
    const int64_t now = Clock::Now();
    if (requestedRate) {
        const DWORD revised = ReviseUpdateRate(*requestedRate);
        if (revised != *requestedRate) hr = OPC_S_UNSUPPORTEDRATE;
        // Setting the same rate again leaves m_nextTick alone, so repeated calls do not push the
        // next update back. A new rate starts a full period from now.
        if (revised != m_params.updateRate) {
            m_params.updateRate = revised;
            m_nextTick = now + static_cast<int64_t>(revised) * Clock::kTicksPerMs;
        }
    }
    *revisedRate = m_params.updateRate;
    if (active) {
        const bool a = *active != FALSE;
        // Comes after the rate so that activation wins: m_nextTick becomes now even if a new rate
        // has just moved it a period ahead.
        if (a && !m_params.active) {
            // Back from inactive: the client gets every active item again,
            // at once.
            ResendLocked(nullptr);
            m_nextTick = now;
        }
        m_params.active = a;
    }
    if (timeBias) m_params.timeBias = *timeBias;
    if (deadband) m_params.deadband = *deadband;
    if (lcid) m_params.lcid = *lcid;
    if (hClientGroup) m_params.hClientGroup = *hClientGroup;
    // Wakes the worker, which may be waiting for a tick that has since been moved.
    SetEvent(m_wake);
    return hr;
}

HRESULT GroupCore::SetName(LPCWSTR name) {
    if (!name || !*name) return E_INVALIDARG;
    // IsRemoved() gives m_lock back before the connection is called. Holding it would break the
    // lock order, and SetNameLocked() would block on it when the connection applies the name.
    if (IsRemoved()) return E_FAIL;
    return m_connection->RenameGroup(m_hServerGroup, name);
}

// The settings are copied under m_lock, which is released before AddGroup() because the
// connection's lock comes first in the lock order. Rate, deadband, time bias, locale and client
// handle carry over; a null name is passed on as an empty one.
HRESULT GroupCore::CloneGroup(LPCWSTR name, REFIID riid, IUnknown** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    GroupParams params;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_removed) return E_FAIL;
        params = m_params;
    }
    params.name = name ? name : L"";
    params.active = false;  // a clone starts inactive
    ComPtr<SimGroup> clone;
    HRESULT hr = m_connection->AddGroup(std::move(params), this, &clone);
    if (FAILED(hr)) return hr;
    // Gives the caller a reference of its own, since the one in clone is dropped on return.
    hr = clone->QueryInterface(riid, reinterpret_cast<void**>(out));
    if (FAILED(hr)) {
        // The connection already has the new group at this point, so an unsupported interface has
        // to undo the add.
        m_connection->RemoveGroup(clone->core()->ServerHandle(), TRUE);
        return hr;
    }
    return S_OK;
}

// SimGroup: every member forwards to the core inside Guarded().

SimGroup::SimGroup(std::shared_ptr<GroupCore> core) : m_core(std::move(core)) {}

// Runs when the client's last reference goes. Just dropping m_core would not stop the group, as a
// running worker holds its own reference to the core.
SimGroup::~SimGroup() { m_core->Remove(); }

STDMETHODIMP SimGroup::QueryInterface(REFIID riid, void** ppv) {
    return Guarded([&]() -> HRESULT {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown gives the same pointer as Identity(), in keeping with the COM rule that an
        // object has one identity. The casts matter because each interface base sits at its own
        // address within the object.
        if (riid == IID_IUnknown || riid == IID_IOPCItemMgt) *ppv = static_cast<IOPCItemMgt*>(this);
        else if (riid == IID_IOPCGroupStateMgt) *ppv = static_cast<IOPCGroupStateMgt*>(this);
        else if (riid == IID_IOPCPublicGroupStateMgt) *ppv = static_cast<IOPCPublicGroupStateMgt*>(this);
        else if (riid == IID_IOPCSyncIO) *ppv = static_cast<IOPCSyncIO*>(this);
        else if (riid == IID_IOPCAsyncIO) *ppv = static_cast<IOPCAsyncIO*>(this);
        else if (riid == IID_IDataObject) *ppv = static_cast<IDataObject*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    });
}

// Expands to the method's whole return statement. Commas between the forwarded arguments cause no
// trouble because they lie inside the call's own parentheses.
#define SIM_FORWARD(call) return Guarded([&] { return m_core->call; })

STDMETHODIMP SimGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) {
    SIM_FORWARD(AddItems(dwCount, pItemArray, ppAddResults, ppErrors));
}
STDMETHODIMP SimGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                     OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) {
    SIM_FORWARD(ValidateItems(dwCount, pItemArray, bBlobUpdate, ppValidationResults, ppErrors));
}
STDMETHODIMP SimGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) {
    SIM_FORWARD(RemoveItems(dwCount, phServer, ppErrors));
}
STDMETHODIMP SimGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) {
    SIM_FORWARD(SetActiveState(dwCount, phServer, bActive, ppErrors));
}
STDMETHODIMP SimGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) {
    SIM_FORWARD(SetClientHandles(dwCount, phServer, phClient, ppErrors));
}
STDMETHODIMP SimGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) {
    SIM_FORWARD(SetDatatypes(dwCount, phServer, pRequestedDatatypes, ppErrors));
}
STDMETHODIMP SimGroup::CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) { SIM_FORWARD(CreateEnumerator(riid, ppUnk)); }
STDMETHODIMP SimGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                                FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                                OPCHANDLE* phServerGroup) {
    SIM_FORWARD(GetState(pUpdateRate, pActive, ppName, pTimeBias, pPercentDeadband, pLCID, phClientGroup, phServerGroup));
}
STDMETHODIMP SimGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                                FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) {
    SIM_FORWARD(SetState(pRequestedUpdateRate, pRevisedUpdateRate, pActive, pTimeBias, pPercentDeadband, pLCID,
                         phClientGroup));
}
STDMETHODIMP SimGroup::SetName(LPCWSTR szName) { SIM_FORWARD(SetName(szName)); }
STDMETHODIMP SimGroup::CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
    SIM_FORWARD(CloneGroup(szName, riid, ppUnk));
}
// Told apart from the other GetState() by its parameter alone. The answer is FALSE even for a
// removed group, though the call then returns E_FAIL.
STDMETHODIMP SimGroup::GetState(BOOL* pPublic) {
    return Guarded([&]() -> HRESULT {
        if (!pPublic) return E_INVALIDARG;
        *pPublic = FALSE;
        return m_core->IsRemoved() ? E_FAIL : S_OK;
    });
}
STDMETHODIMP SimGroup::MoveToPublic() { return Guarded([&]() -> HRESULT { return E_NOTIMPL; }); }
STDMETHODIMP SimGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                            HRESULT** ppErrors) {
    SIM_FORWARD(SyncRead(dwSource, dwCount, phServer, ppItemValues, ppErrors));
}
STDMETHODIMP SimGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) {
    SIM_FORWARD(SyncWrite(dwCount, phServer, pItemValues, ppErrors));
}
// The asynchronous overload: dwConnection names the advise connection that gets the completion,
// and the caller receives a transaction ID in place of values.
STDMETHODIMP SimGroup::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                            DWORD* pTransactionID, HRESULT** ppErrors) {
    SIM_FORWARD(AsyncRead(dwConnection, dwSource, dwCount, phServer, pTransactionID, ppErrors));
}
STDMETHODIMP SimGroup::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                             DWORD* pTransactionID, HRESULT** ppErrors) {
    SIM_FORWARD(AsyncWrite(dwConnection, dwCount, phServer, pItemValues, pTransactionID, ppErrors));
}
STDMETHODIMP SimGroup::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) {
    SIM_FORWARD(Refresh(dwConnection, dwSource, pTransactionID));
}
STDMETHODIMP SimGroup::Cancel(DWORD dwTransactionID) { SIM_FORWARD(Cancel(dwTransactionID)); }
STDMETHODIMP SimGroup::GetData(FORMATETC*, STGMEDIUM*) { return Guarded([&]() -> HRESULT { return E_NOTIMPL; }); }
STDMETHODIMP SimGroup::GetDataHere(FORMATETC*, STGMEDIUM*) { return Guarded([&]() -> HRESULT { return E_NOTIMPL; }); }
STDMETHODIMP SimGroup::QueryGetData(FORMATETC*) { return Guarded([&]() -> HRESULT { return E_NOTIMPL; }); }
STDMETHODIMP SimGroup::GetCanonicalFormatEtc(FORMATETC*, FORMATETC* pformatetcOut) {
    return Guarded([&]() -> HRESULT {
        // The target device pointer is cleared even though the call fails, so the caller does not
        // try to free a stray one.
        if (pformatetcOut) pformatetcOut->ptd = nullptr;
        return E_NOTIMPL;
    });
}
STDMETHODIMP SimGroup::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return Guarded([&]() -> HRESULT { return E_NOTIMPL; }); }
STDMETHODIMP SimGroup::EnumFormatEtc(DWORD, IEnumFORMATETC** ppenumFormatEtc) {
    return Guarded([&]() -> HRESULT {
        if (ppenumFormatEtc) *ppenumFormatEtc = nullptr;
        return E_NOTIMPL;
    });
}
// The connection number returned here is the one the asynchronous members take as dwConnection.
STDMETHODIMP SimGroup::DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) {
    SIM_FORWARD(DAdvise(pformatetc, advf, pAdvSink, pdwConnection));
}
STDMETHODIMP SimGroup::DUnadvise(DWORD dwConnection) { SIM_FORWARD(DUnadvise(dwConnection)); }
STDMETHODIMP SimGroup::EnumDAdvise(IEnumSTATDATA** ppenumAdvise) {
    return Guarded([&]() -> HRESULT {
        if (ppenumAdvise) *ppenumAdvise = nullptr;
        // Only listing the connections is refused; DAdvise() and DUnadvise() are forwarded to the
        // core.
        return OLE_E_ADVISENOTSUPPORTED;
    });
}

}  // namespace talvorn::sim
