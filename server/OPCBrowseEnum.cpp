// OPCBrowseEnum construction and teardown.
#include "server/OPCBrowseEnum.h"

#include "frame/ModuleLock.h"

namespace talvorn {

namespace {
const InterfaceEntry kBrowseEnumInterfaces[] = {
    {&IID_IEnumVARIANT, [](CmdTarget* p) -> IUnknown* { return &static_cast<OPCBrowseEnum*>(p)->m_xEnum; }},
};
}  // namespace

OPCBrowseEnum::OPCBrowseEnum() : m_xEnum(this) { ModuleLock(); }

OPCBrowseEnum::OPCBrowseEnum(IEnumString* pEnum) : m_pEnum(pEnum), m_xEnum(this) {
    if (m_pEnum) m_pEnum->AddRef();
    ModuleLock();
}

OPCBrowseEnum::~OPCBrowseEnum() {
    if (m_pEnum) m_pEnum->Release();
}

void OPCBrowseEnum::OnFinalRelease() {
    if (m_pEnum) {
        IEnumString* p = m_pEnum;
        m_pEnum = nullptr;
        p->Release();
    }
    CmdTarget::OnFinalRelease();
}

const InterfaceEntry* OPCBrowseEnum::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kBrowseEnumInterfaces) / sizeof(kBrowseEnumInterfaces[0]);
    return kBrowseEnumInterfaces;
}

}  // namespace talvorn
