// OPCGroup construction, interface table, disconnection and teardown.
#include "group/OPCGroup.h"

#include <memory>
#include <new>
#include <string>

#include "frame/ErrorInfo.h"
#include "frame/TypeInfo.h"
#include "item/OPCItem.h"
#include "notify/AdviseSink.h"
#include "server/BoundedOpc.h"
#include "server/ErrorText.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

OPCGroup* G(CmdTarget* p) { return static_cast<OPCGroup*>(p); }

// Gives back the group's reference to an item that leaves the table; the
// item's m_pDispatch is its own dispatch part when set at all.
void ReleaseTableReference(OPCItem* item) {
    IDispatch* p = item->m_pDispatch ? item->m_pDispatch : item->GetIDispatch();
    p->Release();
}

const InterfaceEntry kGroupInterfaces[] = {
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xItemMgt; }},
    {&IID_IOPCItemMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xItemMgt; }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xGroupState; }},
    {&IID_IOPCGroupStateMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xGroupState; }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xPublicGroupState; }},
    {&IID_IOPCPublicGroupStateMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xPublicGroupState; }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xSyncIO; }},
    {&IID_IOPCSyncIODisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xSyncIO; }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xAsyncIO; }},
    {&IID_IOPCAsyncIODisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xAsyncIO; }},
    {&IID_IAdviseSink, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xAdviseSink; }},
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return &G(p)->m_xEnum; }},
};

}  // namespace

OPCGroup::OPCGroup()
    : m_xEnum(this), m_xAdviseSink(this), m_xItemMgt(this), m_xGroupState(this), m_xPublicGroupState(this),
      m_xSyncIO(this), m_xAsyncIO(this) {
    InitDefaults();
}

OPCGroup::OPCGroup(IOPCServer* pOPCServer, VARIANT_BOOL active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
                   const wchar_t* name, OPCServer* owner)
    : OPCGroup() {
    if (FAILED(LoadTypeInfos({{&IID_IOPCItemMgtDisp, &m_pTypeInfoItemMgt},
                              {&IID_IOPCGroupStateMgtDisp, &m_pTypeInfoGroupState},
                              {&IID_IOPCSyncIODisp, &m_pTypeInfoSyncIO},
                              {&IID_IOPCAsyncIODisp, &m_pTypeInfoAsyncIO},
                              {&IID_IOPCPublicGroupStateMgtDisp, &m_pTypeInfoPublicGroupState}})))
        return;   // the creation arguments are dropped
    m_hClientGroup = hClientGroup;
    m_dwUpdateRate = requestedUpdateRate;
    m_bActive = active;
    if (name && *name) {
        m_strName = name;
    } else {
        // The object's own address makes the name unique among live groups.
        m_strName = L"_" + std::to_wstring(static_cast<LONG>(reinterpret_cast<INT_PTR>(this)));
    }
    m_dwNextCookie = 1;
    m_pOPCServer = pOPCServer;
    if (m_pOPCServer) m_pOPCServer->AddRef();
    m_pOwner = owner;
}

void OPCGroup::InitDefaults() {
    m_dwNextCookie = 1;
    m_dwUpdateRate = 0;
    m_bActive = 0;
    m_hClientGroup = 0;
    m_strName.clear();
    m_fPercentDeadband = 0.0f;
    m_dwLCID = 0;
    m_lTimeBias = 0;
    m_hServerGroup = 0;
    m_dwConnDataTime = 0;
    m_dwConnWriteComplete = 0;
    m_posEnum.SetEnd();
}

OPCGroup::~OPCGroup() {
    ReleaseTypeInfos({&m_pTypeInfoItemMgt, &m_pTypeInfoGroupState, &m_pTypeInfoSyncIO, &m_pTypeInfoAsyncIO,
                      &m_pTypeInfoPublicGroupState});
    for (auto& entry : m_mapCallbacks) {
        if (entry.second->pCallback) entry.second->pCallback->Release();
        delete entry.second;
    }
    m_mapCallbacks.clear();
    // A group that was never connected can still hold items only if its
    // creation failed half way; they are the table's references.
    for (auto& entry : m_mapItems) {
        if (entry.second) {
            entry.second->Disconnect();
            ReleaseTableReference(entry.second);
        }
    }
    m_mapItems.clear();
    // Left only by a group whose attachment failed half way.
    if (m_pAdviseSink) {
        m_pAdviseSink->Detach();
        m_pAdviseSink->Release();
    }
    if (m_pDataObject) m_pDataObject->Release();
    if (m_pOPCServer) m_pOPCServer->Release();
}

const InterfaceEntry* OPCGroup::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kGroupInterfaces) / sizeof(kGroupInterfaces[0]);
    return kGroupInterfaces;
}

void OPCGroup::OnFinalRelease() {
    if (m_pItemMgt) Disconnect();
    CmdTarget::OnFinalRelease();
}

void OPCGroup::Disconnect() {
    if (!m_pItemMgt) return;

    if (!m_mapItems.empty()) {
        const DWORD count = static_cast<DWORD>(m_mapItems.size());
        // Without room for the handle array the items still leave the group;
        // only the server's RemoveItems is skipped (the OPC group goes with
        // its owner's RemoveGroup anyway).
        std::unique_ptr<OPCHANDLE[]> handles(new (std::nothrow) OPCHANDLE[count]);
        DWORD n = 0;
        for (auto it = m_mapItems.begin(); it != m_mapItems.end();) {
            OPCItem* item = it->second;
            if (!item) {
                if (handles) handles[n] = 0;
                ++n;
                ++it;
                continue;
            }
            if (handles) handles[n] = it->first;
            ++n;
            it = m_mapItems.erase(it);
            item->Disconnect();
            ReleaseTableReference(item);
        }
        if (handles) {
            HRESULT* errors = nullptr;
            m_pItemMgt->RemoveItems(count, handles.get(), &errors);
            if (errors) CoTaskMemFree(errors);
        }
    }

    if (m_pDataObject) {
        m_pDataObject->DUnadvise(m_dwConnDataTime);
        m_pDataObject->DUnadvise(m_dwConnWriteComplete);
        IDataObject* p = m_pDataObject;
        m_pDataObject = nullptr;
        p->Release();
    }
    if (m_pAdviseSink) {
        // The OPC server gives back the references its side holds on the
        // sink object when it chooses, even after a DUnadvise that
        // succeeded, and never once its process has died. They keep only
        // the sink object, which from now on posts nothing; its connections
        // are cut so that it goes too. The group's own identity is left
        // alone: a client in another apartment may still hold the group,
        // and reaches it disconnected.
        GroupAdviseSink* sink = m_pAdviseSink;
        m_pAdviseSink = nullptr;
        sink->Detach();
        CoDisconnectObject(sink, 0);
        sink->Release();
    }

    IOPCItemMgt* itemMgt = m_pItemMgt;
    m_pItemMgt = nullptr;
    itemMgt->Release();

    if (m_pOPCServer) {
        IOPCServer* p = m_pOPCServer;
        m_pOPCServer = nullptr;
        p->Release();
    }

    // A disconnected group calls no callback again, and refuses
    // UnregisterCallback: the registrations give back their references
    // now. A callback object that keeps this group in a member would
    // otherwise hold the group that holds it, a cycle no client can break.
    // The entries stay; each is emptied before its reference goes, since
    // the callback object's teardown may call into this group.
    for (auto& entry : m_mapCallbacks) {
        if (!entry.second || !entry.second->pCallback) continue;
        IDispatch* callback = entry.second->pCallback;
        entry.second->pCallback = nullptr;
        callback->Release();
    }
}

STDMETHODIMP OPCGroup::XPublicGroupState::GetState(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

STDMETHODIMP OPCGroup::XPublicGroupState::MoveToPublic() {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

HRESULT OPCGroup::NotConnected(REFIID iid) { return ReportError(E_FAIL, kTextGroupRemoved, iid); }

BSTR OPCGroup::DescribeFailure(HRESULT hr) {
    if (BSTR text = DescribeDeadConnection(m_pItemMgt, hr)) return text;
    if (!m_pItemMgt && hr == E_FAIL) return SysAllocString(kTextGroupRemoved);
    if (IsOpcCode(hr))
        if (BSTR text = OpcServerErrorText(m_pOPCServer, hr, m_dwLCID)) return text;
    return CmdTarget::DescribeFailure(hr);
}

}  // namespace talvorn
