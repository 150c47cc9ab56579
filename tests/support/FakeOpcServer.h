// FakeOpcServer: one connection to the fake OPC DA 1.0 server, as the
// automation layer's CoCreateInstance makes it. The COM object behind it
// answers IUnknown, IOPCServer, IOPCBrowseServerAddressSpace and
// IOPCServerPublicGroups; this class is its test-facing side: what the test
// programs before the calls, and what it inspects afterwards.
//
// Defaults need no programming: AddGroup creates a group with server handles
// 1, 2, ... and the requested rate as revised rate; GetStatus returns a record
// with vendor "Fake OPC Server"; GetErrorString gives "Fake error text";
// QueryOrganization says OPC_NS_HIERARCHIAL; BrowseOPCItemIDs enumerates
// "Tag1", "Tag2", "Tag3"; BrowseAccessPaths an empty list; GetItemID echoes
// its input. Everything returned is task memory (CoTaskMemAlloc), exactly as a
// real server hands it out, so the leak fixture sees what the layer forgets.
//
// Programming (public members, grouped by method; set them before the call):
//   server.getStatus.nullRecord = true;              // S_OK, no record
//   server.getStatus.status.vendor.reset();          // record, null vendor
//   server.addGroup.hr = E_OUTOFMEMORY;
//   server.getErrorString.texts[E_FAIL] = std::nullopt;  // S_OK, null text
//   server.Refuse(IID_IOPCBrowseServerAddressSpace); // QueryInterface refuses
//   server.onNewGroup = [](FakeOpcGroup& g) { g.Refuse(IID_IDataObject); };
//
// Ownership: shared. The COM object and the registration hold the state; the
// state holds the groups it created (their state, not their COM objects).
// Threading: the test's apartment thread.
#pragma once
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeCallLog.h"
#include "support/FakeIid.h"
#include "support/FakeOpcGroup.h"
#include "support/FakeOpcWorld.h"

namespace talvorn::test {

class FakeServerObject;

struct FakeStatus {
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState = OPC_STATUS_RUNNING;
    std::optional<DWORD> dwGroupCount;  // default: the groups not removed
    DWORD dwBandWidth = 0;
    WORD wMajorVersion = 2;
    WORD wMinorVersion = 5;
    WORD wBuildNumber = 117;
    std::optional<std::wstring> vendor = std::wstring(L"Fake OPC Server");
    FakeStatus();
};

class FakeOpcServer : public std::enable_shared_from_this<FakeOpcServer> {
public:
    // ---- programming ----
    struct {
        HRESULT hr = S_OK;              // a failure creates no group
        bool nullInterface = false;     // success without *ppUnk
        std::deque<OPCHANDLE> serverHandles;       // used first, then 1, 2, ...
        std::optional<DWORD> revisedUpdateRate;    // default: the requested rate
    } addGroup;
    struct {
        HRESULT hr = S_OK;
        bool nullRecord = false;        // *ppServerStatus = NULL
        FakeStatus status;
    } getStatus;
    struct {
        HRESULT hr = S_OK;
        // Per code; std::nullopt = null text.
        std::map<HRESULT, std::optional<std::wstring>> texts;
        std::optional<std::wstring> otherwise = std::wstring(L"Fake error text");
    } getErrorString;
    struct {
        std::optional<HRESULT> hr;      // default: S_OK for a known handle, E_INVALIDARG otherwise
    } removeGroup;
    struct {
        HRESULT hr = S_OK;
        OPCNAMESPACETYPE value = OPC_NS_HIERARCHIAL;
    } queryOrganization;
    struct {
        HRESULT hr = S_OK;
    } changeBrowsePosition;
    struct BrowseProgram {
        HRESULT hr = S_OK;
        bool nullEnum = false;          // no enumerator handed out
        std::vector<std::wstring> strings;
    };
    BrowseProgram browseOPCItemIDs{S_OK, false, {L"Tag1", L"Tag2", L"Tag3"}};
    BrowseProgram browseAccessPaths;
    struct {
        HRESULT hr = S_OK;
        // Per item data ID; std::nullopt = null text. Unlisted IDs echo.
        std::map<std::wstring, std::optional<std::wstring>> ids;
    } getItemID;
    struct {
        HRESULT hr = E_NOTIMPL;         // GetPublicGroupByName, RemovePublicGroup
    } publicGroups;
    // Runs on every group this server creates (AddGroup, CloneGroup) before
    // the group is handed out: the place to refuse IDataObject or DAdvise.
    std::function<void(FakeOpcGroup&)> onNewGroup;

    void Refuse(REFIID iid) { m_refused.insert(iid); }
    void Allow(REFIID iid) { m_refused.erase(iid); }
    bool Refuses(REFIID iid) const { return m_refused.count(iid) != 0; }

    // ---- inspection ----
    const std::string& Label() const { return m_label; }
    FakeOpcWorld& World() { return *m_world; }
    const std::shared_ptr<FakeOpcWorld>& WorldPtr() const { return m_world; }
    FakeCallLog& Log() { return m_world->Log(); }
    // The COM object still exists / its reference count (0 once it ended).
    bool Alive() const { return m_object != nullptr; }
    ULONG RefCount() const;
    // Every group created here, removed ones included, in creation order.
    size_t GroupCount() const { return m_groups.size(); }
    FakeOpcGroup& Group(size_t i);
    FakeOpcGroup& LastGroup();
    // The group with that server handle that is not removed, or null.
    FakeOpcGroup* FindGroup(OPCHANDLE hServerGroup);
    // Names of the groups not removed, in creation order.
    std::vector<std::wstring> GroupNames() const;
    // The COM object's IUnknown with a new reference; empty once it ended.
    ComPtr<IUnknown> Unknown();
    // QueryInterface on the live COM object without a log entry (the
    // factory's own hand-out); E_FAIL once the object ended.
    HRESULT QueryObject(REFIID riid, void** ppv);

    // ---- creation ----
    // A new connection object in `world`; *ppUnknown receives its IUnknown
    // (one reference). Used by the class factory, and by tests that want a
    // fake server without a registration.
    static std::shared_ptr<FakeOpcServer> Create(const std::shared_ptr<FakeOpcWorld>& world,
                                                 IUnknown** ppUnknown);

    // ---- for the fake objects ----
    std::shared_ptr<FakeOpcGroup> NewGroup(const std::wstring& name, IUnknown** ppGroupUnknown);
    OPCHANDLE NextGroupHandle();
    void ObjectEnded() { m_object = nullptr; }
    std::string NextEnumLabel() { return m_label + ".enum" + std::to_string(++m_enums); }

private:
    explicit FakeOpcServer(std::shared_ptr<FakeOpcWorld> world);

    std::shared_ptr<FakeOpcWorld> m_world;
    std::string m_label;
    FakeServerObject* m_object = nullptr;
    std::set<IID, IidLess> m_refused;
    std::vector<std::shared_ptr<FakeOpcGroup>> m_groups;
    OPCHANDLE m_nextGroupHandle = 1;
    int m_enums = 0;
};

}  // namespace talvorn::test
