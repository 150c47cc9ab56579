// OPCBrowseEnum construction and teardown.
#include "server/OPCBrowseEnum.h"

#include "frame/ModuleLock.h"

namespace talvorn {

namespace {
const InterfaceEntry kBrowseEnumInterfaces[] = {
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCBrowseEnum*>(p)->GetIEnumVARIANT(); }},
};
}  // namespace

OPCBrowseEnum::OPCBrowseEnum() : m_xEnum(this) { ModuleLock(); }

OPCBrowseEnum::OPCBrowseEnum(IEnumString* pEnum) : m_pEnum(pEnum), m_xEnum(this) { ModuleLock(); }

OPCBrowseEnum::~OPCBrowseEnum() = default;

void OPCBrowseEnum::OnFinalRelease() {
    // The OPC server's enumeration goes with the client's last reference,
    // before the object itself.
    m_pEnum.reset();
    CmdTarget::OnFinalRelease();
}

const InterfaceEntry* OPCBrowseEnum::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kBrowseEnumInterfaces) / sizeof(kBrowseEnumInterfaces[0]);
    return kBrowseEnumInterfaces;
}

}  // namespace talvorn
