// Server information members of IOPCServerDisp: status times, versions,
// vendor text, error texts and the not-implemented slots.
#include "frame/DateTime.h"
#include "frame/ErrorInfo.h"
#include "frame/Result.h"
#include "frame/Scoped.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// A FILETIME that cannot be converted reports 0.0 (the members still
// succeed).
DATE ToDate(const FILETIME& ft) {
    // Set before the call because the conversion's result is not looked at; 0.0 read as a DATE is
    // midnight on 30 December 1899.
    DATE d = 0.0;
    FileTimeToLocalDate(ft, &d);
    return d;
}

}  // namespace

STDMETHODIMP OPCServer::XServer::get_StartTime(DATE* StartTime) try {
    // Answers from the status block already held, as the version and vendor members do. Only
    // get_CurrentTime and get_LastUpdateTime fetch a new one first.
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    // The connection is checked before the pointer, so a null StartTime on an object without
    // status gets NoStatus's answer, not E_POINTER.
    if (!s->m_pOPCServer || !s->m_pServerStatus) return s->NoStatus(IID_IOPCServerDisp);
    if (!StartTime) return E_POINTER;
    *StartTime = ToDate(s->m_pServerStatus->ftStartTime);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_CurrentTime(DATE* CurrentTime) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    HRESULT hrStatus = S_OK;
    // The short circuit matters: without a connection RefetchStatus is not called and NoStatus
    // receives the initial S_OK; after a failed fetch it receives that fetch's own code.
    if (!s->m_pOPCServer || !s->RefetchStatus(&hrStatus)) return s->NoStatus(IID_IOPCServerDisp, hrStatus);
    if (!CurrentTime) return E_POINTER;
    *CurrentTime = ToDate(s->m_pServerStatus->ftCurrentTime);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_LastUpdateTime(DATE* LastUpdateTime) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    HRESULT hrStatus = S_OK;
    // Each of the two members fetches for itself, so a client reading CurrentTime and then
    // LastUpdateTime may see values from two different status blocks.
    if (!s->m_pOPCServer || !s->RefetchStatus(&hrStatus)) return s->NoStatus(IID_IOPCServerDisp, hrStatus);
    if (!LastUpdateTime) return E_POINTER;
    *LastUpdateTime = ToDate(s->m_pServerStatus->ftLastUpdateTime);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_MajorVersion(short* MajorVersion) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    if (!s->m_pOPCServer || !s->m_pServerStatus) return s->NoStatus(IID_IOPCServerDisp);
    if (!MajorVersion) return E_POINTER;
    *MajorVersion = static_cast<short>(s->m_pServerStatus->wMajorVersion);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_MinorVersion(short* MinorVersion) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    if (!s->m_pOPCServer || !s->m_pServerStatus) return s->NoStatus(IID_IOPCServerDisp);
    if (!MinorVersion) return E_POINTER;
    *MinorVersion = static_cast<short>(s->m_pServerStatus->wMinorVersion);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_BuildNumber(short* BuildNumber) try {
    // The status holds the number as an unsigned 16-bit WORD and the property type is a signed
    // short, so numbers above 32767 come out negative: 40000 reads as -25536. The major and minor
    // versions are cast the same way.
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    if (!s->m_pOPCServer || !s->m_pServerStatus) return s->NoStatus(IID_IOPCServerDisp);
    if (!BuildNumber) return E_POINTER;
    *BuildNumber = static_cast<short>(s->m_pServerStatus->wBuildNumber);
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::get_VendorInfo(BSTR* VendorInfo) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    if (!s->m_pOPCServer || !s->m_pServerStatus) return s->NoStatus(IID_IOPCServerDisp);
    if (!VendorInfo) return E_POINTER;
    const wchar_t* vendor = s->m_pServerStatus->szVendorInfo;
    // Only a null pointer selects the default text; an empty vendor string is passed on as empty.
    // SysAllocString makes a copy, so the caller frees its own BSTR and the status block keeps its
    // string.
    BSTR b = SysAllocString(vendor ? vendor : L"Morrick Haldertwinex OPC Server");
    if (!b) return E_OUTOFMEMORY;
    *VendorInfo = b;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::GetErrorString(LONG ErrorCode, LONG Locale, BSTR* ErrorString) try {
    TALVORN_PART_ENTRY();
    OPCServer* s = Server();
    TALVORN_RETURN_IF_FAILED(RequireConnection(s, s->m_pOPCServer, IID_IOPCServerDisp));
    // Owns the string the OPC server allocates, so it is released on every way out below, the
    // early returns included.
    CoTaskMemPtr<wchar_t> text;
    // The call's own result is not examined: only the text counts.
    s->m_pOPCServer->GetErrorString(static_cast<HRESULT>(ErrorCode), static_cast<LCID>(Locale), text.put());
    // Tested before ErrorString, so a null pointer is reported as E_POINTER only when a text was
    // found.
    if (!text) return ReportError(E_FAIL, L"the OPC server has no text for this code", IID_IOPCServerDisp);
    if (!ErrorString) return E_POINTER;
    // Copied because an Automation client frees a BSTR with SysFreeString, while the server's text
    // comes from COM's task allocator.
    BSTR b = SysAllocString(text.get());
    if (!b) return E_OUTOFMEMORY;
    *ErrorString = b;
    return S_OK;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::Reserved1(LONG) try {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::Reserved2(LONG) try {
    TALVORN_PART_ENTRY();
    // Deliberately E_FAIL when connected: existing clients test for it.
    return Server()->m_pOPCServer ? E_FAIL : E_NOTIMPL;
} TALVORN_CATCH_ALL

STDMETHODIMP OPCServer::XServer::Reserved3(LONG, LONG) try {
    TALVORN_PART_ENTRY();
    // Deliberately S_OK, connected or not, unlike its neighbours: existing
    // clients call it and must not see a failure.
    return S_OK;
} TALVORN_CATCH_ALL

}  // namespace talvorn
