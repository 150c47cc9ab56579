// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"

namespace talvorn {

void OPCGroup::ResetEnum(ItemEnumPosition* pos) const { pos->SetEnd(); }
HRESULT OPCGroup::NextEnum(ItemEnumPosition*, ULONG, VARIANT*, ULONG*) { return E_NOTIMPL; }
HRESULT OPCGroup::SkipEnum(ItemEnumPosition*, ULONG) { return E_NOTIMPL; }

}  // namespace talvorn
