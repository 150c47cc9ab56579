// OPCServer construction, interface table and hook, teardown.
#include "server/OPCServer.h"

#include <iterator>

#include "frame/ComPtr.h"
#include "frame/ConnectionState.h"
#include "frame/ErrorInfo.h"
#include "frame/ErrorText.h"
#include "frame/MessageBox.h"
#include "frame/ModuleLock.h"
#include "frame/Result.h"
#include "frame/TypeInfo.h"
#include "typelib/LayerTypeLibrary.h"
#include "group/OPCGroup.h"
#include "notify/ServerImage.h"
#include "server/BoundedOpc.h"
#include "server/OpcWorker.h"

namespace talvorn {

namespace {

const InterfaceEntry kServerInterfaces[] = {
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->ServerPart(); }},
    {&IID_IOPCServerDisp, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->ServerPart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->PublicGroupsPart(); }},
    {&IID_IOPCServerPublicGroupsDisp,
     [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->PublicGroupsPart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->BrowsePart(); }},
    {&IID_IOPCBrowseServerAddressSpaceDisp,
     [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->BrowsePart(); }},
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCServer*>(p)->GroupEnumPart(); }},
};

}  // namespace

OPCServer::OPCServer(const CLSID& clsidRequested)
    : m_posGroupEnum(m_listGroups.end()), m_xGroupEnum(this), m_xServer(this), m_xPublicGroups(this),
      m_xBrowse(this) {
    const HRESULT hrTypeLib = LoadTypeInfos(LayerTypeLibrary(), {{&IID_IOPCServerDisp, &m_pTypeInfoServer},
                                             {&IID_IOPCBrowseServerAddressSpaceDisp, &m_pTypeInfoBrowse},
                                             {&IID_IOPCServerPublicGroupsDisp, &m_pTypeInfoPublicGroups}});
    if (FAILED(hrTypeLib)) {
        m_pszConnectFailure = L"cannot load the type library";
        m_hrConnect = hrTypeLib;
    } else {
        // Activation and every later call run on the connection's own
        // thread, each within the bound, so a server that stopped answering
        // cannot hold the client's thread.
        ComPtr<IOPCServer> server;
        HRESULT hrActivate = S_OK, hrInterface = S_OK;
        const HRESULT hr = ActivateBoundedServer(clsidRequested, CallTimeoutForNewServers(clsidRequested),
                                                 server.put(), &hrActivate, &hrInterface);
        if (hr == RPC_E_TIMEOUT) {
            m_pszConnectFailure = L"the OPC server did not answer its activation within the call timeout";
            m_hrConnect = hr;
        } else if (FAILED(hrActivate)) {
            // The object is still made; its members name this when they
            // answer E_FAIL, since it is the one thing a client can act on.
            m_pszConnectFailure = L"cannot start the OPC server";
            m_hrConnect = hrActivate;
        } else if (FAILED(hrInterface)) {
            m_pszConnectFailure = L"the OPC server does not offer IOPCServer";
            m_hrConnect = hrInterface;
            ShowMessageBox(L"Error in retrieving IID_IOPCServer!");
        } else if (!server) {
            m_pszConnectFailure = L"cannot start the OPC server";
            m_hrConnect = FAILED(hr) ? hr : E_POINTER;
        } else {
            m_pOPCServer = std::move(server);
            m_streamLayoutRegistered = RegisteredServerLayout(clsidRequested);
            // The result is not examined: a failure leaves no record, and
            // the status properties then report E_FAIL.
            OPCSERVERSTATUS* record = nullptr;
            m_pOPCServer->GetStatus(&record);
            m_pServerStatus.reset(record);
        }
    }
    ModuleLock();
}

OPCServer::~OPCServer() {
    // Teardown already gave back the groups; a final release without a
    // connection leaves nothing here but the list nodes.
    m_listGroups.clear();
    // Copies that waited for a delivery when the window went are freed there;
    // none can be queued once it has gone, but nothing may leak either way.
    FreeWaitingStreams();
}

const InterfaceEntry* OPCServer::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kServerInterfaces) / sizeof(kServerInterfaces[0]);
    return kServerInterfaces;
}

HRESULT OPCServer::GetInterfaceHook(REFIID riid, void** ppv) {
    if (!m_pOPCServer) return E_NOINTERFACE;
    if (!IsEqualIID(riid, IID_IOPCServer) && !IsEqualIID(riid, IID_IOPCServerPublicGroups) &&
        !IsEqualIID(riid, IID_IOPCBrowseServerAddressSpace))
        return E_NOINTERFACE;
    // The answer carries the wrapped server's own reference; this object's
    // count is not raised.
    void* p = nullptr;
    if (SUCCEEDED(m_pOPCServer->QueryInterface(riid, &p)) && p) {
        *ppv = p;
        return S_OK;
    }
    return E_NOINTERFACE;
}

void OPCServer::OnFinalRelease() {
    if (m_pOPCServer) {
        // The groups leave the list before any of them is released, so a
        // stream still queued for one of them finds it gone; list order is
        // kept for the removals.
        GroupList groups;
        groups.swap(m_listGroups);
        m_posGroupEnum = m_listGroups.end();
        for (ListedGroup& entry : groups) {
            OPCGroup* group = entry.get();
            ComPtr<IDispatch> listReference = entry.TakeReference();
            OPCHANDLE handle = group->ServerGroupHandle();
            group->Disconnect();
            // A group a client still holds outlives this object.
            group->ClearOwner();
            listReference.reset();
            m_pOPCServer->RemoveGroup(handle, TRUE);
        }
        m_pOPCServer.reset();
        FreeStatus();
        DestroyNotifyWindow();
        m_pEnumBrowse.reset();
    }
    CmdTarget::OnFinalRelease();
}

void StatusRecordFree::operator()(OPCSERVERSTATUS* record) const {
    if (record->szVendorInfo) CoTaskMemFree(record->szVendorInfo);
    CoTaskMemFree(record);
}

void OPCServer::FreeStatus() { m_pServerStatus.reset(); }

bool OPCServer::RefetchStatus(HRESULT* hrStatus) {
    FreeStatus();
    OPCSERVERSTATUS* record = nullptr;
    const HRESULT hr = m_pOPCServer->GetStatus(&record);
    m_pServerStatus.reset(record);
    if (hrStatus) *hrStatus = hr;
    return m_pServerStatus != nullptr;
}

// The entry is made in its node: without memory for the node nothing is
// listed and no reference is taken.
void OPCServer::AddGroupToList(OPCGroup* group) { m_listGroups.emplace_back(group); }

ComPtr<IDispatch> OPCServer::UnlinkGroup(GroupList::iterator it) {
    const auto next = std::next(it);
    if (m_posGroupEnum == it) m_posGroupEnum = next;
    for (auto* cursor : m_vecGroupCursors)
        if (*cursor == it) *cursor = next;
    ComPtr<IDispatch> listReference = it->TakeReference();
    m_listGroups.erase(it);
    return listReference;
}

void OPCServer::RegisterGroupCursor(GroupList::iterator* cursor) { m_vecGroupCursors.push_back(cursor); }

void OPCServer::UnregisterGroupCursor(GroupList::iterator* cursor) {
    for (auto it = m_vecGroupCursors.begin(); it != m_vecGroupCursors.end(); ++it) {
        if (*it == cursor) {
            m_vecGroupCursors.erase(it);
            return;
        }
    }
}

HRESULT OPCServer::NotConnected(REFIID iid) { return ReportDescribed(E_FAIL, iid); }

HRESULT OPCServer::NoStatus(REFIID iid, HRESULT hrStatus) {
    TALVORN_RETURN_IF_FAILED(RequireConnection(this, m_pOPCServer, iid));
    // A status call that never came back is not a missing record.
    if (hrStatus == RPC_E_TIMEOUT) return ReportDescribed(hrStatus, iid);
    if (IsConnectionDead(m_pOPCServer.get())) return ReportDescribed(E_FAIL, iid);
    return ReportError(E_FAIL, L"the OPC server gave no status record", iid);
}

BSTR OPCServer::DescribeFailure(HRESULT hr) {
    if (BSTR text = DescribeDeadConnection(m_pOPCServer.get(), hr)) return text;
    if (!m_pOPCServer && hr == E_FAIL) {
        if (m_pszConnectFailure) return DescribeWithCode(m_pszConnectFailure, m_hrConnect);
        // Connected once, torn down since.
        return SysAllocString(kTextNoConnection);
    }
    if (m_pOPCServer && IsOpcCode(hr)) {
        // The server object has no locale of its own; the OPC server's
        // default language is asked for.
        if (BSTR text = OpcServerErrorText(m_pOPCServer.get(), hr, LOCALE_SYSTEM_DEFAULT)) return text;
    }
    return CmdTarget::DescribeFailure(hr);
}

bool OPCServer::HoldsGroup(const OPCGroup* group) const {
    for (const ListedGroup& g : m_listGroups)
        if (g.get() == group) return true;
    return false;
}

}  // namespace talvorn
