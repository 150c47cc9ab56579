// Placeholder members, replaced as each part is written.
#include "server/OPCServer.h"

namespace talvorn {

STDMETHODIMP OPCServer::XBrowse::get__NewEnum(IUnknown**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XBrowse::QueryOrganization(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XBrowse::ChangeBrowsePosition(LONG, BSTR) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XBrowse::BrowseOPCItemIDs(LONG, BSTR, VARIANT, LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XBrowse::GetItemID(BSTR, BSTR*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCServer::XBrowse::BrowseAccessPaths(BSTR) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
