// Connection: the state of one client connection, shared by its server
// object and its groups: the group list (the server's one reference to each
// group, and the names, which are unique per connection), the browse
// position, the time of the last update sent, and a registry of the COM
// objects made for this client. The connection keeps a handle to the client's
// process: when that process ends without releasing what it held (a crash, a
// kill), MarkDead() removes the client's groups and disconnects its objects
// from their stubs, so the references the dead process held are dropped and
// the server can end. (A call into a dead client cannot tell: OnDataChange
// returns nothing, and Wine answers a QueryInterface on a dead proxy with
// E_NOINTERFACE.)
// Threading: any thread. m_lock guards the group table and the browse
// position; lock order is connection before group. Objects register and
// unregister under a lock of their own, since that happens in destructors.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Com.h"
#include "opcda.h"

namespace talvorn::sim {

class ObjectBase;
class SimGroup;
class GroupCore;
struct Branch;

struct GroupParams {
    std::wstring name;  // empty: the server chooses one
    bool active = true;
    DWORD updateRate = 0;  // already revised
    OPCHANDLE hClientGroup = 0;
    LONG timeBias = 0;
    float deadband = 0;
    DWORD lcid = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Makes a group; its items are copied from `cloneFrom` when given.
    // E_FAIL after Close(); OPC_E_DUPLICATENAME for a name in use.
    HRESULT AddGroup(GroupParams params, GroupCore* cloneFrom, ComPtr<SimGroup>* out);
    // E_INVALIDARG for an unknown handle; OPC_S_INUSE when not forced and
    // the client still holds the group (it then keeps working until
    // released, but is no longer part of the connection).
    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL force);
    ComPtr<SimGroup> FindGroup(const std::wstring& name);
    std::vector<std::pair<std::wstring, ComPtr<SimGroup>>> Groups();
    DWORD GroupCount();
    // OPC_E_DUPLICATENAME when another group of the connection has the name.
    HRESULT RenameGroup(OPCHANDLE hServerGroup, const std::wstring& name);

    // The server object went away: every group is removed.
    void Close();
    // The client is gone: remove everything and disconnect its objects.
    // Never called with a group lock held.
    void MarkDead();
    // Watches the process that made the current incoming call (the client
    // creating the connection). Without an RPC caller (an in-process
    // client) nothing is watched.
    void WatchCallingProcess();
    // Marks dead every connection whose client process has ended; the main
    // thread calls it periodically.
    static void CheckClientProcesses();
    bool IsDead() const { return m_dead.load(); }

    const Branch* BrowsePosition();
    void SetBrowsePosition(const Branch* branch);

    void NoteUpdate(const FILETIME& when);
    FILETIME LastUpdate() const;

    void Register(ObjectBase* object);
    void Unregister(ObjectBase* object);

private:
    struct Entry {
        std::wstring name;
        ComPtr<SimGroup> group;
    };
    bool NameTaken(const std::wstring& name, OPCHANDLE except) const;

    std::mutex m_lock;
    std::map<OPCHANDLE, Entry> m_groups;
    bool m_closed = false;
    const Branch* m_browse;
    DWORD m_nextNameNumber = 1;

    std::atomic<bool> m_dead{false};
    std::atomic<uint64_t> m_lastUpdate{0};
    HANDLE m_clientProcess = nullptr;  // SYNCHRONIZE access; set once before the connection is shared

    std::mutex m_objectsLock;
    std::set<ObjectBase*> m_objects;
};

}  // namespace talvorn::sim
