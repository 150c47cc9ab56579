// IOPCItemMgtDisp: the group's item management.
//
// Handle convention: every item is registered at the OPC server with its own
// server handle as its OPC client handle, so everything the server reports
// later carries server handles and m_mapItems is keyed by them. The client's
// own handle stays in the item object and never reaches the server.
//
// Ownership of an added item: created with one reference; the client's
// reference goes out in ItemObjects; once the server accepted the item the
// initial reference belongs to m_mapItems, whose entry releases it when the
// item leaves the group. Items the group does not keep (the
// server refused them, the call failed as a whole, or another item already
// holds the server handle) end with the references the group gave out for
// them, so nothing outlives the call that is not in the table or the
// client's hands.
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "frame/ArgumentValue.h"
#include "frame/ArrayArgument.h"
#include "frame/ArrayBlock.h"
#include "frame/ComPtr.h"
#include "frame/ConnectionState.h"
#include "frame/RequestedType.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "frame/TypeInfo.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

// The strings of one call's item definitions, copied into blocks that are
// freed together when the call ends: a BSTR of its own for every item ID and
// access path cost an allocation and a free each, as much as the rest of
// what the layer does for an item. An empty string is kept once.
class StringBlocks final {
public:
    StringBlocks() = default;
    ~StringBlocks() {
        for (wchar_t* block : m_blocks) delete[] block;
    }
    StringBlocks(const StringBlocks&) = delete;
    StringBlocks& operator=(const StringBlocks&) = delete;

    // A terminated copy of n characters, valid as long as the blocks are;
    // null without memory.
    LPWSTR Copy(const wchar_t* s, size_t n) {
        if (n == 0 && m_empty) return m_empty;
        if (n >= m_left) {
            const size_t size = n + 1 > kBlockChars ? n + 1 : kBlockChars;
            wchar_t* block = new (std::nothrow) wchar_t[size];
            if (!block) return nullptr;
            try {
                m_blocks.push_back(block);
            } catch (...) {
                delete[] block;
                return nullptr;
            }
            m_next = block;
            m_left = size;
        }
        LPWSTR copy = m_next;
        if (n) std::memcpy(copy, s, n * sizeof(wchar_t));
        copy[n] = L'\0';
        m_next += n + 1;
        m_left -= n + 1;
        if (n == 0) m_empty = copy;
        return copy;
    }

private:
    static const size_t kBlockChars = 32768;
    std::vector<wchar_t*> m_blocks;
    wchar_t* m_next = nullptr;
    size_t m_left = 0;
    LPWSTR m_empty = nullptr;
};

// The item definitions handed to the server, with their strings, all freed
// after the call on every path.
class ItemDefs {
public:
    explicit ItemDefs(size_t n) : m_defs(n) {}
    ItemDefs(const ItemDefs&) = delete;
    ItemDefs& operator=(const ItemDefs&) = delete;
    OPCITEMDEF* get() const { return m_defs.get(); }
    OPCITEMDEF& operator[](size_t i) const { return m_defs[i]; }
    explicit operator bool() const { return static_cast<bool>(m_defs); }
    StringBlocks* Strings() { return &m_strings; }

private:
    ArrayBlock<OPCITEMDEF> m_defs;
    StringBlocks m_strings;
};

// The result records of AddItems or ValidateItems, with the blobs a server
// may attach, given back to task memory.
class ItemResults {
public:
    ~ItemResults() { reset(); }
    OPCITEMRESULT** put(DWORD count) { reset(); m_count = count; return m_p.put(); }
    OPCITEMRESULT& operator[](size_t i) const { return m_p[i]; }
    explicit operator bool() const { return static_cast<bool>(m_p); }
    void reset() {
        if (m_p)
            for (DWORD i = 0; i < m_count; ++i) CoTaskMemFree(m_p[i].pBlob);
        m_p.reset();
    }

private:
    CoTaskMemPtr<OPCITEMRESULT> m_p;
    DWORD m_count = 0;
};

// The optional result arrays may also come as a null pointer from an
// early-bound caller; that is the omitted form too.
template <class T>
HRESULT AccessOptionalOut(ArrayArgumentSet* args, const VARIANT* arg, VARTYPE vt, LONG count, T** data) {
    if (!arg) {
        *data = nullptr;
        return S_OK;
    }
    return args->Access(arg, vt, true, count, data);
}

BSTR ElementOrNull(const BSTR* array, LONG i) { return array ? array[i] : nullptr; }

// A null BSTR is an empty string.
std::wstring_view BstrView(BSTR s) { return s ? std::wstring_view(s, SysStringLen(s)) : std::wstring_view(); }

// Result of a list call whose per-item errors were copied: a failure from
// the server stands; otherwise S_FALSE when any element failed or named a
// handle the group does not hold.
HRESULT ListResult(HRESULT hr, bool anyFailed) {
    if (FAILED(hr)) return hr;
    return anyFailed ? S_FALSE : hr;
}

// The caller's arrays of one AddItems call, each of Count elements; the
// optional ones are null when omitted.
struct AddItemsArrays {
    BSTR* itemIDs = nullptr;
    VARIANT_BOOL* activeStates = nullptr;
    LONG* clientHandles = nullptr;
    LONG* serverHandles = nullptr;
    LONG* errors = nullptr;
    IDispatch** itemObjects = nullptr;
    BSTR* accessPaths = nullptr;
    LONG* requestedTypes = nullptr;
    LONG* canonicalTypes = nullptr;
    LONG* accessRights = nullptr;
};

// One AddItems call, step by step. It works on the call's own arrays and
// owners, which the member declares (so they are made, and freed, in the
// member's order). Items the group keeps leave `items`; whatever is still
// there when the call ends is given up: the client's reference (and the
// element) and the initial one, so the object ends at once.
class AddItemsCall {
public:
    AddItemsCall(OPCGroup* g, const AddItemsArrays& a, LONG requested, ArrayBlock<OPCItem*>& items, ItemDefs& defs)
        : m_g(g), m_a(a), m_requested(requested), m_items(items), m_defs(defs) {}

    // The number of item objects made, and so of definitions sent.
    LONG Made() const { return m_made; }

    // ItemObjects is in and out: every element up to Count is replaced, by
    // an item object or by null, and by COM rule what a reused array held
    // is released by the one replacing it. Releasing an object reached
    // through a proxy is an outgoing call, during which messages may be
    // dispatched. An array that does not say it holds interfaces (one
    // rebuilt by marshalling from another apartment) is only written.
    void ClearItemObjects(bool releaseHeld) {
        for (LONG i = 0; i < m_requested; ++i) {
            IDispatch* held = m_a.itemObjects[i];
            m_a.itemObjects[i] = nullptr;
            if (held && releaseHeld) held->Release();
        }
    }

    // One item object per definition; the definitions go to the server
    // inactive whatever the client asked for. The items share one load of
    // the type library. Stops at the first item that cannot be made; E_FAIL
    // when the group went away meanwhile.
    HRESULT MakeItems() {
        TypeLibraryBatch typeLibrary;
        m_made = m_requested;
        for (LONG i = 0; i < m_requested; ++i) {
            OPCItem* item = OPCItem::Make(BstrView(ElementOrNull(m_a.accessPaths, i)), BstrView(m_a.itemIDs[i]));
            // Making the object may have shown the box that reports a
            // missing type library, whose loop dispatches messages: a client
            // callback run then may have removed this group.
            if (!m_g->ItemMgt()) {
                if (item) item->GetIDispatch()->Release();
                m_made = i;
                for (LONG j = i; j < m_requested; ++j) m_a.itemObjects[j] = nullptr;
                DropRemaining();
                return E_FAIL;
            }
            item = DefineItem(item, i);
            if (!item) {
                m_made = i;
                break;
            }
            m_items[i] = item;
            // The client's reference; taken on the object directly, since
            // this call has made the module context current already.
            item->InternalAddRef();
            m_a.itemObjects[i] = item->GetIDispatch();
            m_defs[i].bActive = FALSE;
        }
        return S_OK;
    }

    // Items whose objects could not be made go no further, but the caller
    // learns which they are: no object, E_OUTOFMEMORY, and S_FALSE for the
    // call, rather than whatever its arrays held. True when there are any.
    bool MarkUnmadeItems() {
        for (LONG i = m_made; i < m_requested; ++i) {
            m_a.itemObjects[i] = nullptr;
            m_a.serverHandles[i] = 0;
            m_a.errors[i] = E_OUTOFMEMORY;
            if (m_a.canonicalTypes) m_a.canonicalTypes[i] = VT_EMPTY;
            if (m_a.accessRights) m_a.accessRights[i] = 0;
        }
        return m_made < m_requested;
    }

    // The OPC server's AddItems for the items made. True, with its S_OK or
    // S_FALSE in *hr, when both result arrays came and the group is still
    // there; otherwise false, every item given up, with the call's answer
    // in *hr (whatever else the server answered, or E_FAIL).
    bool AddAtServer(ItemResults* results, CoTaskMemPtr<HRESULT>* itemErrors, HRESULT* hr) {
        *hr = m_g->ItemMgt()->AddItems(static_cast<DWORD>(m_made), m_defs.get(), results->put(m_made),
                                        itemErrors->put());
        if (*hr != S_OK && *hr != S_FALSE) {
            DropRemaining();
            return false;
        }
        if ((!*results || !*itemErrors) && m_made != 0) {
            DropRemaining();
            *hr = E_FAIL;
            return false;
        }
        // While the OPC server answered, the thread may have dispatched
        // messages, and a client callback may have removed this group (or
        // ended its server object): the items then have no group to enter.
        if (!m_g->ItemMgt()) {
            DropRemaining();
            *hr = E_FAIL;
            return false;
        }
        return true;
    }

    // Rebinds the OPC client handle of every accepted item to its server
    // handle before anything is activated, and copies the errors of the
    // refused ones. *accepted: how many were accepted (their handles lead
    // handles). E_FAIL, every item given up, when the server refuses.
    HRESULT RebindClientHandles(const ItemResults& results, const HRESULT* itemErrors, OPCHANDLE* handles,
                                DWORD* accepted) {
        *accepted = 0;
        for (LONG i = 0; i < m_made; ++i) {
            if (itemErrors[i] == S_OK)
                handles[(*accepted)++] = results[i].hServer;
            else
                m_a.errors[i] = itemErrors[i];
        }
        if (*accepted == 0) return S_OK;
        CoTaskMemPtr<HRESULT> rebindErrors;
        HRESULT hrRebind = m_g->ItemMgt()->SetClientHandles(*accepted, handles, handles, rebindErrors.put());
        if (hrRebind != S_OK || !m_g->ItemMgt()) {
            DropRemaining();
            return E_FAIL;
        }
        return S_OK;
    }

    // Reports every item made, and enters the accepted ones in the table,
    // sized once for all of them rather than rehashed as it grows (when
    // that room cannot be had, each entry still asks for its own). Sets
    // *result to S_FALSE when an item is refused or finds no room.
    void EnterAcceptedItems(const ItemResults& results, const HRESULT* itemErrors, DWORD accepted,
                            HRESULT* result) {
        try {
            m_g->ReserveItems(m_g->Items().size() + accepted);
        } catch (...) {
        }
        for (LONG i = 0; i < m_made; ++i) {
            OPCItem* item = m_items[i];
            const OPCITEMRESULT& r = results[i];
            m_a.serverHandles[i] = static_cast<LONG>(r.hServer);
            item->SetServerHandle(r.hServer);
            item->SetAccessRights(r.dwAccessRights);
            if (m_a.canonicalTypes) m_a.canonicalTypes[i] = static_cast<LONG>(r.vtCanonicalDataType);
            if (m_a.accessRights) m_a.accessRights[i] = static_cast<LONG>(r.dwAccessRights);
            m_a.errors[i] = itemErrors[i];
            if (FAILED(itemErrors[i])) {
                *result = S_FALSE;
                DropItem(i);
                continue;
            }
            EnterItem(i, r.hServer, result);
        }
    }

    // Activates the accepted items the client asked to be active; handles
    // is room for them. What the server answers changes nothing.
    void ActivateRequestedItems(const ItemResults& results, const HRESULT* itemErrors, OPCHANDLE* handles) {
        DWORD active = 0;
        for (LONG i = 0; i < m_made; ++i)
            if (itemErrors[i] == S_OK && m_a.activeStates[i] != 0) handles[active++] = results[i].hServer;
        if (active > 0) {
            CoTaskMemPtr<HRESULT> activeErrors;
            m_g->ItemMgt()->SetActiveState(active, handles, TRUE, activeErrors.put());
        }
    }

    void DropRemaining() {
        for (LONG i = 0; i < m_made; ++i) DropItem(i);
    }

private:
    // Initialises item i (its strings came with the object) and builds its
    // definition, whose strings are the item's own: the call holds the
    // item until the server has answered. Null when there is no item.
    OPCItem* DefineItem(OPCItem* item, LONG i) {
        if (!item) return nullptr;
        item->Init(m_g->ItemMgt(), static_cast<BOOL>(m_a.activeStates[i]),
                   m_a.requestedTypes ? RequestedVartype(m_a.requestedTypes[i]) : VARTYPE(VT_EMPTY),
                   m_a.clientHandles[i]);
        item->BuildItemDefInPlace(&m_defs[i]);
        return item;
    }

    // Enters accepted item i under its server handle hServer.
    void EnterItem(LONG i, OPCHANDLE hServer, HRESULT* result) {
        OPCItem* item = m_items[i];
        item->SetDispatch(m_a.itemObjects[i]);
        // One lookup: an entry already there stays as it is. (The entry is
        // made before the table looks for the handle, so running out of
        // memory tells nothing about the handle until it is looked up.)
        bool entered = false, noRoom = false;
        try {
            entered = m_g->EnterItem(hServer, item);
        } catch (...) {
            noRoom = m_g->Items().count(hServer) == 0;
        }
        if (noRoom) {
            m_a.errors[i] = E_OUTOFMEMORY;
            *result = S_FALSE;
            DropItem(i);
            return;
        }
        if (!entered) {
            // Another item object holds this handle already and keeps it;
            // this one lives on the client's reference alone, detached so
            // that it cannot keep the OPC group after the group is gone.
            m_items[i] = nullptr;
            item->Disconnect();
            item->GetIDispatch()->Release();   // the initial reference
            return;
        }
        m_items[i] = nullptr;   // the initial reference is the table's now
    }

    void DropItem(LONG i) {
        OPCItem* item = m_items[i];
        if (!item) return;
        m_items[i] = nullptr;
        m_a.itemObjects[i] = nullptr;
        item->GetIDispatch()->Release();   // the client's
        item->GetIDispatch()->Release();   // the initial one
    }

    OPCGroup* m_g;
    const AddItemsArrays& m_a;
    const LONG m_requested;
    LONG m_made = 0;
    ArrayBlock<OPCItem*>& m_items;
    ItemDefs& m_defs;
};

}  // namespace

STDMETHODIMP OPCGroup::XItemMgt::get_Count(LONG* Count) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));
    if (!Count) return E_POINTER;
    *Count = static_cast<LONG>(g->m_mapItems.size());
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::get__NewEnum(IUnknown** Enum) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));
    if (!Enum) return E_POINTER;
    // A reset that could not take its snapshot would hand out an
    // enumeration without the items.
    HRESULT hr = g->m_xEnum.Reset();
    if (FAILED(hr)) return hr;
    IUnknown* unk = g->GetControllingUnknown();
    unk->AddRef();
    *Enum = unk;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::Item(VARIANT ServerHandle, IDispatch** ItemObject) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));
    if (!ItemObject) return E_POINTER;
    *ItemObject = nullptr;
    // By value or by reference, as a typed or a script variable.
    VARIANT v;
    if (!ArgumentValue(ServerHandle, &v) || (v.vt & VT_TYPEMASK) != VT_I4) return E_FAIL;
    const LONG handle = v.lVal;
    auto it = g->m_mapItems.find(static_cast<DWORD>(handle));
    if (it == g->m_mapItems.end() || !it->second || !it->second->Dispatch())
        return ReportError(E_FAIL, L"the group holds no item with that server handle", IID_IOPCItemMgtDisp);
    it->second->Dispatch()->AddRef();
    *ItemObject = it->second->Dispatch();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::AddItems(LONG Count, VARIANT ItemIDs, VARIANT ActiveStates, VARIANT ClientHandles,
                                          VARIANT* ServerHandles, VARIANT* Errors, VARIANT* ItemObjects,
                                          VARIANT AccessPaths, VARIANT RequestedDataTypes, LONG,
                                          VARIANT* CanonicalDataTypes, VARIANT* AccessRights) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));
    // A client callback run while this call waits may remove the group and
    // drop the last reference to it; it stays alive until the call ends.
    ComPtr<IDispatch> keepAlive(g->GetIDispatch());

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    AddItemsArrays a;
    if (FAILED(args.Access(&ItemIDs, VT_BSTR, false, Count, &a.itemIDs)) ||
        FAILED(args.Access(&ActiveStates, VT_BOOL, false, Count, &a.activeStates)) ||
        FAILED(args.Access(&ClientHandles, VT_I4, false, Count, &a.clientHandles)) ||
        FAILED(args.Access(ServerHandles, VT_I4, false, Count, &a.serverHandles)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &a.errors)) ||
        FAILED(args.Access(ItemObjects, VT_DISPATCH, false, Count, &a.itemObjects)) ||
        FAILED(args.Access(&AccessPaths, VT_BSTR, true, Count, &a.accessPaths)) ||
        FAILED(args.Access(&RequestedDataTypes, VT_I4, true, Count, &a.requestedTypes)) ||
        FAILED(AccessOptionalOut(&args, CanonicalDataTypes, VT_I4, Count, &a.canonicalTypes)) ||
        FAILED(AccessOptionalOut(&args, AccessRights, VT_I4, Count, &a.accessRights)))
        return E_INVALIDARG;

    const LONG requested = Count;
    ArrayBlock<OPCItem*> items(static_cast<size_t>(requested));
    ItemDefs defs(static_cast<size_t>(requested));
    if (!items || !defs) return E_OUTOFMEMORY;
    AddItemsCall call(g, a, requested, items, defs);

    call.ClearItemObjects(ArrayArgumentHoldsInterfaces(ItemObjects));
    if (!g->m_pItemMgt) return E_FAIL;
    // Making the items checks the type library against the registry (a
    // kernel call, a round trip to the wine server under Wine) and
    // allocates each: the connection's call thread wakes meanwhile rather
    // than when the definitions are handed to it.
    ExpectOpcCall(g->m_pItemMgt.get());
    TALVORN_RETURN_IF_FAILED(call.MakeItems());
    const bool shortened = call.MarkUnmadeItems();

    ItemResults results;
    CoTaskMemPtr<HRESULT> itemErrors;
    HRESULT hr = S_OK;
    if (!call.AddAtServer(&results, &itemErrors, &hr)) {
        if (IsConnectionDead(g->m_pItemMgt.get())) return g->ReportDescribed(hr, IID_IOPCItemMgtDisp);
        return hr;
    }
    HRESULT result = shortened ? S_FALSE : hr;

    ArrayBlock<OPCHANDLE> handles(static_cast<size_t>(call.Made()));
    if (!handles) {
        call.DropRemaining();
        return E_OUTOFMEMORY;
    }
    DWORD accepted = 0;
    TALVORN_RETURN_IF_FAILED(call.RebindClientHandles(results, itemErrors.get(), handles.get(), &accepted));
    if (accepted == 0) result = S_FALSE;

    call.EnterAcceptedItems(results, itemErrors.get(), accepted, &result);
    call.ActivateRequestedItems(results, itemErrors.get(), handles.get());
    return result;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::ValidateItems(LONG Count, VARIANT ItemIDs, VARIANT* Errors, VARIANT AccessPaths,
                                               VARIANT RequestedDataTypes, VARIANT BlobUpdate, LONG,
                                               VARIANT* CanonicalDataTypes, VARIANT* AccessRights) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    BSTR* itemIDs = nullptr;
    LONG* errors = nullptr;
    BSTR* accessPaths = nullptr;
    LONG* requestedTypes = nullptr;
    LONG* canonicalTypes = nullptr;
    LONG* accessRights = nullptr;
    if (FAILED(args.Access(&ItemIDs, VT_BSTR, false, Count, &itemIDs)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &errors)) ||
        FAILED(args.Access(&AccessPaths, VT_BSTR, true, Count, &accessPaths)) ||
        FAILED(args.Access(&RequestedDataTypes, VT_I4, true, Count, &requestedTypes)) ||
        FAILED(AccessOptionalOut(&args, CanonicalDataTypes, VT_I4, Count, &canonicalTypes)) ||
        FAILED(AccessOptionalOut(&args, AccessRights, VT_I4, Count, &accessRights)))
        return E_INVALIDARG;

    // The same records AddItems sends, without item objects and without a
    // client handle.
    ItemDefs defs(static_cast<size_t>(Count));
    if (!defs) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        BSTR id = itemIDs[i];
        BSTR path = ElementOrNull(accessPaths, i);
        defs[i].szItemID = defs.Strings()->Copy(id, id ? SysStringLen(id) : 0);
        defs[i].szAccessPath = defs.Strings()->Copy(path, path ? SysStringLen(path) : 0);
        if (!defs[i].szItemID || !defs[i].szAccessPath) return E_OUTOFMEMORY;
        defs[i].bActive = FALSE;
        defs[i].hClient = 0;
        defs[i].dwBlobSize = 0;
        defs[i].pBlob = nullptr;
        defs[i].vtRequestedDataType = requestedTypes ? RequestedVartype(requestedTypes[i])
                                                     : VARTYPE(VT_EMPTY);
    }
    // The flag is the 16-bit value field whatever the type tag says.
    VARIANT blobValue;
    ArgumentValue(BlobUpdate, &blobValue);
    const BOOL blobUpdate = static_cast<BOOL>(blobValue.iVal);

    ItemResults results;
    CoTaskMemPtr<HRESULT> itemErrors;
    HRESULT hr = g->m_pItemMgt->ValidateItems(static_cast<DWORD>(Count), defs.get(), blobUpdate, results.put(Count),
                                              itemErrors.put());
    if (hr != S_OK && hr != S_FALSE) return hr;
    if ((!results || !itemErrors) && Count != 0) return E_FAIL;
    bool anyFailed = false;
    for (LONG i = 0; i < Count; ++i) {
        if (canonicalTypes) canonicalTypes[i] = static_cast<LONG>(results[i].vtCanonicalDataType);
        if (accessRights) accessRights[i] = static_cast<LONG>(results[i].dwAccessRights);
        errors[i] = itemErrors[i];
        if (FAILED(itemErrors[i])) anyFailed = true;
    }
    return ListResult(hr, anyFailed);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::RemoveItems(LONG Count, VARIANT ServerHandles, VARIANT* Errors, short) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    LONG* serverHandles = nullptr;
    LONG* errors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &serverHandles)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &errors)))
        return E_INVALIDARG;
    ArrayBlock<OPCHANDLE> handles(static_cast<size_t>(Count));
    if (!handles) return E_OUTOFMEMORY;

    // The local removal comes first and stands whatever the server answers.
    // Force makes no difference: an item is detached at once either way, and
    // a client that still holds it keeps a valid object answering E_FAIL
    // from its server-bound members until its last reference goes.
    for (LONG i = 0; i < Count; ++i) {
        const DWORD h = static_cast<DWORD>(serverHandles[i]);
        auto it = g->m_mapItems.find(h);
        if (it == g->m_mapItems.end()) {
            handles[i] = 0;
            continue;
        }
        // Out of the table before the item is detached and let go.
        ItemTableRef item = std::move(it->second);
        g->m_mapItems.erase(it);
        handles[i] = h;
        if (item) {
            item->Disconnect();
            item.reset();
        }
    }

    CoTaskMemPtr<HRESULT> itemErrors;
    HRESULT hr = g->m_pItemMgt->RemoveItems(static_cast<DWORD>(Count), handles.get(), itemErrors.put());
    if (!itemErrors) return hr == S_OK ? E_FAIL : hr;
    bool anyFailed = false;
    for (LONG i = 0; i < Count; ++i) {
        errors[i] = itemErrors[i];
        if (FAILED(itemErrors[i])) anyFailed = true;
    }
    return ListResult(hr, anyFailed);
} TALVORN_CATCH_ALL

namespace {

// The per-item results of a call that changes items at the OPC server
// (SetActiveState, SetDatatypes): each is copied to the caller's errors; an
// accepted handle the group holds has its change recorded by apply(item, i),
// one it does not hold reports OPC_E_INVALIDHANDLE. True when any element
// failed.
template <class Apply>
bool CopyItemResults(OPCGroup* g, LONG count, const OPCHANDLE* handles, const HRESULT* itemErrors, LONG* errors,
                     Apply apply) {
    bool anyFailed = false;
    for (LONG i = 0; i < count; ++i) {
        errors[i] = itemErrors[i];
        if (FAILED(itemErrors[i])) {
            anyFailed = true;
            continue;
        }
        auto it = g->Items().find(handles[i]);
        if (it != g->Items().end() && it->second) {
            apply(it->second, i);
        } else {
            errors[i] = OPC_E_INVALIDHANDLE;
            anyFailed = true;
        }
    }
    return anyFailed;
}

}  // namespace

STDMETHODIMP OPCGroup::XItemMgt::SetActiveState(LONG Count, VARIANT ServerHandles, VARIANT_BOOL Active,
                                                VARIANT* Errors) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    LONG* serverHandles = nullptr;
    LONG* errors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &serverHandles)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &errors)))
        return E_INVALIDARG;
    ArrayBlock<OPCHANDLE> handles(static_cast<size_t>(Count));
    if (!handles) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) handles[i] = static_cast<OPCHANDLE>(serverHandles[i]);

    const BOOL active = static_cast<BOOL>(Active);   // sign-extended: true stays -1
    CoTaskMemPtr<HRESULT> itemErrors;
    HRESULT hr = g->m_pItemMgt->SetActiveState(static_cast<DWORD>(Count), handles.get(), active, itemErrors.put());
    if (!itemErrors) return hr == S_OK ? E_FAIL : hr;
    const bool anyFailed = CopyItemResults(g, Count, handles.get(), itemErrors.get(), errors,
                                           [active](OPCItem* item, LONG) { item->SetActive(active); });
    return ListResult(hr, anyFailed);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::SetClientHandles(LONG Count, VARIANT ServerHandles, VARIANT ClientHandles,
                                                  VARIANT* Errors) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    LONG* serverHandles = nullptr;
    LONG* clientHandles = nullptr;
    LONG* errors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &serverHandles)) ||
        FAILED(args.Access(&ClientHandles, VT_I4, false, Count, &clientHandles)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &errors)))
        return E_INVALIDARG;

    // The OPC client handles stay the server handles: the server is not told.
    HRESULT result = S_OK;
    for (LONG i = 0; i < Count; ++i) {
        errors[i] = S_OK;
        auto it = g->m_mapItems.find(static_cast<DWORD>(serverHandles[i]));
        if (it != g->m_mapItems.end() && it->second) {
            it->second->SetClientHandle(clientHandles[i]);
        } else {
            errors[i] = OPC_E_INVALIDHANDLE;
            result = S_FALSE;
        }
    }
    return result;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XItemMgt::SetDatatypes(LONG Count, VARIANT ServerHandles, VARIANT RequestedDataTypes,
                                              VARIANT* Errors) try {
    TALVORN_PART_ENTRY();
    OPCGroup* g = Group();
    TALVORN_RETURN_IF_FAILED(RequireConnection(g, g->m_pItemMgt, IID_IOPCItemMgtDisp));

    ArrayArgumentSet args(IID_IOPCItemMgtDisp);
    LONG* serverHandles = nullptr;
    LONG* requestedTypes = nullptr;
    LONG* errors = nullptr;
    if (FAILED(args.Access(&ServerHandles, VT_I4, false, Count, &serverHandles)) ||
        FAILED(args.Access(&RequestedDataTypes, VT_I4, false, Count, &requestedTypes)) ||
        FAILED(args.Access(Errors, VT_I4, false, Count, &errors)))
        return E_INVALIDARG;
    ArrayBlock<OPCHANDLE> handles(static_cast<size_t>(Count));
    ArrayBlock<VARTYPE> types(static_cast<size_t>(Count));
    if (!handles || !types) return E_OUTOFMEMORY;
    for (LONG i = 0; i < Count; ++i) {
        handles[i] = static_cast<OPCHANDLE>(serverHandles[i]);
        types[i] = RequestedVartype(requestedTypes[i]);
    }

    CoTaskMemPtr<HRESULT> itemErrors;
    HRESULT hr = g->m_pItemMgt->SetDatatypes(static_cast<DWORD>(Count), handles.get(), types.get(), itemErrors.put());
    if (!itemErrors) return hr == S_OK ? E_FAIL : hr;
    const bool anyFailed = CopyItemResults(g, Count, handles.get(), itemErrors.get(), errors,
                                           [&types](OPCItem* item, LONG i) { item->SetRequestedType(types[i]); });
    return ListResult(hr, anyFailed);
} TALVORN_CATCH_ALL

}  // namespace talvorn
