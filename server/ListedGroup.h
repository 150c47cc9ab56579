// ListedGroup: one entry of the server object's list of groups: the group
// and the reference the list holds on it.
//
// Ownership: the entry takes one reference on the group's dispatch
// interface when it is made and gives it back when it is destroyed, or
// earlier through TakeReference, which hands it to the caller so that the
// server object can release it at the point of its teardown where the group
// must end. The group pointer is only read through: it stays valid while the
// entry holds its reference.
// Threading: as the server object (the client's apartment thread).
#pragma once
#include <oaidl.h>

#include <list>
#include <utility>

#include "frame/ComPtr.h"

namespace talvorn {

class OPCGroup;

class ListedGroup {
public:
    // Takes a new reference on group's dispatch interface.
    explicit ListedGroup(OPCGroup* group);

    OPCGroup* get() const { return m_pGroup; }
    OPCGroup* operator->() const { return m_pGroup; }

    // The list's reference, for the caller to release; the entry holds none
    // afterwards.
    ComPtr<IDispatch> TakeReference() { return std::move(m_reference); }

private:
    OPCGroup* m_pGroup;
    ComPtr<IDispatch> m_reference;
};

using GroupList = std::list<ListedGroup>;

}  // namespace talvorn
