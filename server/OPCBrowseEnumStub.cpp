// Placeholder members, replaced as each part is written.
#include "server/OPCBrowseEnum.h"

namespace talvorn {

STDMETHODIMP OPCBrowseEnum::XEnum::Next(ULONG, VARIANT*, ULONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCBrowseEnum::XEnum::Skip(ULONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCBrowseEnum::XEnum::Reset() {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCBrowseEnum::XEnum::Clone(IEnumVARIANT**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
