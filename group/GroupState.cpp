// IOPCGroupStateMgtDisp of OPCGroup: the group's state from its cache,
// changes forwarded through the OPC group's IOPCGroupStateMgt, and cloning.
//
// Reads never ask the OPC server: the cache holds what the group was created
// with and what later successful writes set. Every member answers E_FAIL on
// a group that is not connected, before anything else.
#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/RequestedType.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "group/GroupOwner.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

// SetState with only the given properties; the revised rate always has a
// place to land, since the call's out argument cannot be null. E_FAIL when
// the OPC group offers no IOPCGroupStateMgt; otherwise S_OK, with the
// result of SetState in *result.
HRESULT SetGroupState(IOPCItemMgt* itemMgt, DWORD* requestedRate, DWORD* revisedRate, BOOL* active,
                      FLOAT* percentDeadband, HRESULT* result) {
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = QueryOpcInterface(itemMgt, IID_IOPCGroupStateMgt, &state);
    if (FAILED(hr)) return hr;
    *result = state->SetState(requestedRate, revisedRate, active, nullptr, percentDeadband, nullptr, nullptr);
    return S_OK;
}

// The clone's name: a string by value, or by reference as script hosts pass
// their variables (VT_BYREF|VT_BSTR, or VT_BYREF|VT_VARIANT holding a
// string). False for anything else. A null BSTR is the empty name.
bool CloneName(const VARIANT& name, const wchar_t** out) {
    const VARIANT* v = &name;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        if (!v->pvarVal) return false;
        v = v->pvarVal;
    }
    BSTR b;
    if (v->vt == VT_BSTR) {
        b = v->bstrVal;
    } else if (v->vt == (VT_BYREF | VT_BSTR)) {
        if (!v->pbstrVal) return false;
        b = *v->pbstrVal;
    } else {
        return false;
    }
    *out = b ? b : L"";
    return true;
}

// A group object under construction: released (after ending its tie to the
// OPC group, whose advises hold references on it) unless handed on.
class NewGroup {
public:
    explicit NewGroup(OPCGroup* g) : m_p(g) {}
    ~NewGroup() {
        if (!m_p) return;
        m_p->Disconnect();
        m_p->GetIDispatch()->Release();
    }
    NewGroup(const NewGroup&) = delete;
    NewGroup& operator=(const NewGroup&) = delete;
    OPCGroup* get() const { return m_p; }
    OPCGroup* release() { OPCGroup* p = m_p; m_p = nullptr; return p; }

private:
    OPCGroup* m_p;
};

// One item of the clone's OPC group as the OPC server reports it.
struct CloneItemHandle {
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    std::wstring itemID;
};

// One block of item attributes from the OPC server, given back to task
// memory with everything it points to.
class AttributeBlock {
public:
    ~AttributeBlock() {
        if (!m_p) return;
        for (ULONG i = 0; i < m_count; ++i) {
            CoTaskMemFree(m_p[i].szAccessPath);
            CoTaskMemFree(m_p[i].szItemID);
            CoTaskMemFree(m_p[i].pBlob);
            VariantClear(&m_p[i].vEUInfo);
        }
        CoTaskMemFree(m_p);
    }
    OPCITEMATTRIBUTES** put() { return &m_p; }
    ULONG* count() { return &m_count; }
    OPCITEMATTRIBUTES* get() const { return m_p; }

private:
    OPCITEMATTRIBUTES* m_p = nullptr;
    ULONG m_count = 0;
};

// The items of the clone's OPC group. An OPC server gives a clone's items
// server handles of their own, and copies each item's client handle, which
// this layer set to the source item's server handle: so the client handle
// tells which source item each one copies. E_OUTOFMEMORY passes through;
// an OPC group that cannot enumerate its items gives E_FAIL. Without memory
// for the list, the member's catch-all answers E_OUTOFMEMORY.
HRESULT ReadCloneItems(IOPCItemMgt* cloneItemMgt, std::vector<CloneItemHandle>* out) {
    IUnknown* unk = nullptr;
    HRESULT hr = cloneItemMgt->CreateEnumerator(IID_IEnumOPCItemAttributes, &unk);
    // The OPC server answered for IID_IEnumOPCItemAttributes, so the pointer
    // is one.
    ComPtr<IEnumOPCItemAttributes> items =
        ComPtr<IEnumOPCItemAttributes>::Attach(reinterpret_cast<IEnumOPCItemAttributes*>(unk));
    if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_FAIL;
    if (!items) return E_FAIL;
    const ULONG kBatch = 256;
    for (;;) {
        AttributeBlock block;
        hr = items->Next(kBatch, block.put(), block.count());
        if (FAILED(hr)) return hr == E_OUTOFMEMORY ? hr : E_FAIL;
        const ULONG fetched = *block.count();
        if (fetched > kBatch || (fetched && !block.get())) return E_FAIL;
        for (ULONG i = 0; i < fetched; ++i) {
            const OPCITEMATTRIBUTES& a = block.get()[i];
            out->push_back({a.hClient, a.hServer, a.szItemID ? a.szItemID : L""});
        }
        if (hr != S_OK || fetched == 0) return S_OK;
    }
}

bool ByClientHandle(const CloneItemHandle& a, const CloneItemHandle& b) { return a.hClient < b.hClient; }

// The clone's own server handle of a source item: the one clone item whose
// client handle is the source's server handle; should several claim it
// (items the layer added but could not rebind keep the client's handle),
// the one among them with the source's item ID. False when none, or no
// single one, is found. cloneItems is sorted by client handle.
bool FindCloneHandle(const std::vector<CloneItemHandle>& cloneItems, const OPCItem& source, OPCHANDLE* hServer) {
    CloneItemHandle key{source.ServerHandle(), 0, {}};
    const auto range = std::equal_range(cloneItems.begin(), cloneItems.end(), key, ByClientHandle);
    if (range.second - range.first == 1) {
        *hServer = range.first->hServer;
        return true;
    }
    const CloneItemHandle* byId = nullptr;
    for (auto it = range.first; it != range.second; ++it) {
        if (it->itemID != source.ItemID()) continue;
        if (byId) return false;
        byId = &*it;
    }
    if (!byId) return false;
    *hServer = byId->hServer;
    return true;
}

// The source's items as they stood when the copying began, each held with
// a reference of its own: making an item object can dispatch messages (the
// box that reports a missing type library), and a client callback run then
// may remove the source group, which empties its table and releases the
// items in it.
class ItemSnapshot {
public:
    ~ItemSnapshot() {
        for (OPCItem* item : m_items) item->GetIDispatch()->Release();
    }
    HRESULT Take(const OPCGroup* source) {
        m_items.reserve(source->Items().size());   // throws to the member's catch-all
        for (const auto& entry : source->Items()) {
            if (!entry.second) continue;
            entry.second->InternalAddRef();
            m_items.push_back(entry.second);
        }
        return S_OK;
    }
    const std::vector<OPCItem*>& items() const { return m_items; }

private:
    std::vector<OPCItem*> m_items;
};

// Copies the source group's items into the clone, each under the server
// handle the OPC server gave its copy in the clone's OPC group. A source
// item whose copy cannot be found there fails the clone (E_FAIL): under the
// source's handle it would address nothing, or another item, at the server.
// So does a source that is no longer connected and owned once an item
// object has been made.
HRESULT CopyItems(const OPCGroup* source, const ItemSnapshot& snapshot, OPCGroup* clone, IOPCItemMgt* cloneItemMgt,
                  const std::vector<CloneItemHandle>& cloneItems) {
    for (const OPCItem* from : snapshot.items()) {
        OPCHANDLE hServer = 0;
        if (!FindCloneHandle(cloneItems, *from, &hServer)) return E_FAIL;
        // The copy's strings come with the object.
        OPCItem* item = OPCItem::Make(from->AccessPath(), from->ItemID());
        if (!item) return E_OUTOFMEMORY;
        if (!source->ItemMgt() || !source->Owner()) {
            item->GetIDispatch()->Release();
            return E_FAIL;
        }
        item->Init(cloneItemMgt, from->Active(), RequestedVartype(from->RequestedType()), from->ClientHandle());
        item->SetServerHandle(hServer);
        item->SetAccessRights(from->AccessRights());
        bool entered = false;
        try {
            entered = clone->EnterItem(item->ServerHandle(), item);
        } catch (...) {
            item->Disconnect();
            item->GetIDispatch()->Release();
            return E_OUTOFMEMORY;
        }
        if (!entered) {
            // Two source items found the same copy: the server's report
            // cannot be trusted to say which item is which.
            item->Disconnect();
            item->GetIDispatch()->Release();
            return E_FAIL;
        }
        // The item's one reference belongs to the clone's table now; this
        // member is what Item and the enumerator hand out.
        item->SetDispatch(item->GetIDispatch());
    }
    return S_OK;
}

// Rebinds the OPC client handle of every item of the clone to the item's
// own server handle, as AddItems does for added items: the clone's streams
// and results then carry the keys of its own table, whatever becomes of the
// source and however the server numbers its items.
HRESULT RebindCloneItems(const OPCGroup* clone, IOPCItemMgt* cloneItemMgt) {
    if (clone->Items().empty()) return S_OK;
    std::vector<OPCHANDLE> handles;
    handles.reserve(clone->Items().size());   // throws to the member's catch-all
    for (const auto& entry : clone->Items()) handles.push_back(entry.first);
    CoTaskMemPtr<HRESULT> errors;
    HRESULT hr = cloneItemMgt->SetClientHandles(static_cast<DWORD>(handles.size()), handles.data(), handles.data(),
                                                errors.put());
    return hr == S_OK && errors ? S_OK : E_FAIL;
}

}  // namespace

STDMETHODIMP OPCGroup::XGroupState::get_Active(VARIANT_BOOL* Active) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!Active) return E_POINTER;
    *Active = g->m_bActive;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_Active(VARIANT_BOOL Active) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    // VARIANT_TRUE reaches the OPC server as -1, the sign-extended flag.
    BOOL active = static_cast<BOOL>(static_cast<SHORT>(Active));
    DWORD revised = 0;
    HRESULT result = S_OK;
    HRESULT hr = SetGroupState(g->m_pItemMgt.get(), nullptr, &revised, &active, nullptr, &result);
    if (FAILED(hr)) return hr;
    if (FAILED(result)) return result;
    g->m_bActive = Active;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_ClientHandle(LONG* ClientHandle) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!ClientHandle) return E_POINTER;
    *ClientHandle = static_cast<LONG>(g->m_hClientGroup);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_ClientHandle(LONG ClientHandle) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    // Only the callbacks report it; the OPC group is not told.
    g->m_hClientGroup = static_cast<OPCHANDLE>(ClientHandle);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_ServerHandle(LONG* ServerHandle) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!ServerHandle) return E_POINTER;
    *ServerHandle = static_cast<LONG>(g->m_hServerGroup);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_Name(BSTR* Name) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!Name) return E_POINTER;
    BSTR b = SysAllocStringLen(g->m_strName.data(), static_cast<UINT>(g->m_strName.size()));
    if (!b) return E_OUTOFMEMORY;
    *Name = b;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_Name(BSTR Name) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = QueryOpcInterface(g->m_pItemMgt, IID_IOPCGroupStateMgt, &state);
    if (FAILED(hr)) return hr;
    // A null BSTR is the empty string; the OPC call takes no null pointer.
    hr = state->SetName(Name ? Name : L"");
    if (hr != S_OK) return hr;
    // Without memory for the copy the catch-all answers E_OUTOFMEMORY.
    g->m_strName.assign(Name ? Name : L"", Name ? SysStringLen(Name) : 0);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_UpdateRate(LONG* UpdateRate) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!UpdateRate) return E_POINTER;
    *UpdateRate = static_cast<LONG>(g->m_dwUpdateRate);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_UpdateRate(LONG UpdateRate) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    DWORD requested = static_cast<DWORD>(UpdateRate);
    DWORD revised = 0;
    HRESULT result = S_OK;
    HRESULT hr = SetGroupState(g->m_pItemMgt.get(), &requested, &revised, nullptr, nullptr, &result);
    if (FAILED(hr)) return hr;
    // A refused SetState is not reported: the cached rate simply stays.
    if (SUCCEEDED(result)) g->m_dwUpdateRate = revised;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_TimeBias(LONG* TimeBias) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!TimeBias) return E_POINTER;
    *TimeBias = g->m_lTimeBias;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_TimeBias(LONG) try {
    TALVORN_PART_ENTRY();
    TALVORN_RETURN_IF_FAILED(RequireConnection(Group(), Group()->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_PercentDeadband(float* PercentDeadband) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!PercentDeadband) return E_POINTER;
    *PercentDeadband = g->m_fPercentDeadband;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_PercentDeadband(float PercentDeadband) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    FLOAT deadband = PercentDeadband;
    DWORD revised = 0;
    HRESULT result = S_OK;
    HRESULT hr = SetGroupState(g->m_pItemMgt.get(), nullptr, &revised, nullptr, &deadband, &result);
    if (FAILED(hr)) return hr;
    if (FAILED(result)) return result;
    g->m_fPercentDeadband = PercentDeadband;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::get_LCID(LONG* LCID) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    if (!LCID) return E_POINTER;
    *LCID = static_cast<LONG>(g->m_dwLCID);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XGroupState::put_LCID(LONG) try {
    TALVORN_PART_ENTRY();
    TALVORN_RETURN_IF_FAILED(RequireConnection(Group(), Group()->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

namespace {

// The OPC group the OPC server made for a clone, removed from it again
// unless the clone became a group object: no client could reach its handle
// to remove it, and every retry would strand another one.
class MadeOpcGroup {
public:
    MadeOpcGroup(IOPCServer* server, OPCHANDLE hServerGroup) : m_server(server), m_hServerGroup(hServerGroup) {}
    ~MadeOpcGroup() {
        if (m_server) m_server->RemoveGroup(m_hServerGroup, TRUE);
    }
    MadeOpcGroup(const MadeOpcGroup&) = delete;
    MadeOpcGroup& operator=(const MadeOpcGroup&) = delete;
    void Keep() { m_server.reset(); }

private:
    ComPtr<IOPCServer> m_server;
    OPCHANDLE m_hServerGroup;
};


// The OPC group's clone at the server, asked for as IOPCItemMgt.
HRESULT CloneAtServer(IOPCItemMgt* itemMgt, const wchar_t* name, ComPtr<IOPCItemMgt>* cloneItemMgt) {
    ComPtr<IOPCGroupStateMgt> state;
    HRESULT hr = QueryOpcInterface(itemMgt, IID_IOPCGroupStateMgt, &state);
    if (FAILED(hr)) return hr;
    IUnknown* unk = nullptr;
    hr = state->CloneGroup(name, IID_IOPCItemMgt, &unk);
    *cloneItemMgt = ComPtr<IOPCItemMgt>::Attach(static_cast<IOPCItemMgt*>(unk));
    if (FAILED(hr)) return hr;
    if (!*cloneItemMgt) return E_FAIL;
    return S_OK;
}

// The state the OPC server gave the clone's OPC group.
struct CloneState {
    DWORD updateRate = 0;
    BOOL active = FALSE;
    CoTaskMemPtr<wchar_t> name;
    LONG timeBias = 0;
    FLOAT percentDeadband = 0.0f;
    DWORD lcid = 0;
    OPCHANDLE hClientGroup = 0;
    OPCHANDLE hServerGroup = 0;
    // What GetState answered; a success code is what CloneGroup answers.
    HRESULT result = S_OK;
};

// Fills *state from the clone's OPC group; the failure of the query or of
// GetState.
HRESULT ReadCloneState(IOPCItemMgt* cloneItemMgt, CloneState* state) {
    ComPtr<IOPCGroupStateMgt> stateMgt;
    HRESULT hr = QueryOpcInterface(cloneItemMgt, IID_IOPCGroupStateMgt, &stateMgt);
    if (FAILED(hr)) return hr;
    state->result = stateMgt->GetState(&state->updateRate, &state->active, state->name.put(), &state->timeBias,
                                       &state->percentDeadband, &state->lcid, &state->hClientGroup,
                                       &state->hServerGroup);
    return FAILED(state->result) ? state->result : S_OK;
}

// The clone's group object, with the construction reference; null without
// memory. The clone starts inactive whatever the OPC group reports. Its
// construction copies the name, which may throw without memory; the
// member's catch-all answers E_OUTOFMEMORY then.
OPCGroup* MakeCloneObject(const OPCGroup* source, const CloneState& state) {
    return new (std::nothrow) OPCGroup(source->ServerInterface(), VARIANT_FALSE, state.updateRate, state.hClientGroup,
                                       state.name.get(), source->Owner());
}

// Gives the clone copies of the source's items (held in snapshot while
// they are copied), each under the handle its copy has in the clone's OPC
// group. E_FAIL when the source went away while the OPC server answered.
HRESULT CopyCloneItems(const OPCGroup* source, OPCGroup* clone, IOPCItemMgt* cloneItemMgt, ItemSnapshot* snapshot) {
    // The clone's own handles of the items, learned before any item object
    // is made; a source without items has nothing to learn.
    HRESULT hr = snapshot->Take(source);
    if (FAILED(hr)) return hr;
    std::vector<CloneItemHandle> cloneItems;
    if (!snapshot->items().empty()) {
        hr = ReadCloneItems(cloneItemMgt, &cloneItems);
        if (FAILED(hr)) return hr;
        if (!source->ItemMgt() || !source->Owner()) return E_FAIL;
        std::sort(cloneItems.begin(), cloneItems.end(), ByClientHandle);
    }
    hr = CopyItems(source, *snapshot, clone, cloneItemMgt, cloneItems);
    if (FAILED(hr)) return hr;
    return RebindCloneItems(clone, cloneItemMgt);
}

}  // namespace

STDMETHODIMP OPCGroup::XGroupState::CloneGroup(VARIANT Name, IDispatch** Clone) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCGroupStateMgtDisp));
    // A client callback run while this call waits may remove the group and
    // drop the last reference to it; it stays alive until the call ends.
    ComPtr<IDispatch> keepAlive(g->GetIDispatch());
    const wchar_t* name = nullptr;
    if (!CloneName(Name, &name)) return E_INVALIDARG;
    if (!Clone) return E_POINTER;
    *Clone = nullptr;
    // The clone is entered in the owner's list; without an owner nobody
    // would hold it.
    if (!g->m_pOwner) return E_FAIL;

    ComPtr<IOPCItemMgt> cloneItemMgt;
    TALVORN_RETURN_IF_FAILED(CloneAtServer(g->m_pItemMgt.get(), name, &cloneItemMgt));
    CloneState state;
    TALVORN_RETURN_IF_FAILED(ReadCloneState(cloneItemMgt.get(), &state));
    // Declared before the clone object, so that on a failure the object has
    // let go of the OPC group before the group is removed.
    MadeOpcGroup opcGroup(g->m_pOPCServer.get(), state.hServerGroup);
    // While the OPC server answered, the thread dispatched messages, so a
    // client callback may have removed this group (or ended its server
    // object, the owner the clone would be entered with).
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt && g->m_pOwner, IID_IOPCGroupStateMgtDisp));

    NewGroup clone(MakeCloneObject(g, state));
    state.name.reset();
    if (!clone.get()) return E_OUTOFMEMORY;
    if (!clone.get()->AttachOPCGroup(cloneItemMgt.get(), state.hServerGroup, state.updateRate,
                                     state.percentDeadband, state.timeBias, state.lcid))
        return E_FAIL;
    // The advises were OPC calls too.
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt && g->m_pOwner, IID_IOPCGroupStateMgtDisp));

    IDispatch* dispatch = clone.get()->GetIDispatch();

    ItemSnapshot snapshot;
    TALVORN_RETURN_IF_FAILED(CopyCloneItems(g, clone.get(), cloneItemMgt.get(), &snapshot));
    if (!g->m_pItemMgt || !g->m_pOwner) return E_FAIL;

    // Without room for the list entry the catch-all answers E_OUTOFMEMORY,
    // and the owners above undo the clone.
    g->m_pOwner->AddGroupToList(clone.get());
    // The owner's list took a reference of its own, held through
    // m_pDispatch; the construction reference is the caller's.
    OPCGroup* entered = clone.release();
    entered->m_pDispatch = dispatch;
    opcGroup.Keep();
    *Clone = dispatch;
    return state.result;
} TALVORN_CATCH_ALL

}  // namespace talvorn
