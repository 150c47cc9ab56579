// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"

namespace talvorn {

// Drops the notification: neither argument is read, and the medium stays the caller's to free.
// With a void return, the sender gets no sign of it.
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnDataChange(FORMATETC*, STGMEDIUM*) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnViewChange(DWORD, LONG) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnRename(IMoniker*) { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnSave() { TALVORN_PART_ENTRY(); }
STDMETHODIMP_(void) OPCGroup::XAdviseSink::OnClose() { TALVORN_PART_ENTRY(); }

}  // namespace talvorn
