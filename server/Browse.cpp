// Address-space browsing: each member forwards to the OPC server's
// IOPCBrowseServerAddressSpace, queried anew for the call and released
// before returning. The two browse members keep their string enumerator as
// the server object's browse result (m_pEnumBrowse), which _NewEnum wraps.
//
// Ownership: m_pEnumBrowse holds one reference, replaced by every browse
// (none held after a failed one); the strings the OPC server returns are
// task memory, freed here once copied.
// Threading: the client's apartment thread.
#include <new>

#include "frame/ArgumentValue.h"
#include "frame/ComPtr.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "server/OPCBrowseEnum.h"
#include "frame/ErrorInfo.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// E_FAIL without a connection or when the OPC server does not browse.
HRESULT QueryBrowse(OPCServer* s, ComPtr<IOPCBrowseServerAddressSpace>* browse) {
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->ServerInterface(), IID_IOPCBrowseServerAddressSpaceDisp));
    if (FAILED(QueryOpcInterface(s->ServerInterface(), IID_IOPCBrowseServerAddressSpace, browse)))
        return ReportError(E_FAIL, L"the OPC server does not browse its address space",
                           IID_IOPCBrowseServerAddressSpaceDisp);
    return S_OK;
}

}  // namespace

void OPCServer::DropBrowseResult() { m_pEnumBrowse.reset(); }

// A failed browse holds none, even if the OPC server wrote an enumerator
// anyway.
void OPCServer::HoldBrowseResult(HRESULT hr, ComPtr<IEnumString>* result) {
    if (SUCCEEDED(hr)) m_pEnumBrowse = std::move(*result);
}

STDMETHODIMP OPCServer::XBrowse::get__NewEnum(IUnknown** Enum) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCBrowseServerAddressSpaceDisp));
    if (!s->m_pEnumBrowse)
        return ReportError(E_FAIL, L"nothing has been browsed yet", IID_IOPCBrowseServerAddressSpaceDisp);
    if (!Enum) return E_POINTER;
    *Enum = nullptr;
    auto* browse = new (std::nothrow) OPCBrowseEnum(s->m_pEnumBrowse.get());
    if (!browse) return E_FAIL;
    // The client's reference is the object's only one.
    browse->GetIEnumVARIANT()->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(Enum));
    browse->GetIEnumVARIANT()->Release();
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XBrowse::QueryOrganization(LONG* NameSpaceType) try {
    TALVORN_PART_ENTRY();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = QueryBrowse(Server(), &browse);
    if (FAILED(hr)) return hr;
    OPCNAMESPACETYPE value = static_cast<OPCNAMESPACETYPE>(0);
    hr = browse->QueryOrganization(&value);
    if (NameSpaceType) *NameSpaceType = static_cast<LONG>(value);
    return Server()->Forward(hr, IID_IOPCBrowseServerAddressSpaceDisp);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XBrowse::ChangeBrowsePosition(LONG BrowseDirection, BSTR Name) try {
    TALVORN_PART_ENTRY();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = QueryBrowse(Server(), &browse);
    if (FAILED(hr)) return hr;
    return Server()->Forward(browse->ChangeBrowsePosition(static_cast<OPCBROWSEDIRECTION>(BrowseDirection), Name),
                             IID_IOPCBrowseServerAddressSpaceDisp);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XBrowse::BrowseOPCItemIDs(LONG BrowseFilterType, BSTR FilterCriteria,
                                                  VARIANT DataTypeFilter, LONG AccessRightsFilter) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = QueryBrowse(s, &browse);
    if (FAILED(hr)) return hr;
    s->DropBrowseResult();
    // The filter is the low 16 bits of the value field, whatever the
    // VARIANT's own type says; for a variable passed by reference, of the
    // value it holds, not of the pointer to it.
    VARIANT filterValue;
    ArgumentValue(DataTypeFilter, &filterValue);
    const VARTYPE filter = static_cast<VARTYPE>(filterValue.iVal);
    ComPtr<IEnumString> result;
    hr = browse->BrowseOPCItemIDs(static_cast<OPCBROWSETYPE>(BrowseFilterType),
                                  FilterCriteria ? FilterCriteria : L"", filter,
                                  static_cast<DWORD>(AccessRightsFilter), result.put());
    s->HoldBrowseResult(hr, &result);
    return s->Forward(hr, IID_IOPCBrowseServerAddressSpaceDisp);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XBrowse::GetItemID(BSTR ItemDataID, BSTR* ItemID) try {
    TALVORN_PART_ENTRY();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = QueryBrowse(Server(), &browse);
    if (FAILED(hr)) return hr;
    if (!ItemID) return E_POINTER;
    CoTaskMemPtr<wchar_t> text;
    hr = browse->GetItemID(ItemDataID, text.put());
    // The caller always gets a string, also when the OPC server failed;
    // the text "E_FAIL" is what existing clients look for then.
    *ItemID = SysAllocString(text ? text.get() : L"E_FAIL");
    if (!*ItemID) return E_OUTOFMEMORY;
    return Server()->Forward(hr, IID_IOPCBrowseServerAddressSpaceDisp);
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XBrowse::BrowseAccessPaths(BSTR ItemID) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    HRESULT hr = QueryBrowse(s, &browse);
    if (FAILED(hr)) return hr;
    s->DropBrowseResult();
    ComPtr<IEnumString> result;
    hr = browse->BrowseAccessPaths(ItemID, result.put());
    s->HoldBrowseResult(hr, &result);
    return s->Forward(hr, IID_IOPCBrowseServerAddressSpaceDisp);
} TALVORN_CATCH_ALL

}  // namespace talvorn
