/*
 * Turns the OPC server's text for a code into one BSTR, trimmed of trailing line breaks and ending
 * in the hexadecimal code.
 */
#include "frame/ErrorText.h"

#include <oleauto.h>

#include <cwchar>

#include "frame/Scoped.h"

namespace talvorn {

BSTR OpcServerErrorText(IOPCServer* server, HRESULT hr, LCID lcid) {
    if (!server) return nullptr;
    CoTaskMemPtr<wchar_t> text;
    if (FAILED(server->GetErrorString(hr, lcid, text.put())) || !text || !text.get()[0]) return nullptr;
    size_t len = wcslen(text.get());
    // Servers commonly end their texts with a line break.
    while (len && (text.get()[len - 1] == L'\r' || text.get()[len - 1] == L'\n')) --len;
    wchar_t code[20];
    const int n = swprintf(code, 20, L" (0x%08lX)", static_cast<unsigned long>(hr));
    // n is 13, as in " (0xC0040007)"; SysAllocStringLen adds the terminating null itself, so len +
    // n leaves no gap.
    BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(len + n));
    if (!b) return nullptr;
    wmemcpy(b, text.get(), len);
    wmemcpy(b + len, code, n);
    return b;
}

}  // namespace talvorn
