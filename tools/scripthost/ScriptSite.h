// The host side of one script engine: names the `WScript` (and `WSH`)
// item, reports script errors as
//     file(line, col): description (0xHRESULT)
// on standard error (line and column 1-based), and answers the engine's
// window questions (no window: message boxes are owned by the desktop).
// Ownership: reference counted; holds one reference to the WScript object.
// Threading: the script thread only.
#pragma once
#include <activscp.h>

#include <string>

#include "tools/scripthost/HostState.h"
#include "tools/scripthost/WScriptObject.h"

namespace talvorn::tools {

class ScriptSite final : public IActiveScriptSite, public IActiveScriptSiteWindow {
public:
    ScriptSite(const std::wstring& scriptPath, WScriptObject* wscript, HostState* state);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IActiveScriptSite
    STDMETHODIMP GetLCID(LCID* lcid) override;
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override;
    STDMETHODIMP GetDocVersionString(BSTR* version) override;
    STDMETHODIMP OnScriptTerminate(const VARIANT* result, const EXCEPINFO* excep) override;
    STDMETHODIMP OnStateChange(SCRIPTSTATE state) override;
    STDMETHODIMP OnScriptError(IActiveScriptError* error) override;
    STDMETHODIMP OnEnterScript() override;
    STDMETHODIMP OnLeaveScript() override;
    // IActiveScriptSiteWindow
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP EnableModeless(BOOL enable) override;

private:
    ~ScriptSite();
    LONG m_refs = 1;
    std::wstring m_scriptPath;
    WScriptObject* m_wscript;   // one reference, released in the destructor
    HostState* m_state;
};

// The text printed for one script error (without the line end). Kept apart
// from the site so that the wording rules can be read in one place.
std::wstring FormatScriptError(const std::wstring& file, ULONG line, LONG column, const EXCEPINFO& info);

}  // namespace talvorn::tools
