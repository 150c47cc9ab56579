// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"

namespace talvorn {

// Answers the synchronous and asynchronous I/O calls with E_NOTIMPL. The bodies use no argument,
// so result and error VARIANTs keep whatever the caller had in them.
STDMETHODIMP OPCGroup::XSyncIO::Read(short, LONG, VARIANT, VARIANT*, VARIANT*, VARIANT*, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XSyncIO::Write(LONG, VARIANT, VARIANT, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// No reference is taken on the callback object and nothing is written through the LONG pointer, so
// a failed registration leaves the caller nothing to undo.
STDMETHODIMP OPCGroup::XAsyncIO::RegisterCallback(LONG, IDispatch*, LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XAsyncIO::UnregisterCallback(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XAsyncIO::Read(short, LONG, VARIANT, VARIANT*, LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XAsyncIO::Write(LONG, VARIANT, VARIANT, VARIANT*, LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XAsyncIO::Cancel(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XAsyncIO::Refresh(short, LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
