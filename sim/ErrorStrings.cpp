/*
 * Turns an HRESULT into a message for people. A fixed table is searched first and the system's
 * message table second, so the wording in the fixed table wins where both have one. System text is
 * copied into a std::wstring, its buffer is freed, and trailing line ends and blanks are cut off.
 * A code with no text in either place gives an empty string and a cleared flag, which lets the
 * caller tell the two outcomes apart.
 */
#include <cstdio>
#include <string>

#include "Server.h"

namespace talvorn::sim {
namespace {

struct Text {
    HRESULT hr;
    const wchar_t* text;
};

// Texts for the OPC codes, and for the common COM codes whose system
// message Wine may lack.
constexpr Text kTexts[] = {
    {OPC_E_INVALIDHANDLE, L"The handle is not valid."},
    {OPC_E_BADTYPE, L"The server cannot convert between the requested data type and the item's canonical data type."},
    {OPC_E_PUBLIC, L"The operation cannot be done on a public group."},
    {OPC_E_BADRIGHTS, L"The item's access rights do not allow this operation."},
    {OPC_E_UNKNOWNITEMID, L"The item ID is not in the server's address space."},
    {OPC_E_INVALIDITEMID, L"The item ID does not conform to the server's syntax."},
    {OPC_E_INVALIDFILTER, L"The filter string is not valid."},
    {OPC_E_UNKNOWNPATH, L"The item's access path is not known to the server."},
    {OPC_E_RANGE, L"The value is out of range."},
    {OPC_E_DUPLICATENAME, L"The name is already in use."},
    {OPC_S_UNSUPPORTEDRATE, L"The server does not support the requested rate and uses the closest rate it supports."},
    {OPC_S_CLAMP, L"The value was accepted but the output was clamped."},
    {OPC_S_INUSE, L"The object still has references; it is removed when they are released."},
    {OPC_E_INVALIDCONFIGFILE, L"The server's configuration file has an invalid format."},
    {OPC_E_NOTFOUND, L"The requested object was not found."},
    {S_OK, L"The operation succeeded."},
    {S_FALSE, L"The operation succeeded partly."},
    {E_FAIL, L"Unspecified error."},
    {E_INVALIDARG, L"One or more arguments are not valid."},
    {E_OUTOFMEMORY, L"Not enough memory."},
    {E_NOTIMPL, L"Not implemented."},
    {E_NOINTERFACE, L"No such interface supported."},
    {E_POINTER, L"Invalid pointer."},
    {E_UNEXPECTED, L"Catastrophic failure."},
    {E_ACCESSDENIED, L"Access is denied."},
    {CONNECT_E_NOCONNECTION, L"There is no advise connection with this identifier."},
    {CONNECT_E_ADVISELIMIT, L"The connection limit has been reached."},
    {OLE_E_NOCONNECTION, L"There is no advise connection with this identifier."},
    {DV_E_FORMATETC, L"Invalid FORMATETC structure."},
    {DV_E_TYMED, L"Invalid storage medium."},
    {DISP_E_TYPEMISMATCH, L"Type mismatch."},
    {DISP_E_OVERFLOW, L"Out of present range."},
};

}  // namespace

// known must point to a bool, as it is written without a null check. It starts as true and is
// cleared only when both lookups have failed.
std::wstring ErrorText(HRESULT hr, bool* known) {
    *known = true;
    for (const auto& t : kTexts)
        if (t.hr == hr) return t.text;
    // Ordinary Win32 and COM codes: the system's message table.
    DWORD code = static_cast<DWORD>(hr);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function stores a pointer to its own buffer here,
    // hence the cast of the pointer's address.
    wchar_t* buffer = nullptr;
    // No insert arguments are passed, so FORMAT_MESSAGE_IGNORE_INSERTS is needed to leave
    // sequences such as %1 in the text untouched.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // A wrapped Win32 error is tried again by its bare code: 0x80070002 becomes 2.
    if (!n && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        code = HRESULT_CODE(hr);
        n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    }
    if (n && buffer) {
        // n counts the characters without the terminator.
        std::wstring text(buffer, n);
        LocalFree(buffer);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
        // A message of nothing but blanks counts as unknown.
        if (!text.empty()) return text;
    }
    *known = false;
    return {};
}

}  // namespace talvorn::sim
