// CallTimeout: the companion's way to the call timeout of TALVORN's server
// objects. The bound is TALVORN.dll's, read when a server object is made;
// the companion is another module of the process and reaches it through
// the process's environment variable TALVORN_CALL_TIMEOUT (decimal
// milliseconds), which TALVORN.dll reads before its class key's DWORD
// CallTimeout. Threading: any thread (the environment is the process's).
#include <windows.h>

#include <cwchar>

#include "scripting/ErrorDescription.h"
#include "scripting/ScriptCompanion.h"
#include "server/CallTimeoutSetting.h"

namespace talvorn_script {

STDMETHODIMP ScriptCompanion::get_CallTimeout(LONG* Milliseconds) {
    if (!Milliseconds) return E_POINTER;
    // What TALVORN.dll gives a server object made now, as far as it can be
    // told from outside: the variable, else the class key's value, else
    // the default.
    *Milliseconds = static_cast<LONG>(talvorn::ReadCallTimeoutSetting(LIBID_TALVORN));
    return S_OK;
}

STDMETHODIMP ScriptCompanion::put_CallTimeout(LONG Milliseconds) {
    if (Milliseconds < 0) return Fail(E_INVALIDARG, L"the call timeout is a number of milliseconds, 0 or more");
    wchar_t text[16] = {};
    swprintf(text, 16, L"%lu", static_cast<unsigned long>(Milliseconds));
    if (!SetEnvironmentVariableW(talvorn::kCallTimeoutVariable, text))
        return Fail(HRESULT_FROM_WIN32(GetLastError()), L"the call timeout cannot be set");
    return S_OK;
}

}  // namespace talvorn_script
