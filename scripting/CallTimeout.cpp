// CallTimeout: the companion's way to the call timeout of TALVORN's server
// objects. The bound is TALVORN.dll's, read when a server object is made;
// the companion is another module of the process and reaches it through
// the process's environment variable TALVORN_CALL_TIMEOUT (decimal
// milliseconds), which TALVORN.dll reads before its class key's DWORD
// CallTimeout. Threading: any thread (the environment is the process's).
#include <windows.h>

#include <cwchar>
#include <string>

#include "scripting/ErrorDescription.h"
#include "scripting/ScriptCompanion.h"

namespace talvorn_script {

namespace {

const wchar_t kVariable[] = L"TALVORN_CALL_TIMEOUT";
const DWORD kDefaultMs = 60000;

// What TALVORN.dll gives a server object made now, as far as it can be told
// from outside: the variable, else the class key's value, else the default.
DWORD CurrentBound() {
    wchar_t text[16] = {};
    const DWORD length = GetEnvironmentVariableW(kVariable, text, 16);
    if (length > 0 && length < 16) {
        wchar_t* end = nullptr;
        const unsigned long ms = wcstoul(text, &end, 10);
        if (end && *end == L'\0' && end != text) return static_cast<DWORD>(ms);
    }
    wchar_t guid[40] = {};
    if (!StringFromGUID2(LIBID_TALVORN, guid, 40)) return kDefaultMs;
    const std::wstring key = std::wstring(L"CLSID\\") + guid;
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return kDefaultMs;
    const LONG rc = RegQueryValueExW(h, L"CallTimeout", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : kDefaultMs;
}

}  // namespace

STDMETHODIMP ScriptCompanion::get_CallTimeout(LONG* Milliseconds) {
    if (!Milliseconds) return E_POINTER;
    *Milliseconds = static_cast<LONG>(CurrentBound());
    return S_OK;
}

STDMETHODIMP ScriptCompanion::put_CallTimeout(LONG Milliseconds) {
    if (Milliseconds < 0) return Fail(E_INVALIDARG, L"the call timeout is a number of milliseconds, 0 or more");
    wchar_t text[16] = {};
    swprintf(text, 16, L"%lu", static_cast<unsigned long>(Milliseconds));
    if (!SetEnvironmentVariableW(kVariable, text))
        return Fail(HRESULT_FROM_WIN32(GetLastError()), L"the call timeout cannot be set");
    return S_OK;
}

}  // namespace talvorn_script
