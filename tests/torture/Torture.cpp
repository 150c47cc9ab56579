/*
 * Drives a random sequence of client operations against an OPC automation layer and compares each
 * outcome with a model of servers, groups, items, registrations and transactions. Run draws
 * operations from a seeded generator through Step; an operation calls the layer, logs to a ring of
 * texts, checks the result and updates the model. Calls and message dispatch can bring nested
 * notifications, which OnCallback checks against the same model before React runs further
 * operations one level deeper. So code looks records up by id again after a call. Fail collects
 * findings, Cleanup drops the references in random order, and Report returns the text, empty for a
 * pass.
 */
#include "Torture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "frame/Scoped.h"
#include "support/ArrayArgs.h"
#include "support/MessageBoxWatcher.h"
#include "support/Narrowing.h"
#include "support/FakeDescribe.h"

namespace talvorn::torture {

using talvorn::test::PrintableOrQuestion;
using talvorn::test::NewArray;
using talvorn::test::Omitted;
using talvorn::test::VariantArray;

using talvorn::test::HrText;

namespace {

// FindRegistration takes this kind as a registration for write completions and any other kind as
// one for data changes, so OpRegister's kinds 0 and 1 both count as data change.
const LONG kWriteCompleteKind = 3;
const DISPID kDispOnDataChange = TortureCallback::kDispOnDataChange;
const DISPID kDispOnAsyncWriteComplete = TortureCallback::kDispOnAsyncWriteComplete;
// OpItemList expects this error, per element, when SetClientHandles is given a handle the group's
// table lacks.
const HRESULT kInvalidHandle = static_cast<HRESULT>(0xC0040001L);
const HRESULT kDuplicateName = static_cast<HRESULT>(0xC004000CL);   // OPC_E_DUPLICATENAME

// Raised in the constructor of TortureCallback and lowered as the last step of its destructor. Run
// demands zero after Cleanup, which shows that no reference to a callback object was left behind
// by the layer.
volatile LONG g_liveCallbacks = 0;
// The engine whose log the crash filter prints. Run sets it at its start and clears it at its end;
// the destructor clears it too, so the filter does not reach an engine that is gone.
Torture* g_running = nullptr;
// Run fills this with a lambda that captures nothing and is written inside a member of Torture, so
// CrashFilter, a free function, gets the log without naming any member of the class.
std::string (*g_crashText)(Torture*) = nullptr;

// Copies the elements of a one-dimensional array bit by bit. For VARIANT or interface pointer
// elements that is a shallow copy: no reference is added, the array still owns the contents, and
// the vector may be used only while the array lives. T must match the element size, since the
// array's own type is not checked here. A null array, several dimensions or a failed access gives
// an empty vector, which OnCallback then notices by comparing lengths.
template <class T>
std::vector<T> Elements(const VARIANT& v) {
    std::vector<T> out;
    // A by-reference variant holds the address of the caller's array pointer, so there is one more
    // level to follow, and either level may be null.
    SAFEARRAY* psa = (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
    if (!psa || psa->cDims != 1) return out;
    T* data = nullptr;
    if (FAILED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)))) return out;
    // With a single dimension the first bound gives the full length. The lower bound is ignored:
    // index 0 of the vector is the first element whatever number the array gives it.
    out.assign(data, data + psa->rgsabound[0].cElements);
    SafeArrayUnaccessData(psa);
    return out;
}

// An empty list gives an array of length zero, not an empty variant, so calls with n = 0 still
// pass a real array.
OwnedVariant Longs(const std::vector<LONG>& values) {
    OwnedVariant v = NewArray(VT_I4, static_cast<LONG>(values.size()));
    LONG* data = nullptr;
    if (!values.empty() && SUCCEEDED(SafeArrayAccessData(v.get()->parray, reinterpret_cast<void**>(&data)))) {
        for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
        SafeArrayUnaccessData(v.get()->parray);
    }
    return v;
}

// Server handles travel as VT_I4. The cast keeps the bits, and the code that reads handles back
// casts the other way, so a handle above 0x7FFFFFFF shows up as a negative LONG in between and
// still compares equal afterwards.
OwnedVariant Handles(const std::vector<OPCHANDLE>& handles) {
    std::vector<LONG> l;
    for (OPCHANDLE h : handles) l.push_back(static_cast<LONG>(h));
    return Longs(l);
}

// An argument passed by value: the callee borrows the VARIANT.
VARIANT V(const OwnedVariant& v) { return v.get(); }
// The same variant as a reference and without any copy, for Elements to read from.
const VARIANT& C(const OwnedVariant& v) { return v.get(); }

// Handles 3 and 7 give "[3,7]", and an empty list gives "[]".
std::string HandleText(const std::vector<OPCHANDLE>& handles) {
    std::string s = "[";
    for (size_t i = 0; i < handles.size(); ++i) s += (i ? "," : "") + std::to_string(handles[i]);
    return s + "]";
}

// Set by the first crash to reach the filter. If building the report faults in turn, or another
// thread crashes meanwhile, the second entry finds 1 here and prints nothing.
LONG CrashFilterOnce = 0;

// Prints the exception and the log of the running engine, then lets the search go on, so the
// process still ends the way it would have without the filter. Outside a run g_running is null and
// nothing is printed.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* info) {
    if (InterlockedExchange(&CrashFilterOnce, 1) == 0 && g_running && g_crashText) {
        const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
        std::fprintf(stderr, "\n*** torture run crashed: exception 0x%08lX at %p\n%s\n",
                     r ? static_cast<unsigned long>(r->ExceptionCode) : 0ul, r ? r->ExceptionAddress : nullptr,
                     g_crashText(g_running).c_str());
        // The process is about to end without its normal shutdown, so the text is pushed out now.
        std::fflush(stderr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// ---- OpRing ----

void OpRing::Add(std::string text) {
    // Until the ring is full, texts are appended and m_next stays where it is. After that m_next
    // is the slot of the oldest text, which is overwritten and then stepped past. With a capacity
    // of 3 and texts A, B, C, D, the last one lands in slot 0, m_next becomes 1, and Dump prints
    // B, C, D.
    ++m_total;
    if (m_items.size() < m_capacity) {
        m_items.push_back(std::move(text));
    } else {
        m_items[m_next] = std::move(text);
        m_next = (m_next + 1) % m_capacity;
    }
}

// Starts at the oldest text and wraps around once. The modulus is the number of texts held, not
// the capacity, so a ring that is only partly filled is printed without gaps.
std::string OpRing::Dump() const {
    std::string out;
    for (size_t i = 0; i < m_items.size(); ++i) out += "  " + m_items[(m_next + i) % m_items.size()] + "\n";
    return out;
}

// The filter belongs to the whole process and replaces the one set before it. It can be installed
// ahead of a run, because it looks up the running engine only when a crash comes.
void InstallCrashReport() { SetUnhandledExceptionFilter(&CrashFilter); }

bool SeedFromEnvironment(uint64_t* seed) {
    const char* s = std::getenv("TALVORN_TORTURE_SEED");
    // Unset and empty both mean that no seed was given; the caller's value is then left alone and
    // the test is skipped. Base 0 in the conversion below takes the radix from the prefix: "16"
    // and "0x10" are the same seed.
    if (!s || !*s) return false;
    *seed = std::strtoull(s, nullptr, 0);
    return true;
}

// Zero, a negative number or text that is no number falls back as well, so a mistyped value cannot
// turn the test into a run of no operations that passes.
int OpsFromEnvironment(int fallback) {
    const char* s = std::getenv("TALVORN_TORTURE_OPS");
    if (!s || !*s) return fallback;
    const long n = std::strtol(s, nullptr, 0);
    return n > 0 ? static_cast<int>(n) : fallback;
}

// ---- TortureCallback ----

TortureCallback::TortureCallback(int id, std::shared_ptr<EngineLink> link) : m_id(id), m_link(std::move(link)) {
    // Counted from construction on, before anyone can hold the object, so Live covers objects that
    // were made but not registered.
    InterlockedIncrement(&g_liveCallbacks);
}

TortureCallback::~TortureCallback() {
    // Dropping the group this object holds may end the group and with it
    // registrations of this very object; the base holds the count above
    // zero meanwhile.
    m_heldGroup.reset();
    // The layer may keep a callback object longer than the engine lives. Both share the link,
    // whose engine pointer the engine's destructor sets to null, so a late end of the object skips
    // the notice.
    if (m_link->engine) m_link->engine->CallbackEnded(m_id);
    InterlockedDecrement(&g_liveCallbacks);
}

// Compare-exchange of 0 with 0 changes nothing and returns the value read atomically.
long TortureCallback::Live() { return InterlockedCompareExchange(&g_liveCallbacks, 0, 0); }

HRESULT TortureCallback::OnCall(DISPID dispid, WORD, DISPPARAMS* params) {
    // Any other member is refused before a reference is taken or the engine is told.
    if (dispid != kDispOnDataChange && dispid != kDispOnAsyncWriteComplete) return DISP_E_MEMBERNOTFOUND;
    // The engine may release this object's last reference from inside.
    AddRef();
    // The result is S_OK whatever the checks found. Findings go to the engine's failure list and
    // not back to the caller, so a failed check does not change how the layer goes on.
    if (m_link->engine) m_link->engine->OnCallback(this, dispid == kDispOnAsyncWriteComplete, params);
    Release();
    return S_OK;
}

// ---- Torture ----

Torture::Torture(Options options) : m_options(options), m_rng(options.seed), m_link(std::make_shared<EngineLink>()) {
    // Every TortureCallback that OpNewCallback makes gets this same link, so clearing one pointer
    // cuts them all off from the engine.
    m_link->engine = this;
}

// The body runs before the members are destroyed. References still in the maps are released after
// this point and may end callback objects; those must find a null engine, or CallbackEnded would
// search a map that is being torn down.
Torture::~Torture() {
    m_link->engine = nullptr;
    if (g_running == this) g_running = nullptr;
}

// Builds lines such as "#12 Pump" or, two callbacks deep, "#12 [cb2] Pump". An operation made
// inside a callback carries the index of the top-level operation during which it ran.
void Torture::Log(const std::string& what) {
    std::string line =
        "#" + std::to_string(m_opIndex) + (m_depth ? " [cb" + std::to_string(m_depth) + "] " : " ") + what;
    // TALVORN_TORTURE_TRACE prints every operation as it happens.
    static const bool trace = std::getenv("TALVORN_TORTURE_TRACE") != nullptr;
    if (trace) std::fprintf(stdout, "%s\n", line.c_str());
    m_ring.Add(std::move(line));
}

// Only the first 20 failures are kept. Run stops before the next step once there is one, but a
// single step can add many, since nested callbacks and checks of each element go on reporting.
void Torture::Fail(const std::string& what) {
    if (m_failures.size() < 20) m_failures.push_back("op #" + std::to_string(m_opIndex) + ": " + what);
}

std::string Torture::Where() const {
    return "seed " + std::to_string(m_options.seed) + ", " + std::to_string(m_options.operations) + " operations";
}

// An empty string means the run passed; the tests compare the result with "".
std::string Torture::Report() const {
    if (m_failures.empty()) return std::string();
    std::string out = "torture run failed (" + Where() + ", stopped at op #" + std::to_string(m_opIndex) + ")\n";
    for (const std::string& f : m_failures) out += "  " + f + "\n";
    // Names the settings needed to repeat the run. The two switches at the end appear only when
    // they differ from the plain case: pumping in calls when it is on, callbacks holding groups
    // when that is off.
    out += "reproduce with TALVORN_TORTURE_SEED=" + std::to_string(m_options.seed) +
           " TALVORN_TORTURE_OPS=" + std::to_string(m_options.operations) +
           (m_options.pumpInCalls ? " TALVORN_TORTURE_PUMP_IN_CALLS=1" : "") +
           (m_options.callbacksHoldGroups ? "" : " TALVORN_TORTURE_HELD_GROUPS=0") +
           " and the gtest filter *FromEnvironment*\nlast operations:\n" + m_ring.Dump();
    return out;
}

// The pointer leads into a map node, which stays in place when other groups are added. Nothing
// here erases groups or servers from their maps; removed ones stay as records, so late results and
// notifications can still be matched to them.
GroupModel* Torture::GroupById(int id) {
    auto it = m_groups.find(id);
    return it == m_groups.end() ? nullptr : &it->second;
}

ServerModel* Torture::ServerById(int id) {
    auto it = m_servers.find(id);
    return it == m_servers.end() ? nullptr : &it->second;
}

// While the server is marked as ending, its object has lost the client's references but may be
// alive until the outer callback returns. Its groups may then answer either way, so the checks
// that depend on their state are skipped. A server that has ended is certain again, with its
// groups disconnected.
bool Torture::GroupCertain(const GroupModel& g) const {
    auto it = m_servers.find(g.serverId);
    return it == m_servers.end() || !it->second.ending;
}

// Entries are not removed, so a notification that still carries an earlier client handle, or comes
// after the item was removed, can be traced to the item. The group id is part of the key because a
// clone's items keep the client handles of their source.
void Torture::NoteItemClientHandle(int groupId, LONG hClient, OPCHANDLE hServer) {
    m_itemClientHandles[{groupId, hClient}] = hServer;
}

// Earlier handles stay in the map too. A notification with an outdated one still leads to the
// group, and OnCallback can then report that the handle is no longer the current one.
void Torture::NoteGroupClientHandle(int groupId, LONG hClient) { m_groupClientHandles[hClient] = groupId; }

// The record stays and only its object pointer is cleared. A null object is how the rest of the
// code knows that the callback has ended, and its id is not given out again.
void Torture::CallbackEnded(int callbackId) {
    auto it = m_callbacks.find(callbackId);
    if (it != m_callbacks.end()) it->second.object = nullptr;
}

namespace {
// A cloned enumerator is an object of its own. It is kept and used, but does not count as a way to
// reach the server or group it came from.
bool IsCopy(RefKind k) { return k == RefKind::ServerEnumCopy || k == RefKind::GroupEnumCopy; }
}  // namespace

// Finds an interface of the group through any reference the client still has, first the kept ones,
// then a callback object that holds the group. The result is a reference of its own, so the group
// stays alive during the call even if a nested callback drops all the others. Without any way to
// the group the result is empty and the callers leave the operation.
template <class I>
ComPtr<I> Torture::GroupAs(GroupModel& g, REFIID iid) {
    ComPtr<I> out;
    for (const Ref& r : g.refs) {
        if (IsCopy(r.kind)) continue;
        if (SUCCEEDED(r.p->QueryInterface(iid, out.put_void())) && out) return out;
    }
    // The client may reach the group only through a callback object that
    // keeps it in a member.
    for (auto& entry : m_callbacks) {
        TortureCallback* cb = entry.second.object;
        if (!cb || cb->HeldGroupId() != g.id) continue;
        if (SUCCEEDED(cb->HeldGroup()->QueryInterface(iid, out.put_void())) && out) return out;
    }
    return ComPtr<I>();
}

// While a lease is out, the server model counts it, so ServerRefsGone does not declare the server
// ended though its list of references has become empty: the leased pointer itself still keeps the
// object alive.
template <class I>
Torture::Lease<I>::Lease(Torture* t, int serverId, ComPtr<I> p) : m_t(t), m_serverId(serverId), m_p(std::move(p)) {
    if (ServerModel* s = m_t->ServerById(m_serverId)) ++s->leases;
}

// The pointer must go before the count. LeaseEnded may declare the server ended, which is right
// only once this reference has really been released.
template <class I>
Torture::Lease<I>::~Lease() {
    m_p.reset();
    if (m_t) m_t->LeaseEnded(m_serverId);
}

// Ending the last lease makes up for the check that was put off while it was out: if the
// references vanished meanwhile, the server now counts as ended, or as ending inside a callback.
void Torture::LeaseEnded(int serverId) {
    ServerModel* s = ServerById(serverId);
    if (!s) return;
    --s->leases;
    ServerRefsGone(*s);
}

// Like GroupAs, but the result also counts as a lease on the server model for as long as the
// caller keeps it. An empty lease means that no kept reference leads to the server object.
template <class I>
Torture::Lease<I> Torture::ServerAs(ServerModel& s, REFIID iid) {
    ComPtr<I> out;
    for (const Ref& r : s.refs) {
        if (IsCopy(r.kind)) continue;
        if (SUCCEEDED(r.p->QueryInterface(iid, out.put_void())) && out) return Lease<I>(this, s.id, std::move(out));
    }
    return Lease<I>();
}

// With needRef a group qualifies only if the client can still call it, through a reference that is
// no enumerator copy or through a callback that holds it. Candidates are gathered in the order of
// their ids and not of their addresses, which keeps the choice repeatable for a seed. With no
// candidate the generator is not asked and the result is null.
GroupModel* Torture::RandomGroup(bool connectedOnly, bool needRef) {
    std::vector<GroupModel*> pick;
    for (auto& entry : m_groups) {
        GroupModel& g = entry.second;
        if (connectedOnly && !g.connected) continue;
        if (needRef) {
            bool reachable = false;
            for (const Ref& r : g.refs) reachable = reachable || !IsCopy(r.kind);
            for (auto& cb : m_callbacks)
                reachable = reachable || (cb.second.object && cb.second.object->HeldGroupId() == g.id);
            if (!reachable) continue;
        }
        pick.push_back(&g);
    }
    if (pick.empty()) return nullptr;
    return pick[m_rng.Below(static_cast<uint32_t>(pick.size()))];
}

// Does nothing unless the group is surely disconnected. Callers may therefore use it as the check
// for the whole case "disconnected or uncertain" and return afterwards.
void Torture::ExpectDisconnectedFail(const GroupModel& g, HRESULT hr, const char* call) {
    if (Unsure()) return;
    if (!g.connected && GroupCertain(g) && hr != E_FAIL)
        Fail(std::string(call) + " on removed group " + std::to_string(g.id) + " returned " + HrText(hr) +
             ", not E_FAIL");
}

// True when the call may be taken as done: the group is connected (as far
// as the model knows) and the call did not fail with E_FAIL.
bool Torture::ExpectOk(const GroupModel& g, HRESULT hr, HRESULT want, const char* call) {
    // When the state is not certain, no result is held against the layer, and the return value
    // rests on the HRESULT alone.
    if (!GroupCertain(g) || Unsure()) return SUCCEEDED(hr);
    if (!g.connected) {
        ExpectDisconnectedFail(g, hr, call);
        return false;
    }
    // The exact code matters only in strict runs and for groups whose table is exact. Since
    // S_FALSE is a success too, a call with one unknown handle among three is expected to give
    // S_FALSE and still returns true, so the caller goes on to record what it did.
    if (m_options.strictResults && !g.loose && hr != want)
        Fail(std::string(call) + " on group " + std::to_string(g.id) + " returned " + HrText(hr) + ", expected " +
             HrText(want));
    return SUCCEEDED(hr);
}

// The client keeps its item objects when the group goes, so their references move to the detached
// list, where OpItemCall expects E_FAIL from members that need the server. With unlist the id
// leaves the server's list too; EndServer passes false because it is walking that very list and
// empties it afterwards.
void Torture::DisconnectGroup(GroupModel& g, bool unlist) {
    g.connected = false;
    for (auto& entry : g.items)
        for (auto& ref : entry.second.refs) m_detachedItems.push_back(std::move(ref));
    g.items.clear();
    if (unlist) {
        if (ServerModel* s = ServerById(g.serverId))
            s->list.erase(std::remove(s->list.begin(), s->list.end(), g.id), s->list.end());
        g.identity = nullptr;
    }
}

// Ending the server object disconnects every group it still lists. The groups' own references stay
// in the model: the client may hold on to such a group, and its calls must then fail with E_FAIL.
void Torture::EndServer(ServerModel& s) {
    s.ending = false;
    s.ended = true;
    for (int id : s.list)
        if (GroupModel* g = GroupById(id)) {
            DisconnectGroup(*g, false);
            g->identity = nullptr;
        }
    s.list.clear();
}

void Torture::ServerRefsGone(ServerModel& s) {
    // All three must hold before the server may end: no reference in the list, not ended already,
    // and no lease from a call in progress. Callers can therefore come here after any release
    // without checking first.
    if (!s.refs.empty() || s.ended || s.leases > 0) return;
    // Inside a callback the fan-out holds the object until it returns.
    if (m_depth > 0)
        s.ending = true;
    else
        EndServer(s);
}

// Runs once no callback is active any more. The references and leases are checked again, as they
// may have changed since the server was marked as ending.
void Torture::AfterTopLevelDispatch() {
    for (auto& entry : m_servers)
        if (entry.second.ending && entry.second.leases == 0 && entry.second.refs.empty()) EndServer(entry.second);
}

// Takes at most max messages, so a stream that feeds itself cannot hold the run here. The return
// value tells whether there was anything to do. At depth 0 the servers that ended inside a
// callback are settled after each message, before the next one can be judged against a stale
// model.
int Torture::DispatchQueued(int max) {
    int n = 0;
    MSG msg;
    while (n < max && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        ++n;
        if (m_depth == 0) AfterTopLevelDispatch();
    }
    return n;
}

void Torture::AdoptGroup(ServerModel& s, IDispatch* dispatch, OPCHANDLE hServerGroup, LONG hClientGroup,
                         bool active, const std::wstring* name, int* newId) {
    // Enters a group the layer has just handed out, from AddGroup or CloneGroup, into the model.
    // The dispatch pointer stays the caller's; the model takes one reference of its own, so a new
    // group starts with exactly one entry in refs.
    GroupModel g;
    g.id = ++m_nextId;
    g.serverId = s.id;
    g.hServerGroup = hServerGroup;
    g.hClientGroup = hClientGroup;
    g.active = active;
    ComPtr<IUnknown> identity;
    dispatch->QueryInterface(IID_IUnknown, identity.put_void());
    // A COM object gives the same IUnknown pointer each time it is asked, so this address
    // identifies the group. It holds no reference and is there to be compared, not called.
    g.identity = identity.get();
    ComPtr<IUnknown> ref;
    dispatch->QueryInterface(IID_IOPCItemMgtDisp, ref.put_void());
    g.refs.push_back({ref, RefKind::GroupItemMgt});
    if (name) {
        g.name = *name;
        g.nameKnown = true;
    }
    // Taken out first because the record is moved into the map on the next line.
    const int id = g.id;
    m_groups[id] = std::move(g);
    s.list.push_back(id);
    NoteGroupClientHandle(id, hClientGroup);
    *newId = id;
    // The default name is the layer's choice; ask for it.
    GroupModel& added = m_groups[id];
    if (!added.nameKnown) {
        ComPtr<IOPCGroupStateMgtDisp> state = GroupAs<IOPCGroupStateMgtDisp>(added, IID_IOPCGroupStateMgtDisp);
        BSTR n = nullptr;
        if (state && SUCCEEDED(state->get_Name(&n)) && n) {
            // The length comes from the BSTR and not from a terminator, so a name with an embedded
            // zero would be kept whole. SysFreeString below accepts null, which covers the case
            // that no name came back.
            added.name.assign(n, SysStringLen(n));
            added.nameKnown = true;
        }
        SysFreeString(n);
    }
}

// Gives one to max different handles of the group, fewer if it holds fewer, and now and then adds
// one from 900000 to 900999 that is meant to be unknown. With max 3 and two items held, the list
// has one or two real handles. It is empty only for a group without items when no unknown handle
// was added; callers then skip the call.
std::vector<OPCHANDLE> Torture::PickHandles(const GroupModel& g, bool allowUnknown, size_t max) {
    std::vector<OPCHANDLE> all;
    for (const auto& entry : g.items) all.push_back(entry.first);
    std::vector<OPCHANDLE> out;
    const size_t want = 1 + m_rng.Below(static_cast<uint32_t>(max));
    for (size_t i = 0; i < want && !all.empty(); ++i) {
        const size_t k = m_rng.Below(static_cast<uint32_t>(all.size()));
        out.push_back(all[k]);
        // Taking a drawn handle out of the pool is what keeps duplicates out of the list.
        all.erase(all.begin() + static_cast<long>(k));
    }
    if (allowUnknown && m_rng.Chance(10)) out.push_back(900000 + m_rng.Below(1000));
    return out;
}

// A callback may be registered several times on a group, so the match is on the callback and on
// which of the two notifications it wants. The pointer leads into g.regs and is good only until
// that vector changes.
const Registration* Torture::FindRegistration(const GroupModel& g, int callbackId, bool writeComplete) const {
    for (const Registration& r : g.regs)
        if (r.callbackId == callbackId && (r.kind == kWriteCompleteKind) == writeComplete) return &r;
    return nullptr;
}

// ---- the run ----

std::string Torture::Run() {
    // Set before the first operation, so a crash anywhere in the run, Cleanup included, finds the
    // log.
    g_running = this;
    g_crashText = [](Torture* t) {
        if (!t->Report().empty()) return t->Report();
        return "(no failure recorded yet) " + t->Where() + "\nlast operations:\n" + t->m_ring.Dump();
    };
    // The model is checked after each operation and the loop ends after the first one with a
    // failure, before later steps can blur its cause. The index moves on before that test: a
    // failure noted as op #41 leaves m_opIndex at 42, the number of operations done.
    for (m_opIndex = 0; m_opIndex < static_cast<uint64_t>(m_options.operations) && !Failed(); ++m_opIndex) {
        Step();
        CheckWorld();
        CheckBoxes();
    }
    // The count of live callbacks is judged only in a run without failures. After a failure the
    // model may no longer match the layer, and leftovers would say nothing new.
    if (!Failed()) {
        Cleanup();
        CheckWorld();
        CheckBoxes();
        if (TortureCallback::Live() != 0) {
            std::string which;
            // Names each object that is still alive together with the group it holds and the
            // groups the model has it registered on, which are the likely holders of the remaining
            // reference.
            for (auto& entry : m_callbacks) {
                if (!entry.second.object) continue;
                which += " " + std::to_string(entry.first);
                if (entry.second.object->HeldGroupId())
                    which += " (keeps group " + std::to_string(entry.second.object->HeldGroupId()) + ")";
                for (auto& g : m_groups)
                    for (const Registration& r : g.second.regs)
                        if (r.callbackId == entry.first)
                            which += " [registered on group " + std::to_string(g.first) + "]";
            }
            Fail("after every reference was dropped, " + std::to_string(TortureCallback::Live()) +
                 " callback object(s) are still alive:" + which);
        }
    } else {
        // Still give everything back, so the leak check of the fixture
        // does not pile a second report on the first.
        Cleanup();
    }
    std::fprintf(stdout, "[torture] %s: %llu operations, %zu callbacks, %zu elements checked%s\n", Where().c_str(),
                 static_cast<unsigned long long>(m_opIndex), m_callbackCalls, m_elementsChecked, Figures().c_str());
    // The engine may be destroyed soon after the return, so the crash filter must not find it any
    // more.
    g_running = nullptr;
    return Report();
}

void Torture::CheckBoxes() {
    // Every box means a set-up or callback failure, and its modal loop
    // dispatches messages nobody planned for.
    for (const std::wstring& text : talvorn::test::MessageBoxWatcher::Global().TakeTexts())
        Fail("a message box was shown: \"" + PrintableOrQuestion(text) + "\"");
}

// Makes one weighted random choice. The order and weights of the table decide which operation a
// random number stands for, so changing either gives the same seed a different run.
void Torture::Step() {
    struct Weighted {
        int weight;
        std::function<void()> op;
    };
    const std::vector<Weighted> ops = {
        {2, [this] { OpNewServer(); }},
        {1, [this] { OpReleaseServerRef(); }},
        {3, [this] { OpServerQuery(); }},
        {2, [this] { OpServerEnum(); }},
        {2, [this] { OpUseEnumerator(); }},
        {1, [this] { OpBrowse(); }},
        {6, [this] { OpAddGroup(); }},
        {2, [this] { OpRemoveGroup(); }},
        {3, [this] { OpFindGroup(); }},
        {3, [this] { OpGroupRef(); }},
        {3, [this] { OpReleaseGroupRef(); }},
        {8, [this] { OpAddItems(); }},
        {4, [this] { OpRemoveItems(); }},
        {2, [this] { OpItemRef(); }},
        {3, [this] { OpReleaseItemRef(); }},
        {5, [this] { OpItemCall(); }},
        {4, [this] { OpItemList(); }},
        {4, [this] { OpGroupState(); }},
        {2, [this] { OpClone(); }},
        {2, [this] { OpGroupEnum(); }},
        {4, [this] { OpSyncRead(); }},
        {3, [this] { OpSyncWrite(); }},
        {4, [this] { OpAsyncRead(); }},
        {4, [this] { OpAsyncWrite(); }},
        {3, [this] { OpRefresh(); }},
        {3, [this] { OpCancel(); }},
        {5, [this] { OpRegister(); }},
        {3, [this] { OpUnregister(); }},
        {2, [this] { OpNewCallback(); }},
        {2, [this] { OpReleaseCallback(); }},
        {20, [this] { ServerStep(nullptr); }},
        {10, [this] { OpPump(); }},
        {3, [this] { OpCheckCounts(); }},
    };
    // The weights add up to 128, so ServerStep with its 20 comes up in about one step of six. The
    // loop below takes weights off the number drawn until it falls inside a row: a draw of 2
    // passes the first row of weight 2, becomes 0, and picks the second row.
    int total = 0;
    for (const Weighted& w : ops) total += w.weight;
    int pick = static_cast<int>(m_rng.Below(static_cast<uint32_t>(total)));
    for (const Weighted& w : ops) {
        if (pick < w.weight) {
            w.op();
            return;
        }
        pick -= w.weight;
    }
}

// ---- servers ----

void Torture::OpNewServer() {
    OpMark mark(this);
    int alive = 0;
    for (auto& entry : m_servers) alive += !entry.second.ended && !entry.second.ending;
    // At most two servers are in use at a time; further picks of this operation become an
    // AddGroup. Servers that ended or are ending do not count, so they are replaced in time.
    if (alive >= 2) {
        OpAddGroup();
        return;
    }
    ComPtr<IOPCServerDisp> server;
    void* world = nullptr;
    HRESULT hr = NewServer(&server, &world);
    if (FAILED(hr) || !server) {
        Fail("a new server object could not be made: " + HrText(hr));
        return;
    }
    ServerModel s;
    s.id = ++m_nextId;
    s.world = world;
    ComPtr<IUnknown> ref;
    // The model's reference is asked for separately and the local pointer goes at the end of this
    // function. The list of references then says exactly what the client holds, which
    // ServerRefsGone depends on.
    server->QueryInterface(IID_IOPCServerDisp, ref.put_void());
    s.refs.push_back({ref, RefKind::ServerDisp});
    Log("NewServer -> server " + std::to_string(s.id));
    m_servers[s.id] = std::move(s);
}

// Skips servers that have ended but not those that are ending, so callers have to test for that
// themselves. With needRef a server that can be reached only through cloned enumerators is left
// out.
static ServerModel* PickServer(std::map<int, ServerModel>& servers, Rng& rng, bool needRef) {
    std::vector<ServerModel*> pick;
    for (auto& entry : servers) {
        ServerModel& s = entry.second;
        if (s.ended) continue;
        if (needRef) {
            bool reachable = false;
            for (const Ref& r : s.refs) reachable = reachable || !IsCopy(r.kind);
            if (!reachable) continue;
        }
        pick.push_back(&s);
    }
    if (pick.empty()) return nullptr;
    return pick[rng.Below(static_cast<uint32_t>(pick.size()))];
}

// Releases one random reference of a server. Those that may go include enumerators and their
// copies, so a server object can also lose its client by way of these.
void Torture::OpReleaseServerRef(ServerModel* s) {
    OpMark mark(this);
    if (!s) s = PickServer(m_servers, m_rng, false);
    if (!s || s->refs.empty()) return;
    // The last reference ends every group of the object: now and then.
    if (s->refs.size() == 1 && !m_rng.Chance(25)) return;
    const size_t k = m_rng.Below(static_cast<uint32_t>(s->refs.size()));
    Log("ReleaseServerRef server " + std::to_string(s->id) + " ref " + std::to_string(k) + " of " +
        std::to_string(s->refs.size()));
    // The reference leaves the list before it is released. The release can end groups and callback
    // objects or run other code, and the model must by then no longer claim to hold it. Afterwards
    // the server is looked up again by id.
    Ref ref = std::move(s->refs[k]);
    s->refs.erase(s->refs.begin() + static_cast<long>(k));
    const int id = s->id;
    ref.p.reset();
    if (ServerModel* again = ServerById(id)) ServerRefsGone(*again);
}

// Calls one simple property or method. Only Count is compared with the model; for the other three
// the result is just logged.
void Torture::OpServerQuery(ServerModel* s) {
    OpMark mark(this);
    if (!s) s = PickServer(m_servers, m_rng, true);
    if (!s) return;
    auto server = ServerAs<IOPCServerDisp>(*s, IID_IOPCServerDisp);
    if (!server) return;
    switch (m_rng.Below(4)) {
    case 0: {
        LONG count = -1;
        HRESULT hr = server->get_Count(&count);
        Log("Server " + std::to_string(s->id) + " Count -> " + HrText(hr) + " " + std::to_string(count));
        // A result other than S_OK is a failure in every case. The number itself is compared only
        // while the server is not ending and Unsure() is false, because the list may otherwise
        // differ from what the server sees.
        if (hr != S_OK || (!s->ending && !Unsure() && count != static_cast<LONG>(s->list.size())))
            Fail("server " + std::to_string(s->id) + " Count gives " + std::to_string(count) + " (" + HrText(hr) +
                 "), the client made " + std::to_string(s->list.size()) + " groups that are still listed");
        break;
    }
    case 1: {
        BSTR text = nullptr;
        HRESULT hr = server->GetErrorString(E_FAIL, 0x409, &text);
        Log("Server " + std::to_string(s->id) + " GetErrorString -> " + HrText(hr));
        SysFreeString(text);
        break;
    }
    case 2: {
        DATE d = 0;
        HRESULT hr = server->get_CurrentTime(&d);
        Log("Server " + std::to_string(s->id) + " CurrentTime -> " + HrText(hr));
        break;
    }
    default: {
        BSTR text = nullptr;
        HRESULT hr = server->get_VendorInfo(&text);
        Log("Server " + std::to_string(s->id) + " VendorInfo -> " + HrText(hr));
        SysFreeString(text);
        break;
    }
    }
}

// _NewEnum of the server: the object's own enumerator (kept as a reference
// of the client), walked now or later.
void Torture::OpServerEnum(ServerModel* s) {
    OpMark mark(this);
    if (!s) s = PickServer(m_servers, m_rng, true);
    if (!s) return;
    auto server = ServerAs<IOPCServerDisp>(*s, IID_IOPCServerDisp);
    if (!server) return;
    ComPtr<IUnknown> unk;
    HRESULT hr = server->get__NewEnum(unk.put());
    Log("Server " + std::to_string(s->id) + " _NewEnum -> " + HrText(hr));
    if (FAILED(hr) || !unk) return;
    ComPtr<IEnumVARIANT> e;
    if (FAILED(unk->QueryInterface(IID_IEnumVARIANT, e.put_void())) || !e) return;
    // A browse result turns the collection into item IDs, an enumerator of
    // its own that does not hold the server object.
    if (s->browseHeld) {
        // Here the enumerator walks item IDs and not groups, so it is neither compared with the
        // list nor counted as a reference to the server.
        m_browseEnums.push_back(ComPtr<IUnknown>(e.get()));
        return;
    }
    // An element that is no object shows that this is not a walk over groups, and the comparison
    // below is left out.
    bool groupsWalk = true;
    std::vector<IUnknown*> seen;
    for (;;) {
        VARIANT v;
        VariantInit(&v);
        ULONG fetched = 0;
        hr = e->Next(1, &v, &fetched);
        if (hr != S_OK || fetched != 1) break;
        if (v.vt == VT_DISPATCH && v.pdispVal) {
            ComPtr<IUnknown> id;
            v.pdispVal->QueryInterface(IID_IUnknown, id.put_void());
            // Kept for comparison only; the reference behind it ends with the loop pass.
            seen.push_back(id.get());
        } else {
            groupsWalk = false;
        }
        VariantClear(&v);
        // Bounds the walk should the enumerator never come to an end.
        if (seen.size() > 1000) break;
    }
    if (groupsWalk && !s->ending && !Unsure()) {
        std::vector<IUnknown*> want;
        // Both lists hold identities in the order the groups were listed, so the comparison
        // catches a wrong order or a duplicate as well as a wrong number.
        for (int id : s->list)
            if (GroupModel* g = GroupById(id)) want.push_back(g->identity);
        if (seen != want)
            Fail("server " + std::to_string(s->id) + " enumerates " + std::to_string(seen.size()) +
                 " groups, not the " + std::to_string(want.size()) + " listed ones in their order");
    }
    // The kept enumerator becomes a reference to the server object, so releasing the others does
    // not end the server while this one is held.
    if (m_rng.Chance(40)) s->refs.push_back({ComPtr<IUnknown>(e.get()), RefKind::ServerEnum});
}

void Torture::OpUseEnumerator() {
    OpMark mark(this);
    // Any enumerator the client keeps: the server's, a clone of it, a group's.
    struct Found {
        // The list is kept with an index and not as a pointer to the entry, because the clone case
        // below appends to this same list and may move its entries.
        std::vector<Ref>* refs;
        size_t index;
        int ownerId;
        bool server;
    };
    // Collects every enumerator kept in a server's or group's references, including those whose
    // server has ended or whose group was removed: they must still answer.
    std::vector<Found> found;
    for (auto& entry : m_servers)
        for (size_t i = 0; i < entry.second.refs.size(); ++i)
            if (entry.second.refs[i].kind == RefKind::ServerEnum ||
                entry.second.refs[i].kind == RefKind::ServerEnumCopy)
                found.push_back({&entry.second.refs, i, entry.first, true});
    for (auto& entry : m_groups)
        for (size_t i = 0; i < entry.second.refs.size(); ++i)
            if (entry.second.refs[i].kind == RefKind::GroupEnum || entry.second.refs[i].kind == RefKind::GroupEnumCopy)
                found.push_back({&entry.second.refs, i, entry.first, false});
    if (found.empty()) return;
    Found f = found[m_rng.Below(static_cast<uint32_t>(found.size()))];
    ComPtr<IEnumVARIANT> e;
    (*f.refs)[f.index].p->QueryInterface(IID_IEnumVARIANT, e.put_void());
    if (!e) {
        Fail("a kept enumerator no longer answers IEnumVARIANT");
        return;
    }
    const uint32_t what = m_rng.Below(4);
    HRESULT hr = S_OK;
    if (what == 0) {
        VARIANT v[3];
        ULONG fetched = 0;
        hr = e->Next(3, v, &fetched);
        // Next may give fewer than three elements. Only the ones it reports as fetched hold a
        // value, so only those are cleared.
        for (ULONG i = 0; i < fetched && i < 3; ++i) VariantClear(&v[i]);
    } else if (what == 1) {
        hr = e->Skip(m_rng.Below(3));
    } else if (what == 2) {
        hr = e->Reset();
    } else {
        ComPtr<IEnumVARIANT> copy;
        hr = e->Clone(copy.put());
        if (SUCCEEDED(hr) && copy) {
            ComPtr<IUnknown> u;
            copy->QueryInterface(IID_IUnknown, u.put_void());
            // The copy goes to the same owner but under a copy kind, so it is not used later to
            // reach that owner.
            f.refs->push_back({u, f.server ? RefKind::ServerEnumCopy : RefKind::GroupEnumCopy});
        }
    }
    Log(std::string("Enumerator of ") + (f.server ? "server " : "group ") + std::to_string(f.ownerId) + " op " +
        std::to_string(what) + " -> " + HrText(hr));
}

void Torture::OpBrowse(ServerModel* s) {
    OpMark mark(this);
    if (!s) s = PickServer(m_servers, m_rng, true);
    if (!s) return;
    // Releases one kept browse enumerator about as often as it browses anew, so their number stays
    // small and some outlive the server they came from.
    if (!m_browseEnums.empty() && m_rng.Chance(50)) {
        Log("Release browse enumerator");
        m_browseEnums.erase(m_browseEnums.begin());
        return;
    }
    auto browse = ServerAs<IOPCBrowseServerAddressSpaceDisp>(*s, IID_IOPCBrowseServerAddressSpaceDisp);
    if (!browse) return;
    OwnedVariant filter = OwnedVariant::I4(0);
    ScopedBstr criteria(L"");
    HRESULT hr = browse->BrowseOPCItemIDs(OPC_FLAT, criteria.get(), V(filter), 0);
    // From now on OpServerEnum expects the server's _NewEnum to give item IDs. A failed browse
    // sets this back to the group walk.
    s->browseHeld = SUCCEEDED(hr);
    ComPtr<IUnknown> e;
    HRESULT hrEnum = browse->get__NewEnum(e.put());
    Log("Browse server " + std::to_string(s->id) + " -> " + HrText(hr) + ", _NewEnum " + HrText(hrEnum));
    if (SUCCEEDED(hrEnum) && e) m_browseEnums.push_back(e);
}

// ---- groups ----

void Torture::OpAddGroup(ServerModel* s) {
    OpMark mark(this);
    // A small population, so that streams and callbacks meet often.
    int connected = 0;
    for (auto& entry : m_groups) connected += entry.second.connected;
    // Once six groups are connected, a random call registers a callback instead. A caller that
    // names its server is not held to this limit.
    if (!s && connected >= 6) {
        OpRegister();
        return;
    }
    if (!s) s = PickServer(m_servers, m_rng, true);
    if (!s) {
        OpNewServer();
        return;
    }
    auto server = ServerAs<IOPCServerDisp>(*s, IID_IOPCServerDisp);
    if (!server) return;
    std::wstring name;
    // Kinds 0 and 3 leave the name empty and pass null, so the layer picks one. Kind 1 draws from
    // G0 to G5 and will meet names in use. Kind 2 is built from the number the next record is due
    // to get and is meant to be new.
    const uint32_t kind = m_rng.Below(4);
    if (kind == 1) name = L"G" + std::to_wstring(m_rng.Below(6));   // sometimes shared
    if (kind == 2) name = L"Group" + std::to_wstring(m_nextId + 1);
    ScopedBstr bname(name.empty() ? nullptr : name.c_str());
    const bool active = m_rng.Chance(70);
    const LONG clientGroup = FreshGroupClientHandle();
    float deadband = 0.0f;
    LONG hServer = 0, revised = 0;
    VARIANT bias;
    VariantInit(&bias);
    bias.vt = VT_I4;
    bias.lVal = 0;
    IDispatch* group = nullptr;
    // Strict runs use a fixed rate of 1000; the others draw 50, 100 or 150.
    const LONG rate = m_options.strictResults ? 1000 : static_cast<LONG>(50 + 50 * m_rng.Below(3));
    HRESULT hr = server->AddGroup(bname.get(), active ? VARIANT_TRUE : VARIANT_FALSE, rate, clientGroup, &deadband,
                                  0x409, &hServer, &revised, &bias, &group);
    // Attach takes over the reference the call handed out, so it is released on each way out of
    // this function.
    ComPtr<IDispatch> groupRef = ComPtr<IDispatch>::Attach(group);
    if (FAILED(hr) || !groupRef) {
        Log("AddGroup server " + std::to_string(s->id) + " -> " + HrText(hr));
        // The simulation server keeps group names unique; the fake does not.
        const bool duplicate = !m_options.strictResults && hr == kDuplicateName;
        if (!s->ending && !Unsure() && !duplicate) Fail("AddGroup failed: " + HrText(hr));
        return;
    }
    int id = 0;
    // The call may have dispatched messages whose handlers changed the model, so the server record
    // is looked up again.
    ServerModel* again = ServerById(s->id);
    if (!again) return;
    AdoptGroup(*again, groupRef.get(), static_cast<OPCHANDLE>(hServer), clientGroup, active,
               name.empty() ? nullptr : &name, &id);
    Log("AddGroup server " + std::to_string(s->id) + " \"" + PrintableOrQuestion(name) + "\" active " +
        std::to_string(active) + " -> group " + std::to_string(id) + " handle " + std::to_string(hServer));
    // Often registers a callback at once, so that most groups have someone to notify early on.
    if (m_rng.Chance(70)) OpRegister(GroupById(id));
}

void Torture::OpRemoveGroup(GroupModel* g) {
    OpMark mark(this);
    // Groups already removed may be picked too, so handles that are no longer in use are passed to
    // the server as well.
    if (!g) g = RandomGroup(false, false);
    if (!g) return;
    ServerModel* s = ServerById(g->serverId);
    if (!s) return;
    auto server = ServerAs<IOPCServerDisp>(*s, IID_IOPCServerDisp);
    if (!server) return;
    // force: VARIANT_TRUE, 1 (which asks for the object to end at once), or no.
    static const VARIANT_BOOL kForces[] = {VARIANT_TRUE, 1, VARIANT_FALSE};
    const VARIANT_BOOL force = kForces[m_rng.Below(3)];
    const bool unknown = m_rng.Chance(8);
    // A made-up handle is meant to hit no group. The call is still expected to return S_OK, but
    // nothing is recorded for it.
    const LONG handle = unknown ? 777777 : static_cast<LONG>(g->hServerGroup);
    const int gid = g->id;
    // Taken before the call, because the call itself or a callback during it may change the list.
    const bool listed = std::find(s->list.begin(), s->list.end(), gid) != s->list.end();
    HRESULT hr = server->RemoveGroup(handle, force);
    Log("RemoveGroup server " + std::to_string(s->id) + " handle " + std::to_string(handle) + " (group " +
        std::to_string(gid) + ") force " + std::to_string(force) + " -> " + HrText(hr));
    if (hr != S_OK && !(s->ending || s->ended) && !Unsure()) Fail("RemoveGroup returned " + HrText(hr));
    if (unknown || !listed) return;
    // Takes the group off the server's list and moves its item references to the detached ones.
    // The client's references to the group stay, so later operations go on calling a removed
    // group.
    if (GroupModel* again = GroupById(gid)) DisconnectGroup(*again, true);
    if (m_options.strictResults) {
        // The removal is certain now: every member that needs the OPC group
        // fails, and the server no longer lists it.
        if (GroupModel* again = GroupById(gid)) {
            ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*again, IID_IOPCItemMgtDisp);
            LONG count = 0;
            // One call right away shows whether the removal took effect; it must give E_FAIL
            // though the client still holds the group.
            if (mgt) ExpectDisconnectedFail(*again, mgt->get_Count(&count), "Count after RemoveGroup");
        }
    }
}

void Torture::OpFindGroup(ServerModel* s) {
    OpMark mark(this);
    if (!s) s = PickServer(m_servers, m_rng, true);
    if (!s || s->ending) return;
    auto server = ServerAs<IOPCServerDisp>(*s, IID_IOPCServerDisp);
    if (!server) return;
    // The first listed group with that name (or handle) is the answer.
    std::vector<GroupModel*> listed;
    for (int id : s->list)
        if (GroupModel* g = GroupById(id)) listed.push_back(g);
    IDispatch* found = nullptr;
    HRESULT hr;
    // Stays null when no listed group matches, and the check below then demands that the server
    // finds nothing.
    IUnknown* want = nullptr;
    std::string what;
    if (m_rng.Chance(50) && !listed.empty()) {
        GroupModel* g = listed[m_rng.Below(static_cast<uint32_t>(listed.size()))];
        if (!g->nameKnown) return;
        // Names may be shared. If groups 5 and 8 are both called "G2" and 8 was drawn, the answer
        // must still be group 5, the first in the list.
        for (GroupModel* l : listed)
            if (l->nameKnown && l->name == g->name) {
                want = l->identity;
                break;
            }
        ScopedBstr name(g->name.c_str());
        hr = server->GetGroupByName(name.get(), &found);
        what = "GetGroupByName \"" + PrintableOrQuestion(g->name) + "\"";
    } else {
        LONG handle = 555555;
        if (!listed.empty() && m_rng.Chance(80)) {
            GroupModel* g = listed[m_rng.Below(static_cast<uint32_t>(listed.size()))];
            handle = static_cast<LONG>(g->hServerGroup);
            for (GroupModel* l : listed)
                if (l->hServerGroup == g->hServerGroup) {
                    want = l->identity;
                    break;
                }
        }
        OwnedVariant h = OwnedVariant::I4(handle);
        hr = server->GetGroupByHandle(V(h), &found);
        what = "GetGroupByHandle " + std::to_string(handle);
    }
    ComPtr<IDispatch> result = ComPtr<IDispatch>::Attach(found);
    ComPtr<IUnknown> identity;
    if (result) result->QueryInterface(IID_IUnknown, identity.put_void());
    Log("Server " + std::to_string(s->id) + " " + what + " -> " + HrText(hr));
    // Compares COM identities, since the pointer handed back may be another interface of the same
    // object.
    if (identity.get() != want && !Unsure()) {
        Fail(what + " gave another group than the first listed one with it");
        return;
    }
    if (!result || !m_rng.Chance(50)) return;
    for (GroupModel* l : listed)
        if (l->identity == identity.get()) {
            // Sometimes the group found is kept as a further reference, so the layer has to count
            // references it gave out by this route too.
            l->refs.push_back({ComPtr<IUnknown>(identity.get()), RefKind::GroupItemMgt});
            break;
        }
}

void Torture::OpGroupRef(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(false, true);
    if (!g) return;
    // The two tables go together by index: the kind noted for a reference must be that of the
    // interface asked for.
    static const IID* kIids[] = {&IID_IOPCItemMgtDisp, &IID_IOPCGroupStateMgtDisp, &IID_IOPCSyncIODisp,
                                 &IID_IOPCAsyncIODisp, &IID_IEnumVARIANT};
    static const RefKind kKinds[] = {RefKind::GroupItemMgt, RefKind::GroupState, RefKind::GroupSync,
                                     RefKind::GroupAsync, RefKind::GroupEnum};
    const uint32_t k = m_rng.Below(5);
    // The pointer is typed as IUnknown but asked for by the chosen interface ID. What is kept is
    // thus a reference to that very interface, and releasing it later goes through that interface.
    ComPtr<IUnknown> p = GroupAs<IUnknown>(*g, *kIids[k]);
    Log("GroupRef group " + std::to_string(g->id) + " as " + std::to_string(k) + (p ? "" : " (refused)"));
    if (!p) {
        Fail("group " + std::to_string(g->id) + " refuses one of its interfaces");
        return;
    }
    g->refs.push_back({p, kKinds[k]});
}

void Torture::OpReleaseGroupRef(GroupModel* g, bool all) {
    // Gives up client references only. The group stays connected in the model, as the server
    // object still lists it until it is removed or the server ends.
    OpMark mark(this);
    if (!g) g = RandomGroup(false, false);
    if (!g || g->refs.empty()) return;
    const int gid = g->id;
    if (all) {
        Log("Release every client reference of group " + std::to_string(gid));
        // The list is emptied by the swap before anything is released, so code that runs during
        // the releases sees a group without references and not one that is half cleared.
        std::vector<Ref> refs;
        refs.swap(g->refs);
        refs.clear();
        return;
    }
    const size_t k = m_rng.Below(static_cast<uint32_t>(g->refs.size()));
    Log("ReleaseGroupRef group " + std::to_string(gid) + " ref " + std::to_string(k) + " of " +
        std::to_string(g->refs.size()));
    Ref ref = std::move(g->refs[k]);
    g->refs.erase(g->refs.begin() + static_cast<long>(k));
    ref.p.reset();
}

// ---- items ----

void Torture::OpAddItems(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = m_rng.Chance(90) ? RandomGroup(true, true) : RandomGroup(false, true);
    if (!g) {
        OpAddGroup();
        return;
    }
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    // Now and then no items at all are added; the call is then expected to return S_FALSE, as
    // anyRefused starts out true for n = 0.
    const LONG n = m_rng.Chance(5) ? 0 : static_cast<LONG>(1 + m_rng.Below(4));
    std::vector<std::wstring> ids;
    std::vector<LONG> clients;
    std::vector<bool> actives;
    OwnedVariant idArray = NewArray(VT_BSTR, n);
    OwnedVariant activeArray = NewArray(VT_BOOL, n);
    for (LONG i = 0; i < n; ++i) {
        ids.push_back(PickItemId());
        clients.push_back(FreshItemClientHandle());
        actives.push_back(m_rng.Chance(80));
        ScopedBstr id(ids.back().c_str());
        SafeArrayPutElement(idArray.get()->parray, &i, id.get());
        VARIANT_BOOL on = actives.back() ? VARIANT_TRUE : VARIANT_FALSE;
        SafeArrayPutElement(activeArray.get()->parray, &i, &on);
    }
    OwnedVariant clientArray = Longs(clients);
    OwnedVariant serverHandles = NewArray(VT_I4, n);
    OwnedVariant errors = NewArray(VT_I4, n);
    OwnedVariant objects = NewArray(VT_DISPATCH, n);
    const int gid = g->id;
    // The variants made by V(Omitted()) are temporaries that live until the whole call is over, so
    // it is enough that the callee borrows them.
    HRESULT hr = mgt->AddItems(n, V(idArray), V(activeArray), V(clientArray), serverHandles.get(),
                               errors.get(), objects.get(), V(Omitted()), V(Omitted()), 0, nullptr, nullptr);
    // These copies are shallow: the object pointers in objs belong to the objects array and are
    // valid only while that local lives. What is kept beyond this function gets a reference of its
    // own.
    std::vector<LONG> handles = Elements<LONG>(C(serverHandles));
    std::vector<LONG> errs = Elements<LONG>(C(errors));
    std::vector<IDispatch*> objs = Elements<IDispatch*>(C(objects));
    std::string text = "AddItems group " + std::to_string(gid) + " n " + std::to_string(n) + " -> " + HrText(hr) + " [";
    for (LONG i = 0; i < n; ++i)
        text += (i ? "," : "") + PrintableOrQuestion(ids[i]) + "=" +
                (SUCCEEDED(errs[i]) ? std::to_string(handles[i]) : HrText(errs[i]));
    Log(text + "]");
    GroupModel* again = GroupById(gid);
    if (!again) return;
    bool anyRefused = n == 0;
    for (LONG i = 0; i < n; ++i) anyRefused = anyRefused || FAILED(errs[i]);
    // One refused item among accepted ones makes the expected result S_FALSE, not a failure, and
    // the accepted ones are entered below.
    if (!ExpectOk(*again, hr, anyRefused ? S_FALSE : S_OK, "AddItems")) return;
    for (LONG i = 0; i < n; ++i) {
        if (FAILED(errs[i])) {
            if (objs[i]) Fail("AddItems hands out an item object for a refused item");
            continue;
        }
        if (!objs[i]) {
            Fail("AddItems gives no item object for an accepted item");
            continue;
        }
        const OPCHANDLE h = static_cast<OPCHANDLE>(handles[i]);
        if (again->items.count(h)) {
            // A loose clone's table holds items its OPC group lacks; a new
            // item the server gives such a handle stays out of the table.
            if (!again->loose && !Unsure())
                Fail("AddItems gives server handle " + std::to_string(h) + " twice in one group");
            ComPtr<IOPCItemDisp> ref;
            objs[i]->QueryInterface(IID_IOPCItemDisp, ref.put_void());
            m_detachedItems.push_back(ref);
            continue;
        }
        if (!again->connected) {
            // The group was removed while the call waited: the item is
            // detached already.
            ComPtr<IOPCItemDisp> ref;
            objs[i]->QueryInterface(IID_IOPCItemDisp, ref.put_void());
            m_detachedItems.push_back(ref);
            continue;
        }
        ItemModel item;
        item.hServer = h;
        item.itemId = ids[i];
        item.hClient = clients[i];
        ComPtr<IUnknown> identity;
        objs[i]->QueryInterface(IID_IUnknown, identity.put_void());
        // Compared in OpItemRef with what Item returns, to show that a handle leads to the same
        // object each time. It holds no reference.
        item.identity = identity.get();
        // For the remaining items the client keeps no reference, so the group alone has to keep
        // them alive.
        if (m_rng.Chance(70)) {
            ComPtr<IOPCItemDisp> ref;
            objs[i]->QueryInterface(IID_IOPCItemDisp, ref.put_void());
            item.refs.push_back(ref);
        }
        again->items[h] = std::move(item);
        // Makes the client handle known, so that OnCallback can tell which item a notification
        // means.
        NoteItemClientHandle(gid, clients[i], h);
    }
}

void Torture::OpRemoveItems(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    std::vector<OPCHANDLE> handles = PickHandles(*g, true, 3);
    if (handles.empty()) return;
    // Zero, one and minus one: the last is VARIANT_TRUE, while 1 is true without being that value.
    static const short kForces[] = {0, 1, -1};
    const short force = kForces[m_rng.Below(3)];
    OwnedVariant errors = NewArray(VT_I4, static_cast<LONG>(handles.size()));
    const int gid = g->id;
    bool anyUnknown = false;
    // Worked out before the call, when the table still matches the list that is passed.
    for (OPCHANDLE h : handles) anyUnknown = anyUnknown || !g->items.count(h);
    HRESULT hr = mgt->RemoveItems(static_cast<LONG>(handles.size()), V(Handles(handles)), errors.get(), force);
    Log("RemoveItems group " + std::to_string(gid) + " " + HandleText(handles) + " force " + std::to_string(force) +
        " -> " + HrText(hr));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!again->connected || !GroupCertain(*again)) {
        ExpectDisconnectedFail(*again, hr, "RemoveItems");
        return;
    }
    ExpectOk(*again, hr, anyUnknown ? S_FALSE : S_OK, "RemoveItems");
    // This result is taken to mean that the request was refused as a whole, so the table is left
    // as it was.
    if (hr == E_INVALIDARG) return;
    // Removed from the table whatever the server answered.
    for (OPCHANDLE h : handles) {
        auto it = again->items.find(h);
        if (it == again->items.end()) continue;
        // The objects outlive their removal if the client holds them. They move to the detached
        // list, where their calls are expected to fail.
        for (auto& ref : it->second.refs) m_detachedItems.push_back(std::move(ref));
        again->items.erase(it);
    }
}

void Torture::OpItemRef(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(false, true);
    if (!g) return;
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    std::vector<OPCHANDLE> handles = PickHandles(*g, true, 1);
    if (handles.empty()) return;
    const OPCHANDLE h = handles.front();
    OwnedVariant arg = OwnedVariant::I4(static_cast<LONG>(h));
    IDispatch* item = nullptr;
    HRESULT hr = mgt->Item(V(arg), &item);
    ComPtr<IDispatch> result = ComPtr<IDispatch>::Attach(item);
    Log("Item group " + std::to_string(g->id) + " handle " + std::to_string(h) + " -> " + HrText(hr));
    // Looked up after the call, since the table may have changed while it ran.
    auto it = g->items.find(h);
    if (!g->connected || !GroupCertain(*g)) {
        ExpectDisconnectedFail(*g, hr, "Item");
        return;
    }
    if (Unsure() || g->loose) return;
    // A handle that is not in the table must give E_FAIL and no object. A success would mean that
    // the layer still knows an item that was removed.
    if (it == g->items.end()) {
        if (hr != E_FAIL || result) Fail("Item for a handle the group does not hold gave " + HrText(hr));
        return;
    }
    if (hr != S_OK || !result) {
        Fail("Item for held handle " + std::to_string(h) + " gave " + HrText(hr));
        return;
    }
    ComPtr<IUnknown> identity;
    result->QueryInterface(IID_IUnknown, identity.put_void());
    if (it->second.identity && it->second.identity != identity.get())
        Fail("Item gives another object than AddItems gave for handle " + std::to_string(h));
    // Items copied by OpClone start without an identity, as the clone hands out no objects. The
    // first one fetched sets it, and later ones are held to it.
    if (!it->second.identity) it->second.identity = identity.get();
    ComPtr<IOPCItemDisp> ref;
    result->QueryInterface(IID_IOPCItemDisp, ref.put_void());
    LONG server = 0;
    if (ref && (FAILED(ref->get_ServerHandle(&server)) || static_cast<OPCHANDLE>(server) != h))
        Fail("item object for handle " + std::to_string(h) + " reports server handle " + std::to_string(server));
    // Each fetch adds an entry even for an object already held, so the client may own several
    // references to one item.
    it->second.refs.push_back(ref);
}

void Torture::OpReleaseItemRef() {
    OpMark mark(this);
    std::vector<std::pair<ItemModel*, size_t>> held;
    for (auto& entry : m_groups)
        for (auto& item : entry.second.items)
            for (size_t i = 0; i < item.second.refs.size(); ++i) held.push_back({&item.second, i});
    const size_t detached = m_detachedItems.size();
    // One number covers both lists: first the references in groups, then the detached ones. With 5
    // held and 2 detached, k = 6 is the second detached one.
    const size_t total = held.size() + detached;
    if (!total) return;
    const size_t k = m_rng.Below(static_cast<uint32_t>(total));
    if (k < held.size()) {
        ItemModel* item = held[k].first;
        Log("ReleaseItemRef item " + std::to_string(item->hServer));
        // Moved out and taken off the list before the release, so nothing that runs during the
        // release finds the entry.
        ComPtr<IOPCItemDisp> ref = std::move(item->refs[held[k].second]);
        item->refs.erase(item->refs.begin() + static_cast<long>(held[k].second));
        ref.reset();
    } else {
        Log("ReleaseItemRef detached item " + std::to_string(k - held.size()));
        ComPtr<IOPCItemDisp> ref = std::move(m_detachedItems[k - held.size()]);
        m_detachedItems.erase(m_detachedItems.begin() + static_cast<long>(k - held.size()));
        ref.reset();
    }
}

// A member of one item object the client holds: in a group, or detached.
void Torture::OpItemCall() {
    OpMark mark(this);
    struct Held {
        GroupModel* g;
        ItemModel* item;
        IOPCItemDisp* p;
    };
    std::vector<Held> held;
    for (auto& entry : m_groups)
        for (auto& item : entry.second.items)
            for (auto& ref : item.second.refs) held.push_back({&entry.second, &item.second, ref.get()});
    for (auto& ref : m_detachedItems) held.push_back({nullptr, nullptr, ref.get()});
    if (held.empty()) return;
    Held h = held[m_rng.Below(static_cast<uint32_t>(held.size()))];
    // A reference of its own for the length of the call. A nested callback may drop the client's
    // reference from the model, and the object must not end under the call.
    ComPtr<IOPCItemDisp> item(h.p);
    // An item under a server that is ending is neither attached nor surely detached, so neither
    // expectation is applied to it.
    const bool attached = h.g && h.g->connected && GroupCertain(*h.g);
    const bool detachedForSure = !h.g;
    // The item's record may go while a call waits (a callback removes it).
    const OPCHANDLE hs = h.item ? h.item->hServer : 0;
    const uint32_t what = m_rng.Below(6);
    HRESULT hr = S_OK;
    std::string name;
    switch (what) {
    case 0: {
        name = "ClientHandle put";
        const LONG c = FreshItemClientHandle();
        // Setting the client handle needs no server: it has to succeed on detached items too, and
        // is recorded only for items that are in a group.
        hr = item->put_ClientHandle(c);
        if (SUCCEEDED(hr) && h.g) {
            h.item->hClient = c;
            NoteItemClientHandle(h.g->id, c, h.item->hServer);
        }
        if (hr != S_OK) Fail("item ClientHandle put returned " + HrText(hr));
        break;
    }
    case 1: {
        name = "Value get";
        VARIANT v;
        VariantInit(&v);
        // Value is expected to succeed even on a detached item, unlike Read and Write below, which
        // must then give E_FAIL.
        hr = item->get_Value(&v);
        VariantClear(&v);
        if (hr != S_OK) Fail("item Value get returned " + HrText(hr));
        break;
    }
    case 2: {
        name = "Read";
        const short source = m_rng.Chance(50) ? OPC_DS_DEVICE : OPC_DS_CACHE;
        VARIANT value, quality, stamp;
        VariantInit(&value);
        VariantInit(&quality);
        VariantInit(&stamp);
        hr = item->Read(source, &value, &quality, &stamp);
        // S_FALSE: the device read of the item failed and the item answers
        // from its cache, which may never have held a value.
        if (hr == S_OK && source == OPC_DS_DEVICE && h.g && attached && !Unsure()) CheckReadValue(*h.g, hs, value);
        VariantClear(&value);
        name += source == OPC_DS_DEVICE ? " device" : " cache";
        if (detachedForSure && hr != E_FAIL) Fail("Read on a detached item returned " + HrText(hr));
        if (attached && m_options.strictResults && hr != S_OK && !Unsure())
            Fail("Read on an attached item returned " + HrText(hr));
        break;
    }
    case 3: {
        name = "Write";
        // A detached reference has no record and thus no item ID to ask WriteValue for, so a plain
        // 1 is sent; the write has to fail anyway.
        if (!h.item) {
            OwnedVariant v = OwnedVariant::I4(1);
            hr = item->Write(V(v));
        } else {
            OwnedVariant v = WriteValue(h.item->itemId, false);
            hr = item->Write(V(v));
        }
        if (detachedForSure && hr != E_FAIL) Fail("Write on a detached item returned " + HrText(hr));
        if (attached && m_options.strictResults && hr != S_OK && !Unsure())
            Fail("Write on an attached item returned " + HrText(hr));
        break;
    }
    case 4: {
        name = "Active put";
        hr = item->put_Active(m_rng.Chance(50) ? VARIANT_TRUE : VARIANT_FALSE);
        if (detachedForSure && hr != E_FAIL) Fail("Active put on a detached item returned " + HrText(hr));
        break;
    }
    default: {
        name = "ServerHandle/ClientHandle get";
        LONG s = 0, c = 0;
        HRESULT a = item->get_ServerHandle(&s);
        HRESULT b = item->get_ClientHandle(&c);
        // Reports the first failure of the two, so both getters must succeed for S_OK.
        hr = FAILED(a) ? a : b;
        if (hr != S_OK) Fail("item handle properties returned " + HrText(hr));
        if (h.item && (static_cast<OPCHANDLE>(s) != h.item->hServer || c != h.item->hClient))
            Fail("item reports handles " + std::to_string(s) + "/" + std::to_string(c) + ", the client set " +
                 std::to_string(h.item->hServer) + "/" + std::to_string(h.item->hClient));
        break;
    }
    }
    Log("Item " + (h.item ? std::to_string(hs) : std::string("(detached)")) + " " + name + " -> " + HrText(hr));
}

// SetActiveState, SetClientHandles, SetDatatypes over a handle list.
void Torture::OpItemList(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    std::vector<OPCHANDLE> handles = PickHandles(*g, true, 3);
    if (handles.empty()) return;
    bool anyUnknown = false;
    for (OPCHANDLE h : handles) anyUnknown = anyUnknown || !g->items.count(h);
    const LONG n = static_cast<LONG>(handles.size());
    OwnedVariant errors = NewArray(VT_I4, n);
    const int gid = g->id;
    HRESULT hr;
    std::string what;
    // Filled only in the SetClientHandles case. Further down, a list that is not empty is the sign
    // that new client handles have to be recorded.
    std::vector<LONG> clients;
    switch (m_rng.Below(3)) {
    case 0:
        what = "SetActiveState";
        hr = mgt->SetActiveState(n, V(Handles(handles)), m_rng.Chance(50) ? VARIANT_TRUE : VARIANT_FALSE,
                                 errors.get());
        break;
    case 1:
        what = "SetClientHandles";
        for (LONG i = 0; i < n; ++i) clients.push_back(FreshItemClientHandle());
        hr = mgt->SetClientHandles(n, V(Handles(handles)), V(Longs(clients)), errors.get());
        break;
    default: {
        what = "SetDatatypes";
        std::vector<LONG> types;
        // VT_EMPTY stands for the item's own type by OPC convention, so the list mixes two
        // conversions with going back to none.
        static const LONG kTypes[] = {VT_I4, VT_R8, VT_EMPTY};
        for (LONG i = 0; i < n; ++i) types.push_back(kTypes[m_rng.Below(3)]);
        hr = mgt->SetDatatypes(n, V(Handles(handles)), V(Longs(types)), errors.get());
        break;
    }
    }
    Log(what + " group " + std::to_string(gid) + " " + HandleText(handles) + " -> " + HrText(hr));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!ExpectOk(*again, hr, anyUnknown ? S_FALSE : S_OK, what.c_str())) return;
    if (!clients.empty()) {
        std::vector<LONG> errs = Elements<LONG>(C(errors));
        for (LONG i = 0; i < n; ++i) {
            // The result is read per element, because an unknown handle must be refused by itself
            // while the others take their new client handle.
            auto it = again->items.find(handles[i]);
            if (it == again->items.end()) {
                if (errs[i] != kInvalidHandle && !Unsure())
                    Fail("SetClientHandles of an unknown handle gave " + HrText(errs[i]));
                continue;
            }
            // The former client handle stays in the lookup map, so a notification already under
            // way with it can still be matched to the item.
            it->second.hClient = clients[i];
            NoteItemClientHandle(gid, clients[i], handles[i]);
        }
    }
}

void Torture::OpGroupState(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCGroupStateMgtDisp> state = GroupAs<IOPCGroupStateMgtDisp>(*g, IID_IOPCGroupStateMgtDisp);
    if (!state) return;
    const int gid = g->id;
    HRESULT hr;
    std::string what;
    switch (m_rng.Below(5)) {
    case 0: {
        const bool on = m_rng.Chance(60);
        what = std::string("Active put ") + (on ? "on" : "off");
        hr = state->put_Active(on ? VARIANT_TRUE : VARIANT_FALSE);
        GroupModel* again = GroupById(gid);
        if (again && SUCCEEDED(hr)) {
            // Recorded only on success. The change is also counted, so it can be told that the
            // state was touched even if it ends up where it began.
            again->active = on;
            ++again->activeChanges;
        }
        break;
    }
    case 1: {
        const LONG c = FreshGroupClientHandle();
        what = "ClientHandle put " + std::to_string(c);
        hr = state->put_ClientHandle(c);
        GroupModel* again = GroupById(gid);
        if (again && SUCCEEDED(hr)) {
            // The model changes after the call returns; the former handle remains known through
            // the map in NoteGroupClientHandle.
            again->hClientGroup = c;
            NoteGroupClientHandle(gid, c);
        }
        break;
    }
    case 2: {
        // Half of the names come from G0 to G5, which groups share, and the others carry the
        // group's id.
        std::wstring name = m_rng.Chance(50) ? L"G" + std::to_wstring(m_rng.Below(6)) : L"N" + std::to_wstring(gid);
        what = "Name put \"" + PrintableOrQuestion(name) + "\"";
        ScopedBstr b(name.c_str());
        hr = state->put_Name(b.get());
        GroupModel* again = GroupById(gid);
        // Only S_OK settles the name. After any other success the name counts as unknown, and
        // OpFindGroup leaves the group out of its search by name.
        if (again && hr == S_OK) {
            again->name = name;
            again->nameKnown = true;
        } else if (again && SUCCEEDED(hr)) {
            again->nameKnown = false;
        }
        break;
    }
    case 3: {
        what = "UpdateRate put";
        hr = state->put_UpdateRate(static_cast<LONG>(50 + 50 * m_rng.Below(4)));
        break;
    }
    default: {
        LONG c = 0;
        what = "ClientHandle get";
        hr = state->get_ClientHandle(&c);
        GroupModel* again = GroupById(gid);
        if (again && hr == S_OK && c != again->hClientGroup)
            Fail("group ClientHandle reads " + std::to_string(c) + ", the client set " +
                 std::to_string(again->hClientGroup));
        break;
    }
    }
    Log("Group " + std::to_string(gid) + " " + what + " -> " + HrText(hr));
    if (GroupModel* again = GroupById(gid)) {
        if (!again->connected || !GroupCertain(*again))
            ExpectDisconnectedFail(*again, hr, what.c_str());
        else if (FAILED(hr) && !Unsure() && !(!m_options.strictResults && hr == kDuplicateName))
            Fail("group " + what + " returned " + HrText(hr));
    }
}

void Torture::OpClone(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCGroupStateMgtDisp> state = GroupAs<IOPCGroupStateMgtDisp>(*g, IID_IOPCGroupStateMgtDisp);
    if (!state) return;
    const int gid = g->id;
    const int sid = g->serverId;
    std::wstring name = m_rng.Chance(50) ? L"" : L"C" + std::to_wstring(m_nextId + 1);
    ScopedBstr b(name.c_str());
    VARIANT arg;
    VariantInit(&arg);
    // The variant borrows the string from b, which frees it, so arg must not be cleared.
    arg.vt = VT_BSTR;
    arg.bstrVal = b.get();
    IDispatch* clone = nullptr;
    HRESULT hr = state->CloneGroup(arg, &clone);
    ComPtr<IDispatch> cloneRef = ComPtr<IDispatch>::Attach(clone);
    Log("CloneGroup group " + std::to_string(gid) + " -> " + HrText(hr));
    GroupModel* again = GroupById(gid);
    ServerModel* s = ServerById(sid);
    if (!again || !s) return;
    if (!again->connected || !GroupCertain(*again)) {
        ExpectDisconnectedFail(*again, hr, "CloneGroup");
        return;
    }
    if (FAILED(hr) || !cloneRef) {
        if (!Unsure()) Fail("CloneGroup of a connected group returned " + HrText(hr));
        return;
    }
    ComPtr<IOPCGroupStateMgtDisp> cloneState;
    cloneRef->QueryInterface(IID_IOPCGroupStateMgtDisp, cloneState.put_void());
    LONG hServer = 0;
    if (cloneState) cloneState->get_ServerHandle(&hServer);
    // The clone reports the OPC group's client handle; the client gives it
    // one of its own before anything can reach it.
    const LONG c = FreshGroupClientHandle();
    if (cloneState) cloneState->put_ClientHandle(c);
    // The OPC server gives the copies server handles of their own; the
    // clone's enumerator tells them, each copy keeping its source's client
    // handle (every item's is a fresh one).
    std::map<LONG, OPCHANDLE> cloneHandles;
    ComPtr<IOPCItemMgtDisp> cloneMgt;
    cloneRef->QueryInterface(IID_IOPCItemMgtDisp, cloneMgt.put_void());
    ComPtr<IUnknown> enumUnknown;
    ComPtr<IEnumVARIANT> cloneEnum;
    if (cloneMgt && cloneMgt->get__NewEnum(enumUnknown.put()) == S_OK && enumUnknown)
        enumUnknown->QueryInterface(IID_IEnumVARIANT, cloneEnum.put_void());
    // The guard bounds the walk should the enumerator not end.
    for (int guard = 0; cloneEnum && guard < 1000; ++guard) {
        VARIANT v;
        VariantInit(&v);
        ULONG fetched = 0;
        if (cloneEnum->Next(1, &v, &fetched) != S_OK || fetched != 1) break;
        if (v.vt == VT_DISPATCH && v.pdispVal) {
            ComPtr<IOPCItemDisp> item;
            v.pdispVal->QueryInterface(IID_IOPCItemDisp, item.put_void());
            LONG h = 0, client = 0;
            if (item && item->get_ServerHandle(&h) == S_OK && item->get_ClientHandle(&client) == S_OK)
                cloneHandles[client] = static_cast<OPCHANDLE>(h);
        }
        VariantClear(&v);
    }
    std::map<OPCHANDLE, ItemModel> items;
    // Pairs source and copy by client handle. If the source has item 7 with client handle 100 and
    // the clone's enumerator shows 12 with 100, the clone's table gets 12, with the item ID of 7.
    for (const auto& entry : again->items) {
        auto found = cloneHandles.find(entry.second.hClient);
        if (found == cloneHandles.end()) {
            if (!Unsure() && !again->loose)
                Fail("the clone of group " + std::to_string(gid) + " lacks the copy of item " +
                     std::to_string(entry.first));
            continue;
        }
        // A copy starts without identity and references, as the client has not been given its
        // object yet; OpItemRef fills in both.
        ItemModel copy;
        copy.hServer = found->second;
        copy.itemId = entry.second.itemId;
        copy.hClient = entry.second.hClient;
        items[found->second] = std::move(copy);
    }
    int id = 0;
    // The clone is entered as inactive and without a name, so AdoptGroup asks the layer which name
    // it got.
    AdoptGroup(*s, cloneRef.get(), static_cast<OPCHANDLE>(hServer), c, false, nullptr, &id);
    GroupModel* added = GroupById(id);
    added->items = std::move(items);
    // A clone made when the model was not sure, or from a loose source, may hold other items than
    // its table says. Marked loose, it is spared the checks on counts, handles and exact results.
    added->loose = Unsure() || again->loose;
    for (const auto& entry : added->items) NoteItemClientHandle(id, entry.second.hClient, entry.first);
    Log("  clone is group " + std::to_string(id) + " handle " + std::to_string(hServer) + " with " +
        std::to_string(added->items.size()) + " items");
}

void Torture::OpGroupEnum(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    ComPtr<IUnknown> unk;
    HRESULT hr = mgt->get__NewEnum(unk.put());
    Log("Group " + std::to_string(g->id) + " _NewEnum -> " + HrText(hr));
    if (!g->connected || !GroupCertain(*g)) {
        ExpectDisconnectedFail(*g, hr, "_NewEnum");
        return;
    }
    if (FAILED(hr) || !unk) {
        Fail("group _NewEnum returned " + HrText(hr));
        return;
    }
    ComPtr<IEnumVARIANT> e;
    unk->QueryInterface(IID_IEnumVARIANT, e.put_void());
    if (!e) return;
    // A set, so the order of the items is not checked, unlike that of a server's groups.
    std::set<OPCHANDLE> seen;
    for (int guard = 0; guard < 1000; ++guard) {
        VARIANT v;
        VariantInit(&v);
        ULONG fetched = 0;
        hr = e->Next(1, &v, &fetched);
        if (hr != S_OK || fetched != 1) break;
        if (v.vt == VT_DISPATCH && v.pdispVal) {
            ComPtr<IOPCItemDisp> item;
            v.pdispVal->QueryInterface(IID_IOPCItemDisp, item.put_void());
            LONG h = 0;
            if (item) item->get_ServerHandle(&h);
            seen.insert(static_cast<OPCHANDLE>(h));
        }
        VariantClear(&v);
    }
    std::set<OPCHANDLE> want;
    for (const auto& entry : g->items) want.insert(entry.first);
    if (seen != want && !Unsure() && !g->loose)
        Fail("group " + std::to_string(g->id) + " enumerates " + std::to_string(seen.size()) + " items, it holds " +
             std::to_string(want.size()));
    // A kept enumerator counts as a reference to the group, so GroupAs may later reach the group
    // through it.
    if (m_rng.Chance(30)) g->refs.push_back({ComPtr<IUnknown>(e.get()), RefKind::GroupEnum});
}

// ---- I/O ----

// The four calls over a list of the group's item handles take one course:
// pick a group and some of its handles, make the arguments, call, log,
// check the result against the model, then record what the call leaves
// behind. The rows of IoCalls() say what differs.
struct Torture::IoArgs {
    // OpIo sets one of these two, as the row's async flag says, and the row's call uses that one.
    ComPtr<IOPCSyncIODisp> sync;
    ComPtr<IOPCAsyncIODisp> async;
    std::vector<OPCHANDLE> handles;
    LONG n = 0;
    std::vector<OwnedVariant> values;   // writes: one per handle
    short source = OPC_DS_CACHE;        // reads
    // Owns the values a synchronous read gave back. The row's after step looks at them through
    // shallow copies, so they have to live as long as these arguments.
    OwnedVariant readValues;            // synchronous read
    OwnedVariant errors;
    LONG tid = 0;                       // asynchronous calls
};

struct Torture::IoCall {
    const char* name;
    bool async;           // through IOPCAsyncIODisp, else IOPCSyncIODisp
    bool strictHandles;   // handles the group lacks only in a loose run
    size_t maxHandles;
    bool writes;          // values from WriteValue, else a data source
    // A plain function pointer: the rows' lambdas capture nothing, and all that belongs to one
    // call travels in IoArgs.
    HRESULT (*call)(IoArgs&);
    // After a result the model expected; null: nothing to record.
    void (*after)(Torture&, GroupModel&, const IoArgs&);
};

const Torture::IoCall& Torture::IoCalls(IoKind kind) {
    // The kind is used as the index, so the rows must stand in the order of IoKind's values.
    static const IoCall kRows[] = {
        {"SyncRead", false, false, 4, false,
         [](IoArgs& a) {
             const LONG n = a.n;
             a.readValues = NewArray(VT_VARIANT, n);
             // Passed so that the server has somewhere to write them; they are dropped after the
             // call without a check.
             OwnedVariant qualities = NewArray(VT_I2, n), stamps = NewArray(VT_DATE, n);
             return a.sync->Read(a.source, n, V(Handles(a.handles)), a.readValues.get(), qualities.get(),
                                 stamps.get(), a.errors.get());
         },
         [](Torture& t, GroupModel& g, const IoArgs& a) {
             std::vector<VARIANT> got = Elements<VARIANT>(C(a.readValues));
             std::vector<LONG> errs = Elements<LONG>(C(a.errors));
             // An element counts only if its own result is a success and the group still holds the
             // item, since a callback during the call may have removed it.
             for (LONG i = 0; i < a.n; ++i)
                 if (SUCCEEDED(errs[i]) && g.items.count(a.handles[i])) t.CheckReadValue(g, a.handles[i], got[i]);
         }},
        {"SyncWrite", false, false, 3, true,
         [](IoArgs& a) { return a.sync->Write(a.n, V(Handles(a.handles)), V(VariantArray(a.values)), a.errors.get()); },
         nullptr},
        {"AsyncRead", true, true, 4, false,
         [](IoArgs& a) { return a.async->Read(a.source, a.n, V(Handles(a.handles)), a.errors.get(), &a.tid); },
         [](Torture&, GroupModel& g, const IoArgs& a) { g.pendingReads.insert(static_cast<DWORD>(a.tid)); }},
        {"AsyncWrite", true, true, 3, true,
         [](IoArgs& a) {
             return a.async->Write(a.n, V(Handles(a.handles)), V(VariantArray(a.values)), a.errors.get(), &a.tid);
         },
         [](Torture&, GroupModel& g, const IoArgs& a) { g.pendingWrites.insert(static_cast<DWORD>(a.tid)); }},
    };
    return kRows[kind];
}

void Torture::OpIo(const IoCall& row, GroupModel* g) {
    // Arguments are complete before the call and the group is looked up again after it, because
    // the call may let callbacks run that change the model.
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    IoArgs a;
    if (row.async)
        a.async = GroupAs<IOPCAsyncIODisp>(*g, IID_IOPCAsyncIODisp);
    else
        a.sync = GroupAs<IOPCSyncIODisp>(*g, IID_IOPCSyncIODisp);
    if (!a.async && !a.sync) return;
    // Asynchronous rows send unknown handles only in strict runs, while the synchronous rows may
    // do so in any run.
    a.handles = PickHandles(*g, row.strictHandles ? m_options.strictResults : true, row.maxHandles);
    if (a.handles.empty()) return;
    bool anyUnknown = false;
    for (OPCHANDLE h : a.handles) {
        auto it = g->items.find(h);
        anyUnknown = anyUnknown || it == g->items.end();
        // WriteValue is asked before the call, so the model knows the value by the time a
        // notification can deliver it. An element with an unknown handle gets a 0, which no item
        // receives.
        if (row.writes)
            a.values.push_back(it == g->items.end() ? OwnedVariant::I4(0) : WriteValue(it->second.itemId, row.async));
    }
    a.n = static_cast<LONG>(a.handles.size());
    a.errors = NewArray(VT_I4, a.n);
    if (!row.writes) a.source = m_rng.Chance(50) ? OPC_DS_DEVICE : OPC_DS_CACHE;
    const int gid = g->id;
    HRESULT hr = row.call(a);
    Log(std::string(row.name) + " group " + std::to_string(gid) + " " + HandleText(a.handles) + " -> " + HrText(hr) +
        (row.async ? " tid " + std::to_string(a.tid) : std::string()));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    // Transactions and values are recorded only for a call that counts as done. S_FALSE is enough,
    // since the known handles then still went through.
    if (!ExpectOk(*again, hr, anyUnknown ? S_FALSE : S_OK, row.name)) return;
    if (row.after) row.after(*this, *again, a);
}

void Torture::OpSyncRead(GroupModel* g) { OpIo(IoCalls(kSyncRead), g); }
void Torture::OpSyncWrite(GroupModel* g) { OpIo(IoCalls(kSyncWrite), g); }
void Torture::OpAsyncRead(GroupModel* g) { OpIo(IoCalls(kAsyncRead), g); }
void Torture::OpAsyncWrite(GroupModel* g) { OpIo(IoCalls(kAsyncWrite), g); }

void Torture::OpRefresh(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCAsyncIODisp> async = GroupAs<IOPCAsyncIODisp>(*g, IID_IOPCAsyncIODisp);
    if (!async) return;
    LONG tid = 0;
    const int gid = g->id;
    HRESULT hr = async->Refresh(m_rng.Chance(50) ? OPC_DS_DEVICE : OPC_DS_CACHE, &tid);
    // A refresh is answered through OnDataChange, which is why its transaction is entered among
    // the pending reads.
    Log("Refresh group " + std::to_string(gid) + " -> " + HrText(hr) + " tid " + std::to_string(tid));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!m_options.strictResults) {
        // The simulation server refuses refreshes of inactive groups.
        ExpectDisconnectedFail(*again, hr, "Refresh");
        if (hr == S_OK && again->connected) again->pendingReads.insert(static_cast<DWORD>(tid));
        return;
    }
    if (!ExpectOk(*again, hr, S_OK, "Refresh")) return;
    again->pendingReads.insert(static_cast<DWORD>(tid));
}

void Torture::OpCancel(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCAsyncIODisp> async = GroupAs<IOPCAsyncIODisp>(*g, IID_IOPCAsyncIODisp);
    if (!async) return;
    std::vector<DWORD> pending(g->pendingReads.begin(), g->pendingReads.end());
    pending.insert(pending.end(), g->pendingWrites.begin(), g->pendingWrites.end());
    // A made-up transaction id, used when nothing is pending and now and then otherwise. Strict
    // runs expect E_FAIL for it.
    DWORD tid = 424242;
    if (!pending.empty() && m_rng.Chance(85)) tid = pending[m_rng.Below(static_cast<uint32_t>(pending.size()))];
    const int gid = g->id;
    HRESULT hr = async->Cancel(static_cast<LONG>(tid));
    Log("Cancel group " + std::to_string(gid) + " tid " + std::to_string(tid) + " -> " + HrText(hr));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!again->connected || !GroupCertain(*again)) {
        ExpectDisconnectedFail(*again, hr, "Cancel");
        return;
    }
    // Asked after the call, so a transaction that completed while Cancel ran is no longer taken as
    // pending.
    const bool wasPending = again->pendingReads.count(tid) || again->pendingWrites.count(tid);
    if (hr == S_OK) {
        // Only a transaction whose completion has not been decoded yet can
        // be cancelled; none may arrive afterwards.
        again->cancelled.insert(tid);
    } else if (m_options.strictResults && !wasPending && hr != E_FAIL && !Unsure()) {
        Fail("Cancel of a transaction never started returned " + HrText(hr));
    }
    // Dropped whatever the answer was: after a failed Cancel the transaction is not offered for
    // cancelling again.
    again->pendingReads.erase(tid);
    again->pendingWrites.erase(tid);
}

// ---- callbacks ----

void Torture::OpNewCallback() {
    OpMark mark(this);
    const int id = ++m_nextId;
    // A new object starts with one reference, which belongs to the test. The true in the record
    // stands for it, and it is given back once, by OpReleaseCallback or Cleanup.
    auto* cb = new TortureCallback(id, m_link);
    m_callbacks[id] = {cb, true};
    Log("NewCallback " + std::to_string(id));
}

void Torture::OpReleaseCallback() {
    OpMark mark(this);
    std::vector<int> held;
    for (auto& entry : m_callbacks)
        if (entry.second.testRef && entry.second.object) held.push_back(entry.first);
    if (held.empty()) return;
    const int id = held[m_rng.Below(static_cast<uint32_t>(held.size()))];
    Log("ReleaseCallback " + std::to_string(id));
    CallbackRecord& r = m_callbacks[id];
    // Cleared before the release, so the test's one reference cannot be given back twice. The
    // release may destroy the object, whose destructor then sets the object pointer of this record
    // to null.
    r.testRef = false;
    r.object->Release();
}

void Torture::OpRegister(GroupModel* g, int callbackId) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCAsyncIODisp> async = GroupAs<IOPCAsyncIODisp>(*g, IID_IOPCAsyncIODisp);
    if (!async) return;
    if (!callbackId) {
        // Only callbacks to which the test still has its own reference are chosen, so the object
        // is alive when it is passed to the layer.
        std::vector<int> live;
        for (auto& entry : m_callbacks)
            if (entry.second.object && entry.second.testRef) live.push_back(entry.first);
        if (live.empty() || m_rng.Chance(30)) {
            OpNewCallback();
            // OpNewCallback has just taken this number for the new object.
            callbackId = m_nextId;
        } else {
            callbackId = live[m_rng.Below(static_cast<uint32_t>(live.size()))];
        }
    }
    TortureCallback* cb = m_callbacks[callbackId].object;
    if (!cb) return;
    // Two of the five entries ask for write completions and three for data changes, two of these
    // with kind 0 and one with kind 1.
    static const LONG kKinds[] = {0, 0, 1, kWriteCompleteKind, kWriteCompleteKind};
    const LONG kind = kKinds[m_rng.Below(5)];
    LONG cookie = 0;
    const int gid = g->id;
    HRESULT hr = async->RegisterCallback(kind, cb, &cookie);
    Log("RegisterCallback " + std::to_string(callbackId) + " kind " + std::to_string(kind) + " on group " +
        std::to_string(gid) + " -> " + HrText(hr) + " cookie " + std::to_string(cookie));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!ExpectOk(*again, hr, S_OK, "RegisterCallback")) return;
    // A cookie must be unique among the group's registrations, because OpUnregister and Cleanup
    // find the registration by the cookie alone.
    for (const Registration& r : again->regs)
        if (r.cookie == static_cast<DWORD>(cookie))
            Fail("RegisterCallback hands out cookie " + std::to_string(cookie) + " twice");
    again->regs.push_back({static_cast<DWORD>(cookie), callbackId, kind});
    ++again->registrationsOf[callbackId];
    // Now and then the object keeps its group in a member, as a script
    // object does that talks to its group from its handler.
    if (m_options.callbacksHoldGroups && !cb->HeldGroupId() && m_rng.Chance(30)) {
        ComPtr<IUnknown> ref = GroupAs<IUnknown>(*again, IID_IUnknown);
        if (ref) {
            // From here on the callback counts as a way to reach the group in GroupAs and
            // RandomGroup, even after the client has dropped its own references.
            cb->Hold(gid, ref);
            Log("  callback " + std::to_string(callbackId) + " keeps group " + std::to_string(gid));
        }
    }
}

void Torture::OpUnregister(GroupModel* g, int callbackId) {
    OpMark mark(this);
    if (!g) g = RandomGroup(m_rng.Chance(90), true);
    if (!g) return;
    ComPtr<IOPCAsyncIODisp> async = GroupAs<IOPCAsyncIODisp>(*g, IID_IOPCAsyncIODisp);
    if (!async) return;
    // A cookie that is meant to match no registration. It is sent when there is none to choose and
    // now and then otherwise, and E_FAIL is expected for it.
    DWORD cookie = 31337;
    std::vector<size_t> match;
    for (size_t i = 0; i < g->regs.size(); ++i)
        if (!callbackId || g->regs[i].callbackId == callbackId) match.push_back(i);
    if (!match.empty() && m_rng.Chance(90))
        cookie = g->regs[match[m_rng.Below(static_cast<uint32_t>(match.size()))]].cookie;
    const int gid = g->id;
    // Checked over all registrations of the group before the call, as it decides which result is
    // right.
    bool known = false;
    for (const Registration& r : g->regs) known = known || r.cookie == cookie;
    HRESULT hr = async->UnregisterCallback(static_cast<LONG>(cookie));
    Log("UnregisterCallback group " + std::to_string(gid) + " cookie " + std::to_string(cookie) + " -> " + HrText(hr));
    GroupModel* again = GroupById(gid);
    if (!again) return;
    if (!again->connected || !GroupCertain(*again)) {
        ExpectDisconnectedFail(*again, hr, "UnregisterCallback");
        return;
    }
    if (!ExpectOk(*again, hr, known ? S_OK : E_FAIL, "UnregisterCallback") || !known) return;
    // Only this one registration goes. The same callback may have others on the group and must
    // still be found for those.
    again->regs.erase(std::remove_if(again->regs.begin(), again->regs.end(),
                                     [cookie](const Registration& r) { return r.cookie == cookie; }),
                      again->regs.end());
}

void Torture::OpPump() {
    OpMark mark(this);
    Log("Pump");
    Pump(static_cast<int>(m_rng.Below(30)));
}

void Torture::OpCheckCounts(GroupModel* g) {
    OpMark mark(this);
    if (!g) g = RandomGroup(false, true);
    if (!g) return;
    ComPtr<IOPCItemMgtDisp> mgt = GroupAs<IOPCItemMgtDisp>(*g, IID_IOPCItemMgtDisp);
    if (!mgt) return;
    LONG count = -1;
    HRESULT hr = mgt->get_Count(&count);
    Log("Group " + std::to_string(g->id) + " Count -> " + HrText(hr) + " " + std::to_string(count));
    // Count needs the OPC group, so on a removed group it has to fail. On a connected one the
    // number must match the table.
    if (!g->connected || !GroupCertain(*g)) {
        ExpectDisconnectedFail(*g, hr, "Count");
        return;
    }
    if (!Unsure() && !g->loose && (hr != S_OK || count != static_cast<LONG>(g->items.size())))
        Fail("group " + std::to_string(g->id) + " Count gives " + std::to_string(count) + " (" + HrText(hr) +
             "), it holds " + std::to_string(g->items.size()) + " items");
}

// ---- the callback path ----

void Torture::OnCallback(TortureCallback* cb, bool writeComplete, DISPPARAMS* params) {
    // Called from TortureCallback::OnCall for every notification. It first checks the shape of the
    // arguments, then maps the client handles to the model, then checks each element, and only
    // then lets the callback react. Where a later step would read arguments that did not fit, it
    // returns early.
    ++m_callbackCalls;
    ++m_callbacksSeen;
    const char* method = writeComplete ? "OnAsyncWriteComplete" : "OnDataChange";
    const UINT argc = writeComplete ? 4 : 7;
    if (!params || params->cArgs != argc || params->cNamedArgs != 0) {
        Fail(std::string(method) + " called with " + std::to_string(params ? params->cArgs : 0) + " arguments");
        return;
    }
    // With seven arguments the group handle is a[6], the count a[5], the handles a[4], the values
    // a[3], the qualities a[2], the common time a[1] and the time stamps a[0]. With four, they are
    // a[3], a[2] and a[1], and the errors are a[0].
    const VARIANT* a = params->rgvarg;   // last argument first
    const VARIANT& groupArg = a[argc - 1];
    const VARIANT& countArg = a[argc - 2];
    const VARIANT& handlesArg = a[argc - 3];
    if (groupArg.vt != VT_I4 || countArg.vt != VT_I4 || handlesArg.vt != (VT_ARRAY | VT_I4)) {
        Fail(std::string(method) + " arguments of the wrong types");
        return;
    }
    auto gi = m_groupClientHandles.find(groupArg.lVal);
    GroupModel* g = gi == m_groupClientHandles.end() ? nullptr : GroupById(gi->second);
    if (!g) {
        Fail(std::string(method) + " for group client handle " + std::to_string(groupArg.lVal) +
             ", which the client never gave a group");
        return;
    }
    Log(std::string(method) + " to callback " + std::to_string(cb->Id()) + " for group " + std::to_string(g->id) +
        ", " + std::to_string(countArg.lVal) + " items");
    if (g->hClientGroup != groupArg.lVal)
        Fail(std::string(method) + " reports group client handle " + std::to_string(groupArg.lVal) + " for group " +
             std::to_string(g->id) + ", whose handle is " + std::to_string(g->hClientGroup) + " by now");
    // The model must hold a registration of this object for this sort of notification, so one that
    // comes after a successful unregister is reported here.
    if (!FindRegistration(*g, cb->Id(), writeComplete))
        Fail(std::string(method) + " reaches callback " + std::to_string(cb->Id()) +
             ", which is not registered on group " + std::to_string(g->id) + " for it");
    const LONG count = countArg.lVal;
    std::vector<LONG> handles = Elements<LONG>(handlesArg);
    if (static_cast<LONG>(handles.size()) != count) {
        Fail(std::string(method) + " count " + std::to_string(count) + " but " + std::to_string(handles.size()) +
             " client handles");
        return;
    }
    std::vector<OPCHANDLE> servers;
    // All client handles are turned into server handles before any element is checked, so an
    // unknown one stops the whole notification.
    for (LONG c : handles) {
        auto it = m_itemClientHandles.find({g->id, c});
        if (it == m_itemClientHandles.end()) {
            Fail(std::string(method) + " reports item client handle " + std::to_string(c) +
                 ", which no item of group " + std::to_string(g->id) + " ever had");
            return;
        }
        servers.push_back(it->second);
    }
    if (writeComplete) {
        if (a[0].vt != (VT_ARRAY | VT_I4)) {
            Fail("OnAsyncWriteComplete errors of the wrong type");
            return;
        }
        std::vector<LONG> errors = Elements<LONG>(a[0]);
        if (static_cast<LONG>(errors.size()) != count) {
            Fail("OnAsyncWriteComplete arrays of different lengths");
            return;
        }
        for (LONG i = 0; i < count; ++i) {
            CheckWriteElement(*g, servers[i], errors[i], cb->Id(), static_cast<size_t>(i), static_cast<size_t>(count));
            ++m_elementsChecked;
        }
    } else {
        if (a[3].vt != (VT_ARRAY | VT_VARIANT) || a[2].vt != (VT_ARRAY | VT_I4) || a[1].vt != VT_DATE ||
            a[0].vt != (VT_ARRAY | VT_DATE)) {
            Fail("OnDataChange arguments of the wrong types");
            return;
        }
        // The values are shallow copies that belong to the caller's array; they are only used
        // until the loop below is done.
        std::vector<VARIANT> values = Elements<VARIANT>(a[3]);
        std::vector<LONG> qualities = Elements<LONG>(a[2]);
        std::vector<DATE> stamps = Elements<DATE>(a[0]);
        if (static_cast<LONG>(values.size()) != count || static_cast<LONG>(qualities.size()) != count ||
            static_cast<LONG>(stamps.size()) != count) {
            Fail("OnDataChange arrays of different lengths");
            return;
        }
        for (LONG i = 0; i < count; ++i) {
            CheckDataElement(*g, servers[i], values[i], qualities[i], stamps[i], cb->Id(), static_cast<size_t>(i),
                             static_cast<size_t>(count));
            ++m_elementsChecked;
        }
    }
    // Has to come before the reaction, which may remove items or the group that this notification
    // is judged against.
    CheckCallEnd(*g, writeComplete, cb->Id());
    // While the depth is raised, a server that loses its last reference is only marked as ending,
    // and log lines show the level.
    ++m_depth;
    React(cb, g->id);
    --m_depth;
}

// What a callback object may do from inside its callback, one row each,
// picked with the weight of the row.
struct Torture::Reaction {
    // The share of the row in the draw. The weights add up to 17, so nested pumping with its 2 is
    // twice as likely as any other row.
    int weight;
    const char* what;   // logged as "react: <what>"; null: the row logs
    void (*act)(Torture&, TortureCallback*, GroupModel*, int groupId);
};

void Torture::React(TortureCallback* cb, int groupId) {
    // The depth was raised just before, so reactions can happen at levels 1 to 3. Without that
    // limit, pumping inside callbacks could nest without end.
    if (m_depth > 3 || Failed() || !m_rng.Chance(35)) return;
    GroupModel* g = GroupById(groupId);
    if (!g) return;
    static const Reaction kReactions[] = {
        {1, "unregister itself",
         [](Torture& t, TortureCallback* c, GroupModel* gm, int) { t.OpUnregister(gm, c->Id()); }},
        {1, "unregister any", [](Torture& t, TortureCallback*, GroupModel*, int) { t.OpUnregister(); }},
        {1, "remove its group", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpRemoveGroup(gm); }},
        {1, "release the client's references to its group",
         [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpReleaseGroupRef(gm, true); }},
        {1, nullptr,
         [](Torture& t, TortureCallback*, GroupModel* gm, int) {
             ServerModel* s = t.ServerById(gm->serverId);
             if (!s) return;
             t.Log("react: release every client reference of the server object");
             // Swapped out first, so the releases run against a list that is already empty.
             // ServerRefsGone then marks the server as ending, since this code runs inside a
             // callback.
             std::vector<Ref> refs;
             refs.swap(s->refs);
             refs.clear();
             if (ServerModel* again = t.ServerById(gm->serverId)) t.ServerRefsGone(*again);
         }},
        {1, nullptr,
         [](Torture& t, TortureCallback* c, GroupModel*, int) {
             if (!c->HeldGroupId()) return;
             t.Log("react: drop the group it keeps");
             // Moved into a local first, so the callback no longer holds the group while the
             // release, which may end the group, is running.
             ComPtr<IUnknown> held = std::move(c->HeldGroup());
             held.reset();
         }},
        {1, "add items", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpAddItems(gm); }},
        {1, "remove items", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpRemoveItems(gm); }},
        {2, "pump (nested)", [](Torture& t, TortureCallback*, GroupModel*, int) { t.Pump(0); }},
        {1, "server step and pump",
         [](Torture& t, TortureCallback*, GroupModel* gm, int) {
             t.ServerStep(gm);
             t.Pump(0);
         }},
        {1, "sync read", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpSyncRead(gm); }},
        {1, "clone", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpClone(gm); }},
        {1, "cancel", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpCancel(gm); }},
        {1, "group state", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpGroupState(gm); }},
        {1, "register", [](Torture& t, TortureCallback*, GroupModel* gm, int) { t.OpRegister(gm); }},
        {1, "async read and write",
         [](Torture& t, TortureCallback*, GroupModel* gm, int id) {
             t.OpAsyncRead(gm);
             // The read may have let other callbacks change the model, so the group is looked up
             // again before the write.
             if (GroupModel* again = t.GroupById(id)) t.OpAsyncWrite(again);
         }},
    };
    int total = 0;
    for (const Reaction& r : kReactions) total += r.weight;
    int pick = static_cast<int>(m_rng.Below(static_cast<uint32_t>(total)));
    for (const Reaction& r : kReactions) {
        if (pick < r.weight) {
            if (r.what) Log(std::string("react: ") + r.what);
            r.act(*this, cb, g, groupId);
            return;
        }
        pick -= r.weight;
    }
}

// ---- the end ----

void Torture::Cleanup() {
    const uint64_t lastOp = m_opIndex;
    Log("cleanup");
    // Some registrations are given back first, most are left to the layer.
    for (auto& entry : m_groups) {
        GroupModel& g = entry.second;
        if (!g.connected || !GroupCertain(g)) continue;
        // A copy, since entries are erased from the original in the loop.
        std::vector<Registration> regs = g.regs;
        for (const Registration& r : regs) {
            if (!m_rng.Chance(30)) continue;
            ComPtr<IOPCAsyncIODisp> async = GroupAs<IOPCAsyncIODisp>(g, IID_IOPCAsyncIODisp);
            if (async && async->UnregisterCallback(static_cast<LONG>(r.cookie)) == S_OK) {
                const DWORD cookie = r.cookie;
                g.regs.erase(std::remove_if(g.regs.begin(), g.regs.end(),
                                            [cookie](const Registration& x) { return x.cookie == cookie; }),
                             g.regs.end());
            }
        }
    }
    // Every reference, in a random order: server objects first or last,
    // items before or after their groups.
    std::vector<std::function<void()>> drops;
    for (auto& entry : m_servers) {
        const int sid = entry.first;
        // One drop is made for each reference that exists now. Each captures ids and takes the
        // last entry at the time it runs, so neither shuffling nor changes in between leave it
        // with a stale pointer; if the list is empty by then, it does nothing.
        for (size_t i = 0; i < entry.second.refs.size(); ++i)
            drops.push_back([this, sid] {
                ServerModel* s = ServerById(sid);
                if (!s || s->refs.empty()) return;
                Ref r = std::move(s->refs.back());
                s->refs.pop_back();
                r.p.reset();
                if (ServerModel* again = ServerById(sid)) ServerRefsGone(*again);
            });
    }
    for (auto& entry : m_groups) {
        const int gid = entry.first;
        for (size_t i = 0; i < entry.second.refs.size(); ++i)
            drops.push_back([this, gid] {
                GroupModel* g = GroupById(gid);
                if (!g || g->refs.empty()) return;
                Ref r = std::move(g->refs.back());
                g->refs.pop_back();
                r.p.reset();
            });
        for (auto& item : entry.second.items) {
            const OPCHANDLE h = item.first;
            // An item's references may move to the detached list when its server ends, so these
            // drops fall back to that list.
            for (size_t i = 0; i < item.second.refs.size(); ++i)
                drops.push_back([this, gid, h] {
                    GroupModel* g = GroupById(gid);
                    if (!g) return;
                    auto it = g->items.find(h);
                    if (it != g->items.end() && !it->second.refs.empty()) {
                        ComPtr<IOPCItemDisp> r = std::move(it->second.refs.back());
                        it->second.refs.pop_back();
                        r.reset();
                        return;
                    }
                    // Moved to the detached ones meanwhile: any one of those.
                    if (!m_detachedItems.empty()) {
                        ComPtr<IOPCItemDisp> r = std::move(m_detachedItems.back());
                        m_detachedItems.pop_back();
                        r.reset();
                    }
                });
        }
    }
    for (size_t i = 0; i < m_detachedItems.size(); ++i)
        drops.push_back([this] {
            if (m_detachedItems.empty()) return;
            ComPtr<IOPCItemDisp> r = std::move(m_detachedItems.back());
            m_detachedItems.pop_back();
            r.reset();
        });
    for (size_t i = 0; i < m_browseEnums.size(); ++i)
        drops.push_back([this] {
            if (m_browseEnums.empty()) return;
            ComPtr<IUnknown> r = std::move(m_browseEnums.back());
            m_browseEnums.pop_back();
            r.reset();
        });
    // Gives back the test's own reference only. References the layer holds through registrations
    // are for the layer to release, and a group held by a callback goes when that callback ends.
    for (auto& entry : m_callbacks) {
        const int id = entry.first;
        if (entry.second.testRef)
            drops.push_back([this, id] {
                CallbackRecord& r = m_callbacks[id];
                if (!r.testRef || !r.object) return;
                r.testRef = false;
                r.object->Release();
            });
    }
    // Shuffles by walking down from the end: entry i - 1 trades places with one of the first i,
    // itself included. The generator of the run is used, so the order repeats with the seed.
    for (size_t i = drops.size(); i > 1; --i) std::swap(drops[i - 1], drops[m_rng.Below(static_cast<uint32_t>(i))]);
    for (auto& drop : drops) {
        drop();
        // Lets notifications arrive between drops, when part of the objects is already gone.
        if (m_rng.Chance(20)) DispatchQueued(1000);
    }
    // Whatever was still left anywhere (references added while dropping).
    for (auto& entry : m_servers) {
        // Reactions and operations in callbacks may have added references after the drops were
        // made, so each list is emptied once more, again by swapping before the release.
        std::vector<Ref> refs;
        refs.swap(entry.second.refs);
        refs.clear();
        ServerRefsGone(entry.second);
    }
    for (auto& entry : m_groups) {
        std::vector<Ref> refs;
        refs.swap(entry.second.refs);
        refs.clear();
        for (auto& item : entry.second.items) item.second.refs.clear();
    }
    m_detachedItems.clear();
    m_browseEnums.clear();
    // Released objects may still have messages queued, and handling those may queue more. It stops
    // at the first round that finds nothing, after 20 at the latest.
    for (int round = 0; round < 20; ++round) {
        Pump(0);
        if (!DispatchQueued(1000)) break;
    }
    // Put back so that the report names the operation at which the run itself stopped.
    m_opIndex = lastOp;
}

}  // namespace talvorn::torture
