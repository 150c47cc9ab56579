// The group's item enumerator (its own IEnumVARIANT part, whose position is
// shared by every user of the group) and the clones, which each carry a
// position of their own.
//
// A position is a snapshot of the item table's keys taken at Reset. Each
// step looks its key up again and passes over handles that have left the
// table since, so an enumeration running while items are removed (or the
// group is disconnected) never touches a removed entry, and items added
// after Reset wait for the next Reset.
#include <new>

#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "group/OPCGroup.h"
#include "item/OPCItem.h"

namespace talvorn {

namespace {

// Moves past the next key of the snapshot that the table still holds and
// gives its item (which may be null); false once the snapshot has run out,
// the position then being at the end.
bool StepEnum(const std::unordered_map<DWORD, OPCItem*>& items, ItemEnumPosition* pos, OPCItem** item) {
    while (pos->next < pos->keys.size()) {
        const DWORD key = pos->keys[pos->next++];
        auto it = items.find(key);
        if (it != items.end()) {
            *item = it->second;
            if (pos->AtEnd()) pos->SetEnd();
            return true;
        }
    }
    pos->SetEnd();
    return false;
}

// A snapshot shorter than the table is one that could not be taken for want
// of memory: the enumeration then stands at the end, and the caller must be
// told, or it would take the group for one without items.
HRESULT SnapshotResult(const OPCGroup& group, const ItemEnumPosition& pos) {
    return pos.keys.size() == group.Items().size() ? S_OK : E_OUTOFMEMORY;
}

// An enumerator of its own over one group's items: keeps the group alive
// while it exists and walks its own position.
class GroupItemEnum : public CmdTarget {
public:
    GroupItemEnum(OPCGroup* group, const ItemEnumPosition& pos)
        : m_pGroupUnknown(group->GetControllingUnknown()), m_pGroup(group), m_pos(pos), m_xEnum(this) {}

    // The new enumerator's IEnumVARIANT with the caller holding the only
    // reference; E_OUTOFMEMORY, *ppEnum untouched, when it cannot be made.
    static HRESULT Create(OPCGroup* group, const ItemEnumPosition& pos, IEnumVARIANT** ppEnum) {
        // Copying the position may throw without memory; the member's
        // catch-all answers E_OUTOFMEMORY then.
        GroupItemEnum* e = new (std::nothrow) GroupItemEnum(group, pos);
        if (!e) return E_OUTOFMEMORY;
        *ppEnum = &e->m_xEnum;
        return S_OK;
    }

protected:
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override {
        static const InterfaceEntry kEntries[] = {
            {&IID_IEnumVARIANT,
             [](CmdTarget* p) -> IUnknown* { return &static_cast<GroupItemEnum*>(p)->m_xEnum; }},
        };
        *count = 1;
        return kEntries;
    }

private:
    class XEnum : public PartBase<IEnumVARIANT> {
    public:
        explicit XEnum(GroupItemEnum* owner) : PartBase(owner) {}
        STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override try {
            TALVORN_PART_ENTRY();
            return Self()->m_pGroup->NextEnum(&Self()->m_pos, celt, rgVar, pCeltFetched);
        } TALVORN_CATCH_ALL
        STDMETHODIMP Skip(ULONG celt) override try {
            TALVORN_PART_ENTRY();
            return Self()->m_pGroup->SkipEnum(&Self()->m_pos, celt);
        } TALVORN_CATCH_ALL
        STDMETHODIMP Reset() override try {
            TALVORN_PART_ENTRY();
            Self()->m_pGroup->ResetEnum(&Self()->m_pos);
            return SnapshotResult(*Self()->m_pGroup, Self()->m_pos);
        } TALVORN_CATCH_ALL
        STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override try {
            TALVORN_PART_ENTRY();
            if (!ppEnum) return E_POINTER;
            return GroupItemEnum::Create(Self()->m_pGroup, Self()->m_pos, ppEnum);
        } TALVORN_CATCH_ALL

    private:
        GroupItemEnum* Self() const { return static_cast<GroupItemEnum*>(m_pOwner); }
    };

    ComPtr<IUnknown> m_pGroupUnknown;   // the reference that keeps m_pGroup alive
    OPCGroup* m_pGroup;
    ItemEnumPosition m_pos;
    XEnum m_xEnum;
};

}  // namespace

void OPCGroup::ResetEnum(ItemEnumPosition* pos) const {
    pos->SetEnd();
    try {
        pos->keys.reserve(m_mapItems.size());
        for (const auto& entry : m_mapItems) pos->keys.push_back(entry.first);
    } catch (...) {   // no room for the snapshot: an empty enumeration
        pos->SetEnd();
    }
}

HRESULT OPCGroup::NextEnum(ItemEnumPosition* pos, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) {
    if (!pCeltFetched && celt > 1) return E_INVALIDARG;
    if (pCeltFetched) *pCeltFetched = 0;
    if (celt > 0 && !rgVar) return E_INVALIDARG;
    for (ULONG i = 0; i < celt; ++i) VariantInit(&rgVar[i]);

    ULONG fetched = 0;
    while (celt > 0) {
        OPCItem* item = nullptr;
        if (!StepEnum(m_mapItems, pos, &item)) break;
        --celt;
        // What was filled so far stays with the caller, counted.
        if (!item || !item->Dispatch()) return E_UNEXPECTED;
        rgVar[fetched].vt = VT_DISPATCH;
        rgVar[fetched].pdispVal = item->Dispatch();
        item->Dispatch()->AddRef();
        ++fetched;
        if (pCeltFetched) *pCeltFetched = fetched;
    }
    return celt > 0 ? S_FALSE : S_OK;
}

HRESULT OPCGroup::SkipEnum(ItemEnumPosition* pos, ULONG celt) {
    ULONG passed = 0;
    while (passed < celt) {
        OPCItem* item = nullptr;
        if (!StepEnum(m_mapItems, pos, &item)) break;
        ++passed;
    }
    return passed == celt ? S_OK : S_FALSE;
}

STDMETHODIMP OPCGroup::XEnum::Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) try {
    TALVORN_PART_ENTRY();
    return Group()->NextEnum(&Group()->m_posEnum, celt, rgVar, pCeltFetched);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XEnum::Skip(ULONG celt) try {
    TALVORN_PART_ENTRY();
    return Group()->SkipEnum(&Group()->m_posEnum, celt);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XEnum::Reset() try {
    TALVORN_PART_ENTRY();
    Group()->ResetEnum(&Group()->m_posEnum);
    return SnapshotResult(*Group(), Group()->m_posEnum);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCGroup::XEnum::Clone(IEnumVARIANT** ppEnum) try {
    TALVORN_PART_ENTRY();
    if (!ppEnum) return E_POINTER;
    return GroupItemEnum::Create(Group(), Group()->m_posEnum, ppEnum);
} TALVORN_CATCH_ALL

}  // namespace talvorn
