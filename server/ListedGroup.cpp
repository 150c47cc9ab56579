/*
 * Builds a group's list entry, adding its reference.
 */
#include "server/ListedGroup.h"

#include "group/OPCGroup.h"

namespace talvorn {

// The group must not be null: it is dereferenced here.
ListedGroup::ListedGroup(OPCGroup* group) : m_pGroup(group), m_reference(group->GetIDispatch()) {}

}  // namespace talvorn
