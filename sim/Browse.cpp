// SimServer: IOPCBrowseServerAddressSpace over the hierarchical address
// space. The browse position belongs to the connection.
#include <functional>

#include "AddressSpace.h"
#include "Enumerators.h"
#include "Server.h"

namespace talvorn::sim {
namespace {

// VT_EMPTY and 0 each switch their filter off. The type must match exactly, so a VT_I4 filter
// drops a VT_I2 item, and every requested access bit must be present: asking for read and write
// together drops a read-only item, while asking for read alone keeps a read-write one.
bool LeafPasses(const ItemDef& item, VARTYPE vtFilter, DWORD accessFilter) {
    if (vtFilter != VT_EMPTY && item.vt() != vtFilter) return false;
    if (accessFilter != 0 && (item.access() & accessFilter) != accessFilter) return false;
    return true;
}

// Appends to *out without clearing it, so the recursion gathers one list: the leaves of a branch
// first, then each child branch, depth first. The recursion goes as deep as the tree below the
// starting branch.
void CollectFlat(const Branch& branch, const wchar_t* filter, VARTYPE vtFilter, DWORD accessFilter,
                 std::vector<std::wstring>* out) {
    for (const ItemDef* leaf : branch.leaves)
        if (LeafPasses(*leaf, vtFilter, accessFilter) && MatchesFilter(leaf->id, filter)) out->push_back(leaf->id);
    for (const auto& child : branch.branches) CollectFlat(*child, filter, vtFilter, accessFilter, out);
}

}  // namespace

STDMETHODIMP SimServer::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) {
    return Guarded([&]() -> HRESULT {
        if (!pNameSpaceType) return E_INVALIDARG;
        *pNameSpaceType = OPC_NS_HIERARCHIAL;
        return S_OK;
    });
}

// Each direction finds its target before the connection's position is set, so a refused call
// leaves the client where it was. Up ignores szString, down takes the name of a child, and to
// looks an ID up in the whole address space.
STDMETHODIMP SimServer::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) {
    return Guarded([&] {
        const Branch* here = m_connection->BrowsePosition();
        switch (dwBrowseDirection) {
        case OPC_BROWSE_UP:
            if (!here->parent) return E_FAIL;  // already at the root
            m_connection->SetBrowsePosition(here->parent);
            return S_OK;
        case OPC_BROWSE_DOWN: {
            if (!szString || !*szString) return E_INVALIDARG;
            const Branch* child = here->FindBranch(szString);
            if (!child) return E_INVALIDARG;  // a leaf, or no such branch
            m_connection->SetBrowsePosition(child);
            return S_OK;
        }
        case OPC_BROWSE_TO: {
            // A null string counts as an empty one here, whereas down rejects both.
            const Branch* target = AddressSpace::Instance().FindBranch(szString ? szString : L"");
            if (!target) return E_INVALIDARG;
            m_connection->SetBrowsePosition(target);
            return S_OK;
        }
        default:
            return E_INVALIDARG;
        }
    });
}

// Branch and leaf browsing return names relative to the position, which GetItemID turns into full
// IDs; flat browsing returns full IDs at once. The type and access filters play no part when
// branches are listed.
STDMETHODIMP SimServer::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                         VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                         LPENUMSTRING* ppIEnumString) {
    return Guarded([&] {
        if (!ppIEnumString) return E_INVALIDARG;
        *ppIEnumString = nullptr;
        const Branch* here = m_connection->BrowsePosition();
        std::vector<std::wstring> names;
        switch (dwBrowseFilterType) {
        case OPC_BRANCH:
            for (const auto& b : here->branches)
                if (MatchesFilter(b->name, szFilterCriteria)) names.push_back(b->name);
            break;
        case OPC_LEAF:
            for (const ItemDef* leaf : here->leaves)
                if (LeafPasses(*leaf, vtDataTypeFilter, dwAccessRightsFilter) &&
                    MatchesFilter(leaf->name, szFilterCriteria))
                    names.push_back(leaf->name);
            break;
        case OPC_FLAT:
            // Every item below the position, fully qualified; the filter
            // applies to the full ID.
            CollectFlat(*here, szFilterCriteria, vtDataTypeFilter, dwAccessRightsFilter, &names);
            break;
        default:
            return E_INVALIDARG;
        }
        // Noted before the move, after which names no longer tells. An empty result still hands
        // out an enumerator, with S_FALSE as the hint.
        const bool empty = names.empty();
        HRESULT hr = CreateStringEnum(std::move(names), connection(), ppIEnumString);
        if (FAILED(hr)) return hr;
        return empty ? S_FALSE : S_OK;
    });
}

// Tries the name against the position first and the whole address space last, so a local name wins
// over a full ID spelt the same. The returned string is task memory that the client frees.
STDMETHODIMP SimServer::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) {
    return Guarded([&] {
        if (!szItemID) return E_INVALIDARG;
        *szItemID = nullptr;
        const Branch* here = m_connection->BrowsePosition();
        std::wstring id;
        if (!szItemDataID || !*szItemDataID) {
            id = here->id;  // the position itself
        } else if (const ItemDef* leaf = here->FindLeaf(szItemDataID)) {
            id = leaf->id;
        } else if (const Branch* child = here->FindBranch(szItemDataID)) {
            id = child->id;
        } else if (const ItemDef* full = AddressSpace::Instance().FindItem(szItemDataID)) {
            id = full->id;  // already fully qualified
        } else {
            return OPC_E_UNKNOWNITEMID;
        }
        *szItemID = TaskString(id);
        return *szItemID ? S_OK : E_OUTOFMEMORY;
    });
}

STDMETHODIMP SimServer::BrowseAccessPaths(LPCWSTR szItemID, LPENUMSTRING* ppIEnumString) {
    return Guarded([&] {
        if (!ppIEnumString) return E_INVALIDARG;
        *ppIEnumString = nullptr;
        if (!szItemID) return E_INVALIDARG;
        const ItemDef* item = AddressSpace::Instance().FindItem(szItemID);
        if (!item) return OPC_E_UNKNOWNITEMID;
        // Copied because the list is moved into CreateStringEnum, and the item's configured paths
        // must survive the call.
        std::vector<std::wstring> paths = item->cfg->paths;
        const bool empty = paths.empty();
        HRESULT hr = CreateStringEnum(std::move(paths), connection(), ppIEnumString);
        if (FAILED(hr)) return hr;
        return empty ? S_FALSE : S_OK;
    });
}

}  // namespace talvorn::sim
