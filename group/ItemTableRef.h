// ItemTableRef: the group's reference on one item of its table.
//
// Ownership: holds the item's construction reference from the moment the
// table takes the item in until the entry goes; the reference is released
// through the item's own dispatch part, which enters the item's module
// context as any client's release would. Moves hand the reference on; an
// entry never copies it.
// Threading: the group's thread, as the table.
#pragma once
#include <utility>

#include "item/OPCItem.h"

namespace talvorn {

class ItemTableRef {
public:
    ItemTableRef() = default;
    // Adopts the reference the caller holds on item.
    explicit ItemTableRef(OPCItem* item) : m_p(item) {}
    ~ItemTableRef() { reset(); }
    ItemTableRef(const ItemTableRef&) = delete;
    ItemTableRef& operator=(const ItemTableRef&) = delete;
    ItemTableRef(ItemTableRef&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
    ItemTableRef& operator=(ItemTableRef&& o) noexcept {
        if (this != &o) {
            reset();
            m_p = o.m_p;
            o.m_p = nullptr;
        }
        return *this;
    }

    // The pointer is cleared before the release, so that an item whose
    // teardown reaches the table finds no entry pointing at it.
    void reset() {
        if (OPCItem* p = std::exchange(m_p, nullptr)) p->GetIDispatch()->Release();
    }
    OPCItem* get() const { return m_p; }
    operator OPCItem*() const { return m_p; }
    OPCItem* operator->() const { return m_p; }

private:
    OPCItem* m_p = nullptr;
};

}  // namespace talvorn
