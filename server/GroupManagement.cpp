// Group members of the server object: counting, finding, adding and removing
// groups, the server object's own enumerator over them and its clones, and
// the public-groups members, which are not implemented.
//
// Ownership: the server object holds one reference on each listed group
// (its m_pDispatch, owned by the list entry), given back by RemoveGroup. A
// clone of the group enumerator holds one reference on the server object
// and registers its cursor with it, so a removal moves it off the removed
// node.
// Threading: the client's apartment thread.
#include <new>
#include <string>

#include "frame/ArgumentValue.h"
#include "frame/ComPtr.h"
#include "frame/ConnectionState.h"
#include "frame/ErrorInfo.h"
#include "frame/Result.h"
#include "group/OPCGroup.h"
#include "server/OPCBrowseEnum.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// Next over the groups from *pos; shared by the server's own enumerator and
// its clones. On failure the caller owns nothing: elements already filled
// are cleared again.
HRESULT NextGroups(const GroupList& list, GroupList::iterator* pos, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
    if (pCeltFetched)
        *pCeltFetched = 0;
    else if (celt > 1)
        return E_INVALIDARG;
    if (celt && !rgVar) return E_INVALIDARG;
    for (ULONG i = 0; i < celt; ++i) VariantInit(&rgVar[i]);

    ULONG filled = 0;
    while (filled < celt && *pos != list.end()) {
        OPCGroup* group = (*pos)->get();
        ++*pos;
        IDispatch* dispatch = group->Dispatch();
        if (!dispatch) {
            for (ULONG i = 0; i < filled; ++i) VariantClear(&rgVar[i]);
            if (pCeltFetched) *pCeltFetched = 0;
            return E_UNEXPECTED;
        }
        dispatch->AddRef();
        rgVar[filled].vt = VT_DISPATCH;
        rgVar[filled].pdispVal = dispatch;
        ++filled;
        if (pCeltFetched) *pCeltFetched = filled;
    }
    return filled < celt ? S_FALSE : S_OK;
}

HRESULT SkipGroups(const GroupList& list, GroupList::iterator* pos, ULONG celt) {
    for (ULONG i = 0; i < celt; ++i) {
        if (*pos == list.end()) return S_FALSE;
        ++*pos;
    }
    return S_OK;
}

// A copy of the server object's group enumerator with a cursor of its own.
// It keeps the server object (and so the list) alive, and the server moves
// its cursor off any node it removes.
class OPCGroupEnumCopy : public CmdTarget {
public:
    // The cursor is registered before the server reference is taken: a
    // registration without memory throws out of the construction with
    // nothing to give back.
    OPCGroupEnumCopy(OPCServer* server, GroupList::iterator pos) : m_pServer(server), m_pos(pos), m_xEnum(this) {
        m_pServer->RegisterGroupCursor(&m_pos);
        m_keepServer = ComPtr<IDispatch>(m_pServer->GetIDispatch());
    }
    ~OPCGroupEnumCopy() override { Detach(); }

    IEnumVARIANT* GetIEnumVARIANT() { return &m_xEnum; }

private:
    OPCServer* m_pServer;
    GroupList::iterator m_pos;
    // The reference that keeps the server object, and so the list, alive.
    ComPtr<IDispatch> m_keepServer;

    class XEnum : public PartBase<IEnumVARIANT> {
    public:
        explicit XEnum(OPCGroupEnumCopy* owner) : PartBase(owner) {}
        STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override try {
            TALVORN_PART_ENTRY();
            OPCGroupEnumCopy* e = Copy();
            return NextGroups(e->m_pServer->Groups(), &e->m_pos, celt, rgVar, pCeltFetched);
        } TALVORN_CATCH_ALL
        STDMETHODIMP Skip(ULONG celt) override try {
            TALVORN_PART_ENTRY();
            OPCGroupEnumCopy* e = Copy();
            return SkipGroups(e->m_pServer->Groups(), &e->m_pos, celt);
        } TALVORN_CATCH_ALL
        STDMETHODIMP Reset() override try {
            TALVORN_PART_ENTRY();
            OPCGroupEnumCopy* e = Copy();
            e->m_pos = e->m_pServer->FirstGroup();
            return S_OK;
        } TALVORN_CATCH_ALL
        STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override;
        OPCGroupEnumCopy* Copy() const { return static_cast<OPCGroupEnumCopy*>(m_pOwner); }
    };
    XEnum m_xEnum;

protected:
    void OnFinalRelease() override {
        Detach();
        CmdTarget::OnFinalRelease();
    }
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override;

private:
    // Unregisters the cursor before the server reference goes: releasing it
    // may end the server object.
    void Detach() {
        if (!m_pServer) return;
        OPCServer* server = m_pServer;
        m_pServer = nullptr;
        server->UnregisterGroupCursor(&m_pos);
        m_keepServer.reset();
    }
};

const InterfaceEntry kGroupEnumCopyInterfaces[] = {
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCGroupEnumCopy*>(p)->GetIEnumVARIANT(); }},
};

const InterfaceEntry* OPCGroupEnumCopy::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kGroupEnumCopyInterfaces) / sizeof(kGroupEnumCopyInterfaces[0]);
    return kGroupEnumCopyInterfaces;
}

// Hands out a new copy standing at pos; the copy's creation reference is the
// caller's.
HRESULT MakeGroupEnumCopy(OPCServer* server, GroupList::iterator pos, IEnumVARIANT** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    // Registering its cursor may throw without memory; the member's
    // catch-all answers E_OUTOFMEMORY then.
    OPCGroupEnumCopy* copy = new (std::nothrow) OPCGroupEnumCopy(server, pos);
    if (!copy) return E_OUTOFMEMORY;
    *ppEnum = copy->GetIEnumVARIANT();
    return S_OK;
}

STDMETHODIMP OPCGroupEnumCopy::XEnum::Clone(IEnumVARIANT** ppEnum) try {
    TALVORN_PART_ENTRY();
    OPCGroupEnumCopy* e = Copy();
    return MakeGroupEnumCopy(e->m_pServer, e->m_pos, ppEnum);
} TALVORN_CATCH_ALL

HRESULT NoSuchGroup() {
    return ReportError(E_FAIL, L"no group of this server has that server handle", IID_IOPCServerDisp);
}

constexpr VARTYPE kHandleTypeBits = 3;

// The handle a GetGroupByHandle argument carries. A script passes its
// variable as VT_BYREF|VT_VARIANT; that one level is looked through before
// the type test, since the test alone would refuse every script caller.
// Besides VT_I2 and VT_I4 (by value or by reference), numeric scalars are
// converted as automation converts them; objects, errors, arrays and
// anything that does not convert give no handle.
bool HandleFromVariant(const VARIANT& arg, OPCHANDLE* handle) {
    const VARIANT* v = &arg;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal) return false;
        v = v->pvarVal;
    }
    const VARTYPE vt = v->vt;
    // A type whose two low bits are clear (VT_EMPTY, VT_R4, VT_BSTR,
    // VT_VARIANT, VT_I1, VT_I8...) carries no handle, also by reference.
    if ((vt & kHandleTypeBits) == 0) return false;
    const bool byRef = (vt & VT_BYREF) != 0;
    const VARTYPE base = vt & ~VT_BYREF;
    if (byRef && !v->byref) return false;
    switch (base) {
    case VT_I4:
        *handle = static_cast<OPCHANDLE>(byRef ? *v->plVal : v->lVal);
        return true;
    case VT_I2:
        *handle = static_cast<OPCHANDLE>(static_cast<LONG>(byRef ? *v->piVal : v->iVal));
        return true;
    case VT_UI4:
    case VT_UINT:
        *handle = byRef ? *v->pulVal : v->ulVal;
        return true;
    case VT_UI1:
    case VT_UI2:
    case VT_INT:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BOOL:
    case VT_DECIMAL: {
        VARIANT converted;
        VariantInit(&converted);
        if (FAILED(VariantChangeType(&converted, const_cast<VARIANT*>(v), 0, VT_I4))) return false;
        *handle = static_cast<OPCHANDLE>(converted.lVal);
        return true;
    }
    default:
        return false;
    }
}


// The group object for AddGroup, with its construction reference; null
// without memory. The construction copies the name, which may throw when
// there is no memory for it; the member's catch-all answers E_OUTOFMEMORY.
OPCGroup* MakeGroupObject(OPCServer* s, BSTR Name, VARIANT_BOOL Active, LONG RequestedUpdateRate,
                          LONG ClientGroupHandle) {
    return new (std::nothrow) OPCGroup(s->ServerInterface(), Active, static_cast<DWORD>(RequestedUpdateRate),
                                       static_cast<OPCHANDLE>(ClientGroupHandle), Name, s);
}

// AddGroup's time bias: exactly a VT_I4, or a variable passed by reference
// that holds one; anything else is 0.
LONG TimeBiasArgument(const VARIANT* TimeBias) {
    VARIANT timeBiasValue;
    return (TimeBias && ArgumentValue(*TimeBias, &timeBiasValue) && timeBiasValue.vt == VT_I4) ? timeBiasValue.lVal
                                                                                                 : 0;
}

// Makes group the group object of the OPC group the server just added
// (*unknown, answered for IID_IOPCItemMgt, with handle hServerGroup) and
// enters it in the server object's list. From here on the OPC server holds
// a group of ours: whatever keeps it from becoming a group object removes
// it again, since no client could reach its handle to remove it, and
// every retry would strand another one. On failure group is given up too.
HRESULT AttachNewGroup(OPCServer* s, OPCGroup* group, ComPtr<IUnknown>* unknown, OPCHANDLE hServerGroup,
                       DWORD revisedRate, float deadband, LONG timeBias, DWORD lcid) {
    auto abandon = [&](HRESULT failure) {
        unknown->reset();
        group->GetIDispatch()->Release();
        s->ServerInterface()->RemoveGroup(hServerGroup, TRUE);
        return failure;
    };
    if (!*unknown) return abandon(E_FAIL);
    // The OPC server answered for IID_IOPCItemMgt, so the pointer is one.
    auto* itemMgt = reinterpret_cast<IOPCItemMgt*>(unknown->get());
    const int attached = group->AttachOPCGroup(itemMgt, hServerGroup, revisedRate, deadband, timeBias, lcid);
    // The group took its own reference when it attached.
    unknown->reset();
    // An OPC group without a data object gives no notifications and cannot
    // be driven: a failure, not a success without a group.
    if (!attached) return abandon(E_FAIL);

    try {
        s->AddGroupToList(group);
    } catch (...) {
        // No room for the list entry: the group goes as one that could not
        // be attached, once its advises (which hold references on it) are
        // ended.
        group->Disconnect();
        return abandon(E_OUTOFMEMORY);
    }
    return S_OK;
}

}  // namespace

STDMETHODIMP OPCServer::XServer::get_Count(LONG* Count) try {
    TALVORN_PART_ENTRY();
    if (!Count) return E_POINTER;
    *Count = static_cast<LONG>(Server()->m_listGroups.size());
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get__NewEnum(IUnknown** Enum) try {
    TALVORN_PART_ENTRY();
    if (!Enum) return E_POINTER;
    OPCServer* s = Server();
    if (s->m_pEnumBrowse) {
        *Enum = nullptr;
        auto* browse = new (std::nothrow) OPCBrowseEnum(s->m_pEnumBrowse.get());
        if (!browse) return E_FAIL;
        // The client's reference is the object's only one.
        HRESULT hr = browse->GetIEnumVARIANT()->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(Enum));
        browse->GetIEnumVARIANT()->Release();
        return hr;
    }
    s->m_posGroupEnum = s->m_listGroups.begin();
    AddRef();
    *Enum = this;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::GetGroupByHandle(VARIANT ServerGroupHandle, IDispatch** Group) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCServerDisp));
    OPCHANDLE handle = 0;
    if (!HandleFromVariant(ServerGroupHandle, &handle)) return NoSuchGroup();
    if (!Group) return E_POINTER;
    *Group = nullptr;
    for (const ListedGroup& group : s->m_listGroups) {
        if (group->ServerGroupHandle() == handle) {
            if (!group->Dispatch()) return E_UNEXPECTED;
            group->Dispatch()->AddRef();
            *Group = group->Dispatch();
            return S_OK;
        }
    }
    return NoSuchGroup();
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::AddGroup(BSTR Name, VARIANT_BOOL Active, LONG RequestedUpdateRate,
                                          LONG ClientGroupHandle, float* PercentDeadband, LONG LCID,
                                          LONG* ServerGroupHandle, LONG* RevisedUpdateRate, VARIANT* TimeBias,
                                          IDispatch** Group) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCServerDisp));
    if (!Group) return E_POINTER;
    *Group = nullptr;

    // Making the group object checks the type library against the
    // registry; the connection's call thread wakes meanwhile.
    ExpectOpcCall(s->m_pOPCServer.get());
    if (!s->m_hWndNotify) s->EnsureNotifyWindow();
    OPCGroup* group = MakeGroupObject(s, Name, Active, RequestedUpdateRate, ClientGroupHandle);
    if (!group) return E_OUTOFMEMORY;
    LONG timeBias = TimeBiasArgument(TimeBias);
    float deadband = PercentDeadband ? *PercentDeadband : 0.0f;

    // Locals stand in for the caller's out arguments, which an early-bound
    // caller may leave null; they are copied out whatever the result.
    OPCHANDLE hServerGroup = 0;
    DWORD revisedRate = 0;
    ComPtr<IUnknown> unknown;
    HRESULT hr = s->m_pOPCServer->AddGroup(group->Name().c_str(), static_cast<BOOL>(Active),
                                           static_cast<DWORD>(RequestedUpdateRate),
                                           static_cast<OPCHANDLE>(ClientGroupHandle), &timeBias, &deadband,
                                           static_cast<DWORD>(LCID), &hServerGroup, &revisedRate, IID_IOPCItemMgt,
                                           unknown.put());
    if (ServerGroupHandle) *ServerGroupHandle = static_cast<LONG>(hServerGroup);
    if (RevisedUpdateRate) *RevisedUpdateRate = static_cast<LONG>(revisedRate);
    if (FAILED(hr)) {
        group->GetIDispatch()->Release();
        if (IsConnectionDead(s->m_pOPCServer.get())) return s->ReportDescribed(hr, IID_IOPCServerDisp);
        return hr;
    }

    // Listing gave the server object its reference.
    TALVORN_RETURN_IF_FAILED(
        AttachNewGroup(s, group, &unknown, hServerGroup, revisedRate, deadband, timeBias, static_cast<DWORD>(LCID)));
    IDispatch* dispatch = group->GetIDispatch();
    group->SetDispatch(dispatch);
    *Group = dispatch;    // the creation reference is the caller's
    return hr;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::GetGroupByName(BSTR Name, IDispatch** Group) try {
    TALVORN_PART_ENTRY();
    if (!Group) return E_POINTER;
    *Group = nullptr;
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCServerDisp));
    // Compared in place: a copy of the name could fail for want of memory.
    const wchar_t* name = Name ? Name : L"";
    const size_t length = Name ? SysStringLen(Name) : 0;
    for (const ListedGroup& group : s->m_listGroups) {
        if (group->Name().size() == length && group->Name().compare(0, length, name, length) == 0) {
            if (!group->Dispatch()) return E_UNEXPECTED;
            group->Dispatch()->AddRef();
            *Group = group->Dispatch();
            break;
        }
    }
    return S_OK;
} TALVORN_CATCH_ALL

// Force equal to 1 takes the same road as any other value: the group is
// disconnected at once in every case, and the object itself ends only with
// its last reference, so a client still holding it keeps a valid object
// whose OPC members answer E_FAIL.
STDMETHODIMP OPCServer::XServer::RemoveGroup(LONG ServerGroupHandle, VARIANT_BOOL) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCServerDisp));
    const OPCHANDLE handle = static_cast<OPCHANDLE>(ServerGroupHandle);
    for (auto it = s->m_listGroups.begin(); it != s->m_listGroups.end(); ++it) {
        OPCGroup* group = it->get();
        if (group->ServerGroupHandle() != handle) continue;
        // Unlinked first, so nothing that runs during the teardown finds it.
        ComPtr<IDispatch> listReference = s->UnlinkGroup(it);
        group->Disconnect();
        // A client may keep the group beyond this server object's life; it
        // must not keep a pointer to it.
        group->ClearOwner();
        listReference.reset();   // may end the group
        // The server's refusal is not passed on, but a call that never
        // came back (or could not be made on a dead connection) is: the
        // group is off the list either way.
        const HRESULT hr = s->m_pOPCServer->RemoveGroup(handle, TRUE);
        if (FAILED(hr) && IsConnectionDead(s->m_pOPCServer.get())) return s->ReportDescribed(hr, IID_IOPCServerDisp);
        break;
    }
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XPublicGroups::GetPublicGroupByName(LONG, LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XPublicGroups::RemovePublicGroup(LONG, LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XGroupEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    return NextGroups(s->m_listGroups, &s->m_posGroupEnum, celt, rgVar, pCeltFetched);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XGroupEnum::Skip(ULONG celt) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    return SkipGroups(s->m_listGroups, &s->m_posGroupEnum, celt);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XGroupEnum::Reset() try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    s->m_posGroupEnum = s->m_listGroups.begin();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XGroupEnum::Clone(IEnumVARIANT** ppEnum) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    return MakeGroupEnumCopy(s, s->m_posGroupEnum, ppEnum);
} TALVORN_CATCH_ALL

}  // namespace talvorn
