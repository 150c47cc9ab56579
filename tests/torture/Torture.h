// Torture: a seeded random sequence of operations driven through the
// layer's dual interfaces the way an early-bound client drives them (vtable
// calls, result arrays it dimensions itself), while the thread's message
// loop delivers the notifications and the client's callback objects react
// to them: they unregister themselves or others, remove or release their
// group, release the server object, add and remove items, pump messages
// again (a nested modal loop), start and cancel asynchronous work.
//
// The engine keeps a model of what the client holds and of what the layer
// must hold (groups per server in list order, items per group, callback
// registrations, pending transactions) and checks, after every operation
// and at the end:
//   - results against the model where the model is certain (a removed
//     group answers E_FAIL, counts and look-ups match, ...);
//   - every callback: it is registered on the group its arguments name,
//     for that kind of notice, and each delivered element is what the
//     server sent for that item (the world checks the value itself);
//   - at the end, after every reference was dropped in a random order:
//     every callback object has been released by the layer.
// The world (FakeWorld: the in-process fake OPC server; SimWorld: the
// simulation server in its own process) makes the server objects, says
// which item IDs exist, plays the server's side between operations and
// judges delivered values.
//
// Reproduction: one seed and one operation count give one sequence. Every
// operation is logged to a ring buffer; a failure reports the seed, the
// count, the operation that failed and the ring. A crash (an exception that
// nothing handles) prints the same through a top-level exception filter.
//
// Ownership: the engine owns the client's references (in its model) and
// the callback objects' test references; Run() drops all of them before it
// returns. Callback objects outliving the engine see it gone (EngineLink)
// and do nothing.
// Threading: the test's apartment thread; callbacks arrive on it during
// message dispatch.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/CallbackDispatch.h"
#include "support/OwnedVariant.h"
#include "talvorn.h"

namespace talvorn::torture {

using talvorn::ComPtr;
using talvorn::test::OwnedVariant;

// splitmix64: the same sequence on every platform and compiler.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1 (0 when n is 0).
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint64_t m_state;
};

// The last `capacity` operation descriptions.
class OpRing {
public:
    explicit OpRing(size_t capacity) : m_capacity(capacity) {}
    void Add(std::string text);
    std::string Dump() const;
    uint64_t Total() const { return m_total; }

private:
    size_t m_capacity;
    std::vector<std::string> m_items;
    size_t m_next = 0;
    uint64_t m_total = 0;
};

// What kind of interface a client reference is.
enum class RefKind {
    ServerDisp,      // IOPCServerDisp
    ServerBrowse,    // IOPCBrowseServerAddressSpaceDisp
    ServerEnum,      // the server object's own IEnumVARIANT part
    ServerEnumCopy,  // a clone of it (an object of its own holding the server)
    GroupItemMgt,
    GroupState,
    GroupSync,
    GroupAsync,
    GroupEnum,       // the group's own IEnumVARIANT part
    GroupEnumCopy,   // a clone of it
};

struct Ref {
    ComPtr<IUnknown> p;
    RefKind kind;
};

struct ItemModel {
    OPCHANDLE hServer = 0;
    std::wstring itemId;
    LONG hClient = 0;
    IUnknown* identity = nullptr;   // for comparison only; null when not known (clones)
    std::vector<ComPtr<IOPCItemDisp>> refs;
};

struct Registration {
    DWORD cookie = 0;
    int callbackId = 0;
    LONG kind = 0;
};

struct GroupModel {
    int id = 0;
    int serverId = 0;
    OPCHANDLE hServerGroup = 0;
    LONG hClientGroup = 0;
    std::wstring name;
    bool nameKnown = false;
    bool connected = true;
    // Made while callbacks ran in the middle of the call (a clone whose
    // source changed meanwhile): its table may hold items the OPC group does
    // not, so the server's per-item answers are not predicted.
    bool loose = false;
    bool active = false;
    int activeChanges = 0;
    IUnknown* identity = nullptr;   // valid while the group is in its server's list
    std::vector<Ref> refs;
    std::map<OPCHANDLE, ItemModel> items;   // the group's table
    std::vector<Registration> regs;
    std::set<DWORD> pendingReads, pendingWrites;
    std::set<DWORD> cancelled;       // cancelled while pending: no completion may arrive
    std::set<DWORD> completionSent;  // a completion stream was sent for it (fake)
    std::map<int, int> registrationsOf;   // callback id -> registrations ever made here
};

struct ServerModel {
    int id = 0;
    std::vector<Ref> refs;         // the client's references that keep the object alive
    std::vector<int> list;         // group ids in the order of the object's group list
    bool browseHeld = false;       // the object holds a browse result: _NewEnum walks it
    int leases = 0;                // references an operation holds while it runs
    bool ending = false;           // the last client reference went inside a callback
    bool ended = false;
    void* world = nullptr;         // the world's own record of this connection
};

class TortureCallback;
struct EngineLink;

class Torture {
public:
    struct Options {
        uint64_t seed = 1;
        int operations = 1000;
        // Results compared with what the fake server answers; the simulation
        // server answers some calls its own way (rates, refreshes of
        // inactive groups), where only the layer's own rules are checked.
        bool strictResults = true;
        // Callbacks may hold a reference on their group, as a script object
        // that keeps its group in a member does.
        bool callbacksHoldGroups = true;
        // The OPC server's calls dispatch the thread's messages while they
        // wait, as the modal loop of a single-threaded apartment does during
        // a call to another process: callbacks then run in the middle of a
        // member of the layer.
        bool pumpInCalls = false;
    };

    explicit Torture(Options options);
    virtual ~Torture();

    // Runs the sequence, then drops every reference in a random order and
    // pumps until nothing is left. Empty when every invariant held; else
    // the failure with seed, counts and the operation ring.
    std::string Run();

    // ---- for callbacks ----
    void OnCallback(TortureCallback* cb, bool writeComplete, DISPPARAMS* params);
    void CallbackEnded(int callbackId);

    const Options& GetOptions() const { return m_options; }
    Rng& R() { return m_rng; }
    void Fail(const std::string& what);
    bool Failed() const { return !m_failures.empty(); }
    void Log(const std::string& what);
    int Depth() const { return m_depth; }

protected:
    // ---- the world ----
    virtual HRESULT NewServer(ComPtr<IOPCServerDisp>* server, void** world) = 0;
    // An item ID to add; sometimes one the server refuses.
    virtual std::wstring PickItemId() = 0;
    // A value to write to that item (the world remembers it when it judges
    // delivered values by what was written). async: through IOPCAsyncIO.
    virtual OwnedVariant WriteValue(const std::wstring& itemId, bool async) = 0;
    // The server's side between two operations: crafted streams (fake).
    virtual void ServerStep(GroupModel* target) = 0;
    // Waits for and dispatches what the server sends (fake: dispatches what
    // is queued; sim: also waits a little).
    virtual void Pump(int maxMs) = 0;
    // One element of an "OnDataChange": the world judges value, quality and
    // timestamp for the item (hServer) of group g.
    virtual void CheckDataElement(const GroupModel& g, OPCHANDLE hServer, const VARIANT& value, LONG quality,
                                  DATE timeStamp, int callbackId, size_t index, size_t count) = 0;
    virtual void CheckWriteElement(const GroupModel& g, OPCHANDLE hServer, LONG error, int callbackId, size_t index,
                                   size_t count) = 0;
    // A callback has been checked element by element; the world may check
    // the call as a whole (the fake: one stream, all of it).
    virtual void CheckCallEnd(const GroupModel&, bool /*writeComplete*/, int /*callbackId*/) {}
    // A value a synchronous read returned for the item.
    virtual void CheckReadValue(const GroupModel&, OPCHANDLE, const VARIANT&) {}
    // Called after every operation, for the world's own invariants.
    virtual void CheckWorld() {}
    // True while an OPC call is dispatching messages (the world's hook).
    virtual bool InsideCall() const { return false; }
    // Figures of the world for the run's summary line.
    virtual std::string Figures() const { return std::string(); }
    // Dispatch depth back at 0 after a message.
    void AfterTopLevelDispatch();

    // ---- model access for worlds ----
    std::map<int, GroupModel>& Groups() { return m_groups; }
    std::map<int, ServerModel>& Servers() { return m_servers; }
    GroupModel* GroupById(int id);
    ServerModel* ServerById(int id);
    GroupModel* RandomGroup(bool connectedOnly, bool needRef);
    bool GroupCertain(const GroupModel& g) const;
    uint64_t OpIndex() const { return m_opIndex; }
    std::string Where() const;
    // Records (groupId, item client handle) -> server handle for callbacks.
    void NoteItemClientHandle(int groupId, LONG hClient, OPCHANDLE hServer);
    void NoteGroupClientHandle(int groupId, LONG hClient);
    LONG FreshItemClientHandle() { return ++m_lastItemClient; }
    LONG FreshGroupClientHandle() { return ++m_lastGroupClient; }
    // Dispatches queued messages, counting depth; returns the number.
    int DispatchQueued(int max);
    // Writes through the group's synchronous or asynchronous interface
    // (given none: a group of the model), for worlds whose server sends
    // only what changed.
    void OpSyncWrite(GroupModel* g = nullptr);
    void OpAsyncWrite(GroupModel* g = nullptr);

private:
    friend class TortureCallback;

    void Step();
    void Cleanup();
    void CheckBoxes();
    std::string Report() const;

    // ---- operations (each picks its own targets when given none) ----
    void OpNewServer();
    void OpReleaseServerRef(ServerModel* s = nullptr);
    void OpServerQuery(ServerModel* s = nullptr);
    void OpServerEnum(ServerModel* s = nullptr);
    void OpUseEnumerator();
    void OpBrowse(ServerModel* s = nullptr);
    void OpAddGroup(ServerModel* s = nullptr);
    void OpRemoveGroup(GroupModel* g = nullptr);
    void OpFindGroup(ServerModel* s = nullptr);
    void OpGroupRef(GroupModel* g = nullptr);
    void OpReleaseGroupRef(GroupModel* g = nullptr, bool all = false);
    void OpAddItems(GroupModel* g = nullptr);
    void OpRemoveItems(GroupModel* g = nullptr);
    void OpItemRef(GroupModel* g = nullptr);
    void OpReleaseItemRef();
    void OpItemCall();
    void OpItemList(GroupModel* g = nullptr);
    void OpGroupState(GroupModel* g = nullptr);
    void OpClone(GroupModel* g = nullptr);
    void OpGroupEnum(GroupModel* g = nullptr);
    void OpSyncRead(GroupModel* g = nullptr);
    void OpAsyncRead(GroupModel* g = nullptr);
    void OpRefresh(GroupModel* g = nullptr);
    void OpCancel(GroupModel* g = nullptr);
    void OpRegister(GroupModel* g = nullptr, int callbackId = 0);
    void OpUnregister(GroupModel* g = nullptr, int callbackId = 0);
    void OpNewCallback();
    void OpReleaseCallback();
    void OpPump();
    void OpCheckCounts(GroupModel* g = nullptr);

    // A callback's reaction to a call it got for group g.
    void React(TortureCallback* cb, int groupId);

    // ---- helpers ----
    // A reference an operation holds on a server object while it runs: the
    // object cannot end meanwhile, whatever callbacks release.
    template <class I>
    class Lease {
    public:
        Lease() = default;
        Lease(Torture* t, int serverId, ComPtr<I> p);
        Lease(Lease&& o) noexcept : m_t(o.m_t), m_serverId(o.m_serverId), m_p(std::move(o.m_p)) { o.m_t = nullptr; }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        I* operator->() const { return m_p.get(); }
        explicit operator bool() const { return static_cast<bool>(m_p); }

    private:
        Torture* m_t = nullptr;
        int m_serverId = 0;
        ComPtr<I> m_p;
    };
    // Marks the start of an operation: a callback that runs before it ends
    // (dispatched while an OPC call of the operation waits, as an STA's
    // modal loop dispatches) leaves its results open.
    struct OpMark {
        explicit OpMark(Torture* t) : m_t(t), m_saved(t->m_mark) { t->m_mark = t->m_callbacksSeen; }
        ~OpMark() { m_t->m_mark = m_saved; }
        Torture* m_t;
        uint64_t m_saved;
    };
    bool Disturbed() const { return m_callbacksSeen != m_mark; }
    // Results are not predicted while the model may lag the layer: this
    // operation was disturbed, or it runs itself in the middle of another
    // one's OPC call (whose changes the model records only once it returns).
    bool Unsure() const { return Disturbed() || InsideCall(); }
    void LeaseEnded(int serverId);

    template <class I>
    ComPtr<I> GroupAs(GroupModel& g, REFIID iid);
    template <class I>
    Lease<I> ServerAs(ServerModel& s, REFIID iid);
    void ExpectDisconnectedFail(const GroupModel& g, HRESULT hr, const char* call);
    bool ExpectOk(const GroupModel& g, HRESULT hr, HRESULT want, const char* call);
    void ServerRefsGone(ServerModel& s);
    void EndServer(ServerModel& s);
    void DisconnectGroup(GroupModel& g, bool unlist);
    void AdoptGroup(ServerModel& s, IDispatch* dispatch, OPCHANDLE hServerGroup, LONG hClientGroup, bool active,
                    const std::wstring* name, int* newId);
    std::vector<OPCHANDLE> PickHandles(const GroupModel& g, bool allowUnknown, size_t max);
    // The I/O calls over a list of item handles: one course, a row each.
    struct IoArgs;
    struct IoCall;
    enum IoKind { kSyncRead, kSyncWrite, kAsyncRead, kAsyncWrite };
    static const IoCall& IoCalls(IoKind kind);
    void OpIo(const IoCall& row, GroupModel* g);
    struct Reaction;
    const Registration* FindRegistration(const GroupModel& g, int callbackId, bool writeComplete) const;

    Options m_options;
    Rng m_rng;
    OpRing m_ring{96};
    uint64_t m_opIndex = 0;
    int m_depth = 0;     // callbacks running
    int m_nextId = 0;
    std::map<int, ServerModel> m_servers;
    std::map<int, GroupModel> m_groups;
    // Callbacks: id -> the object while it lives (null once it ended), and
    // whether the test still holds its own reference.
    struct CallbackRecord {
        TortureCallback* object = nullptr;
        bool testRef = false;
    };
    std::map<int, CallbackRecord> m_callbacks;
    std::shared_ptr<EngineLink> m_link;
    // Items removed from their group that the client still holds.
    std::vector<ComPtr<IOPCItemDisp>> m_detachedItems;
    std::vector<ComPtr<IUnknown>> m_browseEnums;
    std::map<std::pair<int, LONG>, OPCHANDLE> m_itemClientHandles;
    std::map<LONG, int> m_groupClientHandles;
    LONG m_lastItemClient = 100;
    LONG m_lastGroupClient = 700000;
    std::vector<std::string> m_failures;
    size_t m_callbackCalls = 0;
    uint64_t m_callbacksSeen = 0;
    uint64_t m_mark = 0;
    size_t m_elementsChecked = 0;
};

// A client callback object: answers "OnDataChange" and "OnAsyncWriteComplete"
// by name (GetIDsOfNames, then Invoke), hands each call to the engine, which
// checks it and lets the object react. It may hold a reference on a group
// (HeldGroup), as a script object with the group in a member does.
class TortureCallback : public talvorn::test::CallbackDispatch {
public:
    TortureCallback(int id, std::shared_ptr<EngineLink> link);
    int Id() const { return m_id; }
    void Hold(int groupId, ComPtr<IUnknown> group) {
        m_heldGroupId = groupId;
        m_heldGroup = std::move(group);
    }
    int HeldGroupId() const { return m_heldGroup ? m_heldGroupId : 0; }
    ComPtr<IUnknown>& HeldGroup() { return m_heldGroup; }

    // Callback objects alive in the process.
    static long Live();

private:
    ~TortureCallback() override;
    HRESULT OnCall(DISPID dispid, WORD flags, DISPPARAMS* params) override;
    int m_id;
    std::shared_ptr<EngineLink> m_link;
    int m_heldGroupId = 0;
    ComPtr<IUnknown> m_heldGroup;
};

struct EngineLink {
    Torture* engine = nullptr;
};

// A crash (an unhandled exception) while a run is on prints its seed, its
// operation and its ring before the process ends.
void InstallCrashReport();

// The seed and count a run should use: TALVORN_TORTURE_SEED and
// TALVORN_TORTURE_OPS when set, else the given ones.
bool SeedFromEnvironment(uint64_t* seed);
int OpsFromEnvironment(int fallback);

}  // namespace talvorn::torture
