// OPCGroup construction, interface table, disconnection and teardown.
#include "group/OPCGroup.h"

#include <memory>
#include <new>
#include <string>

#include "frame/ArrayBlock.h"
#include "frame/ConnectionState.h"
#include "frame/ErrorInfo.h"
#include "frame/ErrorText.h"
#include "frame/Result.h"
#include "frame/TypeInfo.h"
#include "typelib/LayerTypeLibrary.h"
#include "group/AdviseSink.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

OPCGroup* G(CmdTarget* p) { return static_cast<OPCGroup*>(p); }

const InterfaceEntry kGroupInterfaces[] = {
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->ItemMgtPart(); }},
    {&IID_IOPCItemMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->ItemMgtPart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->GroupStatePart(); }},
    {&IID_IOPCGroupStateMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->GroupStatePart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->PublicGroupStatePart(); }},
    {&IID_IOPCPublicGroupStateMgtDisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->PublicGroupStatePart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->SyncIOPart(); }},
    {&IID_IOPCSyncIODisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->SyncIOPart(); }},
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return &G(p)->AsyncIOPart(); }},
    {&IID_IOPCAsyncIODisp, [](CmdTarget* p) -> IUnknown* { return &G(p)->AsyncIOPart(); }},
    {&IID_IAdviseSink, [](CmdTarget* p) -> IUnknown* { return &G(p)->AdviseSinkPart(); }},
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return &G(p)->EnumPart(); }},
};

}  // namespace

OPCGroup::OPCGroup()
    : m_xEnum(this), m_xAdviseSink(this), m_xItemMgt(this), m_xGroupState(this), m_xPublicGroupState(this),
      m_xSyncIO(this), m_xAsyncIO(this) {
    InitDefaults();
}

OPCGroup::OPCGroup(IOPCServer* pOPCServer, VARIANT_BOOL active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
                   const wchar_t* name, GroupOwner* owner)
    : OPCGroup() {
    if (FAILED(LoadTypeInfos(LayerTypeLibrary(), {{&IID_IOPCItemMgtDisp, &m_pTypeInfoItemMgt},
                              {&IID_IOPCGroupStateMgtDisp, &m_pTypeInfoGroupState},
                              {&IID_IOPCSyncIODisp, &m_pTypeInfoSyncIO},
                              {&IID_IOPCAsyncIODisp, &m_pTypeInfoAsyncIO},
                              {&IID_IOPCPublicGroupStateMgtDisp, &m_pTypeInfoPublicGroupState}})))
        return;   // the creation arguments are dropped on purpose: existing clients expect a default group
    m_hClientGroup = hClientGroup;
    m_dwUpdateRate = requestedUpdateRate;
    m_bActive = active;
    if (name && *name) {
        m_strName = name;
    } else {
        // The object's own address makes the name unique among live groups:
        // all of it, signed, so an x64 address is not cut to its low half
        // (an x86 one reads as the signed 32-bit value it always did).
        m_strName = L"_" + std::to_wstring(static_cast<long long>(reinterpret_cast<INT_PTR>(this)));
    }
    m_dwNextCookie = 1;
    m_pOPCServer = ComPtr<IOPCServer>(pOPCServer);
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
    m_mapCallbacks.clear();
    // A group that was never connected can still hold items only if its
    // creation failed half way; they are the table's references.
    for (auto& entry : m_mapItems) {
        if (entry.second) {
            entry.second->Disconnect();
            entry.second.reset();
        }
    }
    m_mapItems.clear();
    // Left only by a group whose attachment failed half way; the owners let
    // go of the sink, the data object and the OPC server in that order.
    if (m_pAdviseSink) m_pAdviseSink->Detach();
}

const InterfaceEntry* OPCGroup::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kGroupInterfaces) / sizeof(kGroupInterfaces[0]);
    return kGroupInterfaces;
}

// Disconnect's first step: every item leaves the group's table, detached
// and released, and the OPC group is asked to remove them all in one call.
// Without room for the handle array the items still leave the group; only
// the server's RemoveItems is skipped (the OPC group goes with its owner's
// RemoveGroup anyway).
void OPCGroup::RemoveAllItems() {
    if (m_mapItems.empty()) return;
    const DWORD count = static_cast<DWORD>(m_mapItems.size());
    ArrayBlock<OPCHANDLE> handles(count);
    DWORD n = 0;
    for (auto it = m_mapItems.begin(); it != m_mapItems.end();) {
        if (!it->second) {
            if (handles) handles[n] = 0;
            ++n;
            ++it;
            continue;
        }
        if (handles) handles[n] = it->first;
        ++n;
        // Out of the table before the item is detached and let go.
        ItemTableRef item = std::move(it->second);
        it = m_mapItems.erase(it);
        item->Disconnect();
        item.reset();
    }
    if (handles) {
        HRESULT* errors = nullptr;
        m_pItemMgt->RemoveItems(count, handles.get(), &errors);
        if (errors) CoTaskMemFree(errors);
    }
}

// Disconnect's last step. A disconnected group calls no callback again,
// and refuses UnregisterCallback: the registrations give back their
// references now. A callback object that keeps this group in a member
// would otherwise hold the group that holds it, a cycle no client can
// break. The entries stay; each is emptied before its reference goes,
// since the callback object's teardown may call into this group.
void OPCGroup::DropCallbackReferences() {
    for (auto& entry : m_mapCallbacks) {
        if (!entry.second || !entry.second->pCallback) continue;
        ComPtr<IDispatch> callback = std::move(entry.second->pCallback);
    }
}

void OPCGroup::OnFinalRelease() {
    if (m_pItemMgt) Disconnect();
    CmdTarget::OnFinalRelease();
}

void OPCGroup::Disconnect() {
    if (!m_pItemMgt) return;

    RemoveAllItems();

    if (m_pDataObject) {
        m_pDataObject->DUnadvise(m_dwConnDataTime);
        m_pDataObject->DUnadvise(m_dwConnWriteComplete);
        m_pDataObject.reset();
    }
    if (m_pAdviseSink) {
        // The OPC server gives back the references its side holds on the
        // sink object when it chooses, even after a DUnadvise that
        // succeeded, and never once its process has died. They keep only
        // the sink object, which from now on posts nothing; its connections
        // are cut so that it goes too. The group's own identity is left
        // alone: a client in another apartment may still hold the group,
        // and reaches it disconnected.
        ComPtr<GroupAdviseSink> sink = std::move(m_pAdviseSink);
        sink->Detach();
        CoDisconnectObject(sink.get(), 0);
    }

    m_pItemMgt.reset();
    m_pOPCServer.reset();

    DropCallbackReferences();
}

STDMETHODIMP OPCGroup::XPublicGroupState::GetState(LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XPublicGroupState::MoveToPublic() try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

HRESULT OPCGroup::NotConnected(REFIID iid) { return ReportError(E_FAIL, kTextGroupRemoved, iid); }

BSTR OPCGroup::DescribeFailure(HRESULT hr) {
    if (BSTR text = DescribeDeadConnection(m_pItemMgt.get(), hr)) return text;
    if (!m_pItemMgt && hr == E_FAIL) return SysAllocString(kTextGroupRemoved);
    if (IsOpcCode(hr))
        if (BSTR text = OpcServerErrorText(m_pOPCServer.get(), hr, m_dwLCID)) return text;
    return CmdTarget::DescribeFailure(hr);
}

}  // namespace talvorn
