// Placeholder members, replaced as each part is written.
#include "server/OPCServer.h"
#include "group/OPCGroup.h"

namespace talvorn {

STDMETHODIMP OPCServer::XServer::get_Count(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XServer::get__NewEnum(IUnknown**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XServer::GetGroupByHandle(VARIANT, IDispatch**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XServer::AddGroup(BSTR, VARIANT_BOOL, LONG, LONG, float*, LONG, LONG*, LONG*, VARIANT*, IDispatch**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XServer::GetGroupByName(BSTR, IDispatch**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XServer::RemoveGroup(LONG, VARIANT_BOOL) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XPublicGroups::GetPublicGroupByName(LONG, LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XPublicGroups::RemovePublicGroup(LONG, LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XGroupEnum::Next(ULONG, VARIANT*, ULONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XGroupEnum::Skip(ULONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XGroupEnum::Reset() {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XGroupEnum::Clone(IEnumVARIANT**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
