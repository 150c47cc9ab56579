/*
 * Plays one connection to an OPC server as a COM object that answers from values a test has
 * programmed. An interface call lands on a facet, which forwards it to the owning
 * FakeServerObject; that method records the arguments, passes Enter, and only then reads its
 * answer from the shared FakeOpcServer state. The object owns a share of the state, while the
 * state points back with a plain pointer that is cleared when the object ends, so tests can still
 * inspect the state afterwards. Groups made by AddGroup stay in the state's list even after
 * removal, which keeps their numbering and inspection stable.
 */
#include "support/FakeOpcServer.h"

#include <gtest/gtest.h>

#include "support/FakeComObject.h"
#include "support/FakeDescribe.h"
#include "support/FakeEnumString.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {

// The times are constants, so a default record reads the same on every run: started at 08:00,
// current time 12:00, last update one minute earlier at 11:59.
FakeStatus::FakeStatus()
    : ftStartTime(UtcFileTime(2020, 1, 1, 8, 0, 0)),
      ftCurrentTime(UtcFileTime(2020, 1, 1, 12, 0, 0)),
      ftLastUpdateTime(UtcFileTime(2020, 1, 1, 11, 59, 0)) {}

// The COM side of one connection.
class FakeServerObject final : public FakeComObject {
public:
    // The base class is initialised first and reads the world and label through `state`; only then
    // is `state` moved into m_state. An initialiser added after that move must use m_state,
    // because `state` is empty by then.
    explicit FakeServerObject(std::shared_ptr<FakeOpcServer> state)
        : FakeComObject(state->WorldPtr(), state->Label(), "server"),
          m_state(std::move(state)),
          m_unknown(this, "IUnknown"),
          m_server(this, "IOPCServer"),
          m_browse(this, "IOPCBrowseServerAddressSpace"),
          m_public(this, "IOPCServerPublicGroups") {}

    // m_state is destroyed only after this body has run, so the state can still be told here.
    // ObjectEnded just clears a pointer, so a second call after Retire changes nothing.
    ~FakeServerObject() override { m_state->ObjectEnded(); }

    IUnknown* Identity() { return &m_unknown; }

protected:
    // An object kept as a zombie is not deleted yet, so the state has to learn of its end here and
    // not from the destructor. From then on Alive() is false and RefCount() is 0.
    void Retire() override { m_state->ObjectEnded(); }

    // IUnknown has a facet of its own, and the same address is returned for every query, as COM's
    // identity rule demands. The pointer is borrowed: no reference is added here.
    IUnknown* FindFacet(REFIID riid) override {
        if (IsEqualIID(riid, IID_IUnknown)) return &m_unknown;
        if (IsEqualIID(riid, IID_IOPCServer)) return &m_server;
        if (IsEqualIID(riid, IID_IOPCBrowseServerAddressSpace)) return &m_browse;
        if (IsEqualIID(riid, IID_IOPCServerPublicGroups)) return &m_public;
        return nullptr;
    }
    // Looks in the state's set at each query, so a test can refuse or allow an interface while the
    // object is already in use.
    bool Refuses(REFIID riid) const override { return m_state->Refuses(riid); }

private:
    class UnknownFacet final : public FakeFacet<IUnknown, FakeServerObject> {
    public:
        using FakeFacet::FakeFacet;
    };

    // The methods only forward to the owner's method of the same name, inside FakeGuard. Logging,
    // hooks and programmed answers belong in the owner's methods further down, not here.
    class ServerFacet final : public FakeFacet<IOPCServer, FakeServerObject> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                              LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                              DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] {
                return m_owner->AddGroup(szName, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias,
                                         pPercentDeadband, dwLCID, phServerGroup, pRevisedUpdateRate, riid, ppUnk);
            });
        }
        STDMETHODIMP GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) override {
            return FakeGuard([&] { return m_owner->GetErrorString(dwError, dwLocale, ppString); });
        }
        STDMETHODIMP GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] { return m_owner->GetGroupByName(szName, riid, ppUnk); });
        }
        STDMETHODIMP GetStatus(OPCSERVERSTATUS** ppServerStatus) override {
            return FakeGuard([&] { return m_owner->GetStatus(ppServerStatus); });
        }
        STDMETHODIMP RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
            return FakeGuard([&] { return m_owner->RemoveGroup(hServerGroup, bForce); });
        }
        STDMETHODIMP CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] { return m_owner->CreateGroupEnumerator(dwScope, riid, ppUnk); });
        }
    };

    class BrowseFacet final : public FakeFacet<IOPCBrowseServerAddressSpace, FakeServerObject> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) override {
            return FakeGuard([&] { return m_owner->QueryOrganization(pNameSpaceType); });
        }
        STDMETHODIMP ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) override {
            return FakeGuard([&] { return m_owner->ChangeBrowsePosition(dwBrowseDirection, szString); });
        }
        STDMETHODIMP BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                      VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                      LPENUMSTRING* ppIEnumString) override {
            return FakeGuard([&] {
                return m_owner->BrowseOPCItemIDs(dwBrowseFilterType, szFilterCriteria, vtDataTypeFilter,
                                                 dwAccessRightsFilter, ppIEnumString);
            });
        }
        STDMETHODIMP GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) override {
            return FakeGuard([&] { return m_owner->GetItemID(szItemDataID, szItemID); });
        }
        STDMETHODIMP BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) override {
            return FakeGuard([&] { return m_owner->BrowseAccessPaths(szItemID, ppIEnumString); });
        }
    };

    class PublicFacet final : public FakeFacet<IOPCServerPublicGroups, FakeServerObject> {
    public:
        using FakeFacet::FakeFacet;
        STDMETHODIMP GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override {
            return FakeGuard([&] { return m_owner->GetPublicGroupByName(szName, riid, ppUnk); });
        }
        STDMETHODIMP RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) override {
            return FakeGuard([&] { return m_owner->RemovePublicGroup(hServerGroup, bForce); });
        }
    };

    // ---- IOPCServer ----
    HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                     DWORD* pRevisedUpdateRate, REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCServer::AddGroup");
        call.Add("szName", Utf8(szName));
        call.Add("bActive", bActive);
        call.Add("dwRequestedUpdateRate", dwRequestedUpdateRate);
        call.Add("hClientGroup", hClientGroup);
        // The two optional inputs are logged by value, since they carry data from the caller; the
        // pure out pointers below are logged as pointers only.
        call.Add("pTimeBias", pTimeBias ? std::to_string(*pTimeBias) : "<null>");
        call.Add("pPercentDeadband", pPercentDeadband ? FloatText(*pPercentDeadband) : "<null>");
        call.Add("dwLCID", dwLCID);
        call.Add("phServerGroup", PtrText(phServerGroup));
        call.Add("pRevisedUpdateRate", PtrText(pRevisedUpdateRate));
        call.Add("riid", IidName(riid));
        call.Add("ppUnk", PtrText(ppUnk));
        // Cleared before anything can return, so that a dead server or a programmed failure leaves
        // the caller a null interface and not whatever was in the variable.
        if (ppUnk) *ppUnk = nullptr;
        // Enter runs the test's hook, so it must come before any read of the programmed values; a
        // hook can then change the answer to the very call it runs in.
        if (Enter(call)) return kServerDied;
        FakeOpcServer& s = *m_state;
        // A programmed failure wins over the argument check and returns before NewGroup, so
        // neither a group nor a handle is used up.
        if (FAILED(s.addGroup.hr)) return s.addGroup.hr;
        if (!phServerGroup || !pRevisedUpdateRate || !ppUnk) return E_INVALIDARG;

        std::wstring name = szName ? szName : L"";
        // GroupCount includes removed groups, so removing one does not bring its number back:
        // after two groups, one of them removed, the next unnamed group is "Group3".
        if (name.empty()) name = L"Group" + std::to_wstring(s.GroupCount() + 1);
        // Holds the group object's first reference until this method returns. The caller's
        // reference comes from QueryObject below; without one, and if no callback kept its own,
        // the COM object ends on return while its state stays in the server's list.
        ComPtr<IUnknown> groupUnknown;
        std::shared_ptr<FakeOpcGroup> group = s.NewGroup(name, groupUnknown.put());
        group->active = bActive;
        // With 500 programmed and 100 requested, both the group and the caller get 500; with
        // nothing programmed the requested 100 comes back unchanged.
        group->updateRate = s.addGroup.revisedUpdateRate ? *s.addGroup.revisedUpdateRate : dwRequestedUpdateRate;
        group->hClientGroup = hClientGroup;
        group->timeBias = pTimeBias ? *pTimeBias : 0;
        group->percentDeadband = pPercentDeadband ? *pPercentDeadband : 0.0f;
        group->lcid = dwLCID;
        // Runs after the fields are filled and before the results are copied out, so a change the
        // callback makes to the handle or rate reaches the caller, and an interface refused here
        // is already refused for the query below.
        if (s.onNewGroup) s.onNewGroup(*group);

        *phServerGroup = group->hServerGroup;
        *pRevisedUpdateRate = group->updateRate;
        // With nullInterface set the call still delivers a handle and a rate and returns its
        // success code, but *ppUnk stays null.
        if (!s.addGroup.nullInterface) {
            // The result code is not used; a pointer that is still null decides, and is reported
            // as E_NOINTERFACE.
            group->QueryObject(riid, reinterpret_cast<void**>(ppUnk));
            if (!*ppUnk) return E_NOINTERFACE;
        }
        // Failures have returned above, so this is S_OK or another programmed success code,
        // delivered together with a complete group.
        return s.addGroup.hr;
    }

    HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) {
        FakeCall call = NewCall("IOPCServer::GetErrorString");
        call.Add("dwError", HrText(dwError));
        call.Add("dwLocale", static_cast<unsigned long>(dwLocale));
        call.Add("ppString", PtrText(ppString));
        if (ppString) *ppString = nullptr;
        if (Enter(call)) return kServerDied;
        if (!ppString) return E_INVALIDARG;
        auto& p = m_state->getErrorString;
        auto it = p.texts.find(dwError);
        // An entry for the code wins even when it holds std::nullopt, which means a null text;
        // only a code without an entry falls back to `otherwise`. So texts[E_FAIL] = std::nullopt
        // gives null for E_FAIL, while other codes still get the default text.
        const std::optional<std::wstring>& text = it != p.texts.end() ? it->second : p.otherwise;
        if (text) {
            *ppString = CoTaskStrDup(*text);
            if (!*ppString) return E_OUTOFMEMORY;
        }
        return p.hr;
    }

    HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCServer::GetGroupByName");
        call.Add("szName", Utf8(szName));
        call.Add("riid", IidName(riid));
        if (ppUnk) *ppUnk = nullptr;
        if (Enter(call)) return kServerDied;
        // The call has been logged and its hook has run, but there is no programmed answer for
        // this method.
        return E_NOTIMPL;
    }

    HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) {
        FakeCall call = NewCall("IOPCServer::GetStatus");
        call.Add("ppServerStatus", PtrText(ppServerStatus));
        if (ppServerStatus) *ppServerStatus = nullptr;
        if (Enter(call)) return kServerDied;
        if (!ppServerStatus) return E_INVALIDARG;
        auto& p = m_state->getStatus;
        // A null record skips the allocation altogether; p.hr is then returned with the pointer
        // still null from above.
        if (!p.nullRecord) {
            const FakeStatus& st = p.status;
            // Counted before the record exists, so nothing that throws can
            // leave it behind.
            const DWORD groups = st.dwGroupCount ? *st.dwGroupCount : static_cast<DWORD>(m_state->GroupNames().size());
            auto* rec = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
            if (!rec) return E_OUTOFMEMORY;
            // Members not assigned below, such as the reserved word, would otherwise carry
            // leftover heap contents to the caller.
            memset(rec, 0, sizeof *rec);
            rec->ftStartTime = st.ftStartTime;
            rec->ftCurrentTime = st.ftCurrentTime;
            rec->ftLastUpdateTime = st.ftLastUpdateTime;
            rec->dwServerState = st.dwServerState;
            rec->dwGroupCount = groups;
            rec->dwBandWidth = st.dwBandWidth;
            rec->wMajorVersion = st.wMajorVersion;
            rec->wMinorVersion = st.wMinorVersion;
            rec->wBuildNumber = st.wBuildNumber;
            // The vendor text is a second task memory block, so the receiver has two to free: the
            // text and the record. A vendor that was reset gives a null text, which the next check
            // must tell apart from a failed allocation.
            rec->szVendorInfo = st.vendor ? CoTaskStrDup(*st.vendor) : nullptr;
            if (st.vendor && !rec->szVendorInfo) {
                // A server without memory hands out no half-made record.
                CoTaskMemFree(rec);
                return E_OUTOFMEMORY;
            }
            *ppServerStatus = rec;
        }
        return p.hr;
    }

    HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) {
        FakeCall call = NewCall("IOPCServer::RemoveGroup");
        call.Add("hServerGroup", hServerGroup);
        call.Add("bForce", bForce);
        if (Enter(call)) return kServerDied;
        // FindGroup skips removed groups, so a second RemoveGroup with the same handle gets
        // E_INVALIDARG, just like an unknown handle.
        FakeOpcGroup* group = m_state->FindGroup(hServerGroup);
        HRESULT hr = group ? S_OK : E_INVALIDARG;
        // A group that clients still hold is only marked without force.
        if (group && !bForce && group->Alive()) hr = OPC_S_INUSE;
        // Only a mark: the state stays in the list for inspection, and the COM object lives on
        // while clients hold references to it.
        if (group) group->removed = true;
        // A programmed result replaces the return value alone. With E_FAIL programmed and a known
        // handle, the caller sees E_FAIL, yet the group is marked as removed.
        return m_state->removeGroup.hr ? *m_state->removeGroup.hr : hr;
    }

    HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCServer::CreateGroupEnumerator");
        call.Add("dwScope", static_cast<int>(dwScope));
        call.Add("riid", IidName(riid));
        if (ppUnk) *ppUnk = nullptr;
        if (Enter(call)) return kServerDied;
        return E_NOTIMPL;
    }

    // ---- IOPCBrowseServerAddressSpace ----
    HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
        FakeCall call = NewCall("IOPCBrowseServerAddressSpace::QueryOrganization");
        call.Add("pNameSpaceType", PtrText(pNameSpaceType));
        if (Enter(call)) return kServerDied;
        if (!pNameSpaceType) return E_INVALIDARG;
        *pNameSpaceType = m_state->queryOrganization.value;
        return m_state->queryOrganization.hr;
    }

    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
        FakeCall call = NewCall("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
        call.Add("dwBrowseDirection", static_cast<int>(dwBrowseDirection));
        call.Add("szString", Utf8(szString));
        if (Enter(call)) return kServerDied;
        // No browse position is kept: the move is logged and answered, and later browsing returns
        // the same programmed strings wherever the client believes it is.
        return m_state->changeBrowsePosition.hr;
    }

    // Shared by BrowseOPCItemIDs and BrowseAccessPaths, which must already have logged the call,
    // passed Enter and cleared *ppIEnumString; the early returns here rely on that clearing.
    HRESULT Browse(const FakeOpcServer::BrowseProgram& p, LPENUMSTRING* ppIEnumString) {
        if (!ppIEnumString) return E_INVALIDARG;
        if (FAILED(p.hr)) return p.hr;
        // A success code other than S_OK, such as S_FALSE, still hands out an enumerator. The
        // label counter is shared by both browse methods and does not advance for nullEnum, so
        // labels number the enumerators really made.
        if (!p.nullEnum) CreateFakeEnumString(WorldPtr(), m_state->NextEnumLabel(), p.strings, ppIEnumString);
        return p.hr;
    }

    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria, VARTYPE vtDataTypeFilter,
                             DWORD dwAccessRightsFilter, LPENUMSTRING* ppIEnumString) {
        FakeCall call = NewCall("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
        call.Add("dwBrowseFilterType", static_cast<int>(dwBrowseFilterType));
        call.Add("szFilterCriteria", Utf8(szFilterCriteria));
        call.Add("vtDataTypeFilter", static_cast<int>(vtDataTypeFilter));
        call.Add("dwAccessRightsFilter", dwAccessRightsFilter);
        call.Add("ppIEnumString", PtrText(ppIEnumString));
        if (ppIEnumString) *ppIEnumString = nullptr;
        if (Enter(call)) return kServerDied;
        // The filters above are only logged, never applied; a test that expects filtered results
        // must program the filtered strings itself.
        return Browse(m_state->browseOPCItemIDs, ppIEnumString);
    }

    HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
        FakeCall call = NewCall("IOPCBrowseServerAddressSpace::GetItemID");
        call.Add("szItemDataID", Utf8(szItemDataID));
        call.Add("szItemID", PtrText(szItemID));
        if (szItemID) *szItemID = nullptr;
        if (Enter(call)) return kServerDied;
        if (!szItemID) return E_INVALIDARG;
        auto& p = m_state->getItemID;
        // A null pointer is turned into an empty string first, because a std::wstring cannot be
        // built from null.
        std::wstring in = szItemDataID ? szItemDataID : L"";
        auto it = p.ids.find(in);
        // There are three outcomes: an unlisted ID is echoed, a listed ID gives its programmed
        // text, and one listed with std::nullopt leaves *szItemID null while p.hr is still
        // returned.
        if (it == p.ids.end()) {
            *szItemID = CoTaskStrDup(in);
            if (!*szItemID) return E_OUTOFMEMORY;
        } else if (it->second) {
            *szItemID = CoTaskStrDup(*it->second);
            if (!*szItemID) return E_OUTOFMEMORY;
        }
        return p.hr;
    }

    HRESULT BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
        FakeCall call = NewCall("IOPCBrowseServerAddressSpace::BrowseAccessPaths");
        call.Add("szItemID", Utf8(szItemID));
        call.Add("ppIEnumString", PtrText(ppIEnumString));
        if (ppIEnumString) *ppIEnumString = nullptr;
        if (Enter(call)) return kServerDied;
        return Browse(m_state->browseAccessPaths, ppIEnumString);
    }

    // ---- IOPCServerPublicGroups ----
    HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) {
        FakeCall call = NewCall("IOPCServerPublicGroups::GetPublicGroupByName");
        call.Add("szName", Utf8(szName));
        call.Add("riid", IidName(riid));
        if (ppUnk) *ppUnk = nullptr;
        if (Enter(call)) return kServerDied;
        // Both public group methods answer with this one code. Even a programmed success hands out
        // no group, so *ppUnk stays null.
        return m_state->publicGroups.hr;
    }

    HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) {
        FakeCall call = NewCall("IOPCServerPublicGroups::RemovePublicGroup");
        call.Add("hServerGroup", hServerGroup);
        call.Add("bForce", bForce);
        if (Enter(call)) return kServerDied;
        // The server's own groups are not touched, whatever the handle or the programmed result.
        return m_state->publicGroups.hr;
    }

    // Keeps the state alive as long as this object is in memory. The state's pointer back is not
    // counted, as two counted links would keep both alive forever.
    std::shared_ptr<FakeOpcServer> m_state;
    // The facets are members, so interface pointers handed to clients point into this object and
    // are valid only while it exists.
    UnknownFacet m_unknown;
    ServerFacet m_server;
    BrowseFacet m_browse;
    PublicFacet m_public;

    friend class FakeOpcServer;
};

// The label is taken through m_world because `world` has been moved from. This depends on m_world
// being declared before m_label in the class.
FakeOpcServer::FakeOpcServer(std::shared_ptr<FakeOpcWorld> world)
    : m_world(std::move(world)), m_label(m_world->NextServerLabel()) {}

std::shared_ptr<FakeOpcServer> FakeOpcServer::Create(const std::shared_ptr<FakeOpcWorld>& world,
                                                     IUnknown** ppUnknown) {
    // The constructor is private, so std::make_shared cannot reach it. A shared_ptr must own the
    // state from the start, since NewGroup relies on weak_from_this.
    std::shared_ptr<FakeOpcServer> state(new FakeOpcServer(world));
    auto* object = new FakeServerObject(state);
    state->m_object = object;
    *ppUnknown = object->Identity();  // the object's initial reference
    return state;
}

ULONG FakeOpcServer::RefCount() const { return m_object ? m_object->RefCount() : 0; }

FakeOpcGroup& FakeOpcServer::Group(size_t i) {
    if (i >= m_groups.size()) {
        // ADD_FAILURE marks the test as failed but lets it run on, so a reference to some group
        // still has to be returned.
        ADD_FAILURE() << m_label << " has " << m_groups.size() << " groups, no group " << i;
        static std::shared_ptr<FakeOpcGroup> none;
        // A detached state keeps a failing test from crashing.
        if (!none) none = std::make_shared<FakeOpcGroup>(m_world, std::weak_ptr<FakeOpcServer>(), "none");
        return *none;
    }
    return *m_groups[i];
}

// The empty case asks for group 0, which reports the failure; size() - 1 would wrap to a huge
// index there. With three groups this is Group(2).
FakeOpcGroup& FakeOpcServer::LastGroup() { return Group(m_groups.empty() ? 0 : m_groups.size() - 1); }

FakeOpcGroup* FakeOpcServer::FindGroup(OPCHANDLE hServerGroup) {
    for (auto& g : m_groups) {
        // Programmed handles may repeat; the earliest group not yet removed then wins, and once it
        // is removed the next one with that handle is found. The returned pointer is borrowed from
        // m_groups.
        if (g->hServerGroup == hServerGroup && !g->removed) return g.get();
    }
    return nullptr;
}

std::vector<std::wstring> FakeOpcServer::GroupNames() const {
    std::vector<std::wstring> out;
    for (const auto& g : m_groups) {
        if (!g->removed) out.push_back(g->name);
    }
    return out;
}

ComPtr<IUnknown> FakeOpcServer::Unknown() {
    if (!m_object) return ComPtr<IUnknown>();
    return ComPtr<IUnknown>(m_object->Identity());
}

HRESULT FakeOpcServer::QueryObject(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!m_object) return E_FAIL;
    return m_object->QueryQuietly(riid, ppv);
}

OPCHANDLE FakeOpcServer::NextGroupHandle() {
    // Programmed handles do not advance the counter: with 50 and 51 queued, four groups get 50,
    // 51, 1 and 2.
    if (!addGroup.serverHandles.empty()) {
        OPCHANDLE h = addGroup.serverHandles.front();
        addGroup.serverHandles.pop_front();
        return h;
    }
    return m_nextGroupHandle++;
}

std::shared_ptr<FakeOpcGroup> FakeOpcServer::NewGroup(const std::wstring& name, IUnknown** ppGroupUnknown) {
    // The group gets only a weak link to its server, as the server already owns the group. Its
    // label counts removed groups too, so the third group of server1 is "server1.group3" whatever
    // happened to the first two.
    auto group = std::make_shared<FakeOpcGroup>(m_world, weak_from_this(),
                                                m_label + ".group" + std::to_string(m_groups.size() + 1));
    group->name = name;
    group->hServerGroup = NextGroupHandle();
    // The group joins the list only once its object exists, so an exception here leaves no entry
    // behind. onNewGroup is left to the caller, which first has to fill in the remaining fields.
    group->CreateObject(ppGroupUnknown);
    m_groups.push_back(group);
    return group;
}

}  // namespace talvorn::test
