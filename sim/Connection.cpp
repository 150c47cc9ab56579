/*
 * Keeps a client's groups in a table keyed by server handle and takes them down when the client
 * closes or dies. AddGroup and RenameGroup check and store names under m_lock; RemoveGroup and
 * Close take entries out under that lock, then remove the groups after releasing it. Objects enter
 * the registry through AttachTo and leave it in the ObjectBase destructor. WatchCallingProcess
 * puts a connection on a process-wide list that CheckClientProcesses polls; those whose process
 * has ended go through MarkDead.
 */
#include "Connection.h"

#include <rpc.h>
#include <rpcdcep.h>

#include "AddressSpace.h"
#include "Group.h"
#include "Objects.h"
#include "Stats.h"

namespace talvorn::sim {
namespace {
// Shared by all connections. It starts at 1, so 0 can be passed to NameTaken to mean that no group
// is exempt.
std::atomic<OPCHANDLE> g_nextGroupHandle{1};

// Connections whose client process is watched.
std::mutex g_watchLock;
std::vector<std::weak_ptr<Connection>> g_watched;
}  // namespace

ObjectBase::~ObjectBase() {
    if (m_connection) m_connection->Unregister(this);
}

// An object joins at most one connection: a second call, or a null connection, does nothing.
// m_connection is what the destructor later uses to unregister.
void ObjectBase::AttachTo(const std::shared_ptr<Connection>& connection) {
    if (!connection || m_connection) return;
    m_connection = connection;
    connection->Register(this);
}

Connection::Connection() : m_browse(AddressSpace::Instance().Root()) { ++Stats::connections; }

Connection::~Connection() {
    if (m_clientProcess) CloseHandle(m_clientProcess);
    --Stats::connections;
}

void Connection::WatchCallingProcess() {
    RPC_BINDING_HANDLE binding = I_RpcGetCurrentCallHandle();
    unsigned long pid = 0;
    if (!binding || I_RpcBindingInqLocalClientPID(binding, &pid) != RPC_S_OK) return;
    if (pid == 0 || pid == GetCurrentProcessId()) return;
    // The handle keeps the identity of the process even if its number is
    // reused later.
    m_clientProcess = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!m_clientProcess) return;
    std::lock_guard<std::mutex> hold(g_watchLock);
    // A weak reference, so watching does not keep the connection alive. The connection must
    // already be owned by a shared_ptr, so this cannot be called from its constructor.
    g_watched.push_back(weak_from_this());
}

void Connection::CheckClientProcesses() {
    std::vector<std::shared_ptr<Connection>> dead;
    {
        std::lock_guard<std::mutex> hold(g_watchLock);
        for (auto it = g_watched.begin(); it != g_watched.end();) {
            // Holding the connection during the wait also keeps its process handle open. The zero
            // timeout makes the wait a poll.
            auto c = it->lock();
            if (!c) {
                it = g_watched.erase(it);
            } else if (WaitForSingleObject(c->m_clientProcess, 0) == WAIT_OBJECT_0) {
                dead.push_back(std::move(c));
                it = g_watched.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Runs after g_watchLock is released, so new connections can be watched while groups are
    // removed and objects disconnected.
    for (auto& c : dead) c->MarkDead();
}

bool Connection::NameTaken(const std::wstring& name, OPCHANDLE except) const {
    for (const auto& [handle, entry] : m_groups)
        if (handle != except && entry.name == name) return true;
    return false;
}

// One hold of m_lock spans the name check and the insertion, so two callers cannot both get the
// same name.
HRESULT Connection::AddGroup(GroupParams params, GroupCore* cloneFrom, ComPtr<SimGroup>* out) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_closed) return E_FAIL;
    if (params.name.empty()) {
        do {
            // If the client already named a group "Group1", the first pass finds it taken and the
            // second tries "Group2".
            params.name = L"Group" + std::to_wstring(m_nextNameNumber++);
        } while (NameTaken(params.name, 0));
    } else if (NameTaken(params.name, 0)) {
        return OPC_E_DUPLICATENAME;
    }
    const OPCHANDLE handle = g_nextGroupHandle++;
    auto core = std::make_shared<GroupCore>(shared_from_this(), handle, params);
    // Items are copied before the group enters m_groups, so no lookup finds it half filled. The
    // connection lock is held here, so the caller must not hold a group lock.
    if (cloneFrom) cloneFrom->CopyItemsTo(core.get());
    ComPtr<SimGroup> group = ComPtr<SimGroup>::Attach(new SimGroup(core));
    group->AttachTo(shared_from_this());
    m_groups[handle] = Entry{params.name, group};
    *out = std::move(group);
    return S_OK;
}

HRESULT Connection::RemoveGroup(OPCHANDLE hServerGroup, BOOL force) {
    ComPtr<SimGroup> group;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        auto it = m_groups.find(hServerGroup);
        if (it == m_groups.end()) return E_INVALIDARG;
        group = std::move(it->second.group);
        m_groups.erase(it);
    }
    // Besides our own reference, a client still holding the group holds at
    // least one through its stub.
    const bool inUse = group->RefCount() > 1;
    if (force || !inUse) group->core()->Remove();
    group.reset();
    return (!force && inUse) ? OPC_S_INUSE : S_OK;
}

ComPtr<SimGroup> Connection::FindGroup(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const auto& [handle, entry] : m_groups)
        if (entry.name == name) return entry.group;
    return nullptr;
}

std::vector<std::pair<std::wstring, ComPtr<SimGroup>>> Connection::Groups() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::pair<std::wstring, ComPtr<SimGroup>>> out;
    for (const auto& [handle, entry] : m_groups) out.emplace_back(entry.name, entry.group);
    return out;
}

DWORD Connection::GroupCount() {
    std::lock_guard<std::mutex> hold(m_lock);
    return static_cast<DWORD>(m_groups.size());
}

HRESULT Connection::RenameGroup(OPCHANDLE hServerGroup, const std::wstring& name) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_groups.find(hServerGroup);
    if (it == m_groups.end()) return E_FAIL;  // removed from the connection
    // The group's own handle is exempt, so renaming it to its present name succeeds.
    if (NameTaken(name, hServerGroup)) return OPC_E_DUPLICATENAME;
    it->second.name = name;
    it->second.group->core()->SetNameLocked(name);
    return S_OK;
}

void Connection::Close() {
    std::map<OPCHANDLE, Entry> groups;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Set under the same lock as the swap: a concurrent AddGroup either gets in first and is
        // removed below, or sees the flag and fails.
        m_closed = true;
        groups.swap(m_groups);
    }
    for (auto& [handle, entry] : groups) entry.group->core()->Remove();
    // The references go here, outside the lock.
}

void Connection::MarkDead() {
    if (m_dead.exchange(true)) return;
    // Take a reference on every object still alive, so none goes away while
    // it is being disconnected.
    std::vector<ObjectBase*> alive;
    {
        std::lock_guard<std::mutex> hold(m_objectsLock);
        // The raw pointers stay valid here because a dying object must take m_objectsLock in
        // Unregister before its destructor can finish.
        for (ObjectBase* o : m_objects)
            if (o->TryAddRef()) alive.push_back(o);
    }
    auto self = shared_from_this();  // the last object may hold the last reference
    Close();
    // Drops the references the dead client's stubs held; objects whose only
    // holder was that client end now.
    for (ObjectBase* o : alive) {
        CoDisconnectObject(o->Identity(), 0);
        o->ReleaseObject();
    }
}

const Branch* Connection::BrowsePosition() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_browse;
}

void Connection::SetBrowsePosition(const Branch* branch) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_browse = branch;
}

void Connection::NoteUpdate(const FILETIME& when) {
    const uint64_t t = (static_cast<uint64_t>(when.dwHighDateTime) << 32) | when.dwLowDateTime;
    uint64_t cur = m_lastUpdate.load();
    // Moves the time forward only, even when threads report out of order: with 100 stored, 90
    // changes nothing. A failed exchange reloads cur, so the comparison is made again.
    while (cur < t && !m_lastUpdate.compare_exchange_weak(cur, t)) {
    }
}

FILETIME Connection::LastUpdate() const {
    const uint64_t t = m_lastUpdate.load();
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(t);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

void Connection::Register(ObjectBase* object) {
    std::lock_guard<std::mutex> hold(m_objectsLock);
    m_objects.insert(object);
}

void Connection::Unregister(ObjectBase* object) {
    std::lock_guard<std::mutex> hold(m_objectsLock);
    m_objects.erase(object);
}

}  // namespace talvorn::sim
