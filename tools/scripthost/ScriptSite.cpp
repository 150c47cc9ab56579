/*
 * Acts as a script engine's view of its host: it hands out the WScript object by name and turns
 * engine errors into lines on standard error. OnScriptError gathers the exception data and
 * position, records the failure in the shared HostState and prints what FormatScriptError builds.
 * Errors that arrive after a quit or a timeout has been settled are dropped, so the state has to
 * be settled before the engine reports the error that unwinds the script. The site keeps its own
 * reference to the WScript object but only borrows the HostState, which must outlive it.
 */
#include "tools/scripthost/ScriptSite.h"

#include "tools/common/ConsoleOut.h"

namespace talvorn::tools {
namespace {

// Texts for the codes Wine's engines report without a description. The
// system's message table under Wine lacks most of them (and calls E_FAIL
// "Call failed").
const wchar_t* KnownText(HRESULT hr) {
    struct Known {
        HRESULT hr;
        const wchar_t* text;
    };
    static const Known known[] = {
        {E_FAIL, L"Unspecified error"},
        {E_NOTIMPL, L"Not implemented"},
        {E_INVALIDARG, L"Invalid argument"},
        {E_OUTOFMEMORY, L"Out of memory"},
        {E_NOINTERFACE, L"No such interface supported"},
        {E_POINTER, L"Invalid pointer"},
        {E_ACCESSDENIED, L"Access is denied"},
        {REGDB_E_CLASSNOTREG, L"Class not registered"},
        {CO_E_CLASSSTRING, L"Invalid class string"},
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), L"The RPC server is unavailable"},
        {DISP_E_MEMBERNOTFOUND, L"Object doesn't support this property or method"},
        {DISP_E_PARAMNOTFOUND, L"Parameter not found"},
        {DISP_E_TYPEMISMATCH, L"Type mismatch"},
        {DISP_E_UNKNOWNNAME, L"Unknown name"},
        {DISP_E_NONAMEDARGS, L"Named arguments not supported"},
        {DISP_E_BADVARTYPE, L"Variable uses an Automation type not supported"},
        {DISP_E_EXCEPTION, L"Exception occurred"},
        {DISP_E_OVERFLOW, L"Overflow"},
        {DISP_E_BADINDEX, L"Subscript out of range"},
        {DISP_E_ARRAYISLOCKED, L"This array is fixed or temporarily locked"},
        {DISP_E_BADPARAMCOUNT, L"Wrong number of arguments or invalid property assignment"},
        {DISP_E_PARAMNOTOPTIONAL, L"Argument not optional"},
        {DISP_E_NOTACOLLECTION, L"Object not a collection"},
        {DISP_E_DIVBYZERO, L"Division by zero"},
    };
    for (const Known& k : known)
        if (k.hr == hr) return k.text;
    return nullptr;
}

// Returns an empty string when neither the table nor the system knows the code; FormatScriptError
// copes with that.
std::wstring SystemText(HRESULT hr) {
    if (const wchar_t* text = KnownText(hr)) return text;
    wchar_t* buf = nullptr;
    // The call allocates the buffer itself, so it is given the address of buf, and LocalFree must
    // release it. IGNORE_INSERTS is needed because no values are supplied for placeholders such as
    // %1 in a message.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    // System messages end in a full stop and a line break, which would split the one-line report
    // before the code that follows the text.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return text;
}

std::wstring Bstr(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// An EXCEPINFO whose strings are freed with it.
struct OwnedExcepInfo {
    // Starts zeroed so that the destructor frees only null pointers if the engine fills in
    // nothing. Copying is disabled because two owners would free the same strings.
    EXCEPINFO info = {};
    OwnedExcepInfo() = default;
    OwnedExcepInfo(const OwnedExcepInfo&) = delete;
    OwnedExcepInfo& operator=(const OwnedExcepInfo&) = delete;
    ~OwnedExcepInfo() {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
};

}  // namespace

std::wstring FormatScriptError(const std::wstring& file, ULONG line, LONG column, const EXCEPINFO& info) {
    HRESULT hr = info.scode;
    // An EXCEPINFO identifies its error by either scode or wCode. A wCode of 13 becomes
    // 0x800A000D; with neither set, E_FAIL stands in.
    if (hr == 0 && info.wCode != 0) hr = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, info.wCode);
    if (hr == 0) hr = E_FAIL;
    // Wine's VBScript leaves the description empty for its compilation errors
    // and for many runtime errors; the source ("Microsoft VBScript
    // compilation error") and the text of the code say what there is to say.
    std::wstring description = Bstr(info.bstrDescription);
    if (description.empty()) {
        std::wstring source = Bstr(info.bstrSource), system = SystemText(hr);
        // With the source "Microsoft VBScript runtime error" and DISP_E_TYPEMISMATCH this gives
        // "Microsoft VBScript runtime error: Type mismatch". If one part is empty the other stands
        // alone, without the colon.
        description = source;
        if (!system.empty()) description += (description.empty() ? L"" : L": ") + system;
        if (description.empty()) description = L"script error";
    }
    wchar_t code[16];
    swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return file + L"(" + std::to_wstring(line + 1) + L", " + std::to_wstring(column + 1) + L"): " + description +
           L" (" + code + L")";
}

ScriptSite::ScriptSite(const std::wstring& scriptPath, WScriptObject* wscript, HostState* state)
    : m_scriptPath(scriptPath), m_wscript(wscript), m_state(state) {
    m_wscript->AddRef();
}

ScriptSite::~ScriptSite() { m_wscript->Release(); }

STDMETHODIMP ScriptSite::QueryInterface(REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    // Both base interfaces contain an IUnknown. COM identity requires the same pointer for each
    // IUnknown query, so it is always taken from the IActiveScriptSite side.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IActiveScriptSite)) {
        *ppv = static_cast<IActiveScriptSite*>(this);
    } else if (IsEqualIID(iid, IID_IActiveScriptSiteWindow)) {
        *ppv = static_cast<IActiveScriptSiteWindow*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) ScriptSite::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }

STDMETHODIMP_(ULONG) ScriptSite::Release() {
    LONG n = InterlockedDecrement(&m_refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP ScriptSite::GetLCID(LCID*) { return E_NOTIMPL; }   // the user's default

STDMETHODIMP ScriptSite::GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) {
    // The outputs are cleared before any check, so that each failure path leaves null pointers
    // behind.
    if (item) *item = nullptr;
    if (info) *info = nullptr;
    if (!name) return E_INVALIDARG;
    if (CompareStringOrdinal(name, -1, L"WScript", -1, TRUE) != CSTR_EQUAL &&
        CompareStringOrdinal(name, -1, L"WSH", -1, TRUE) != CSTR_EQUAL)
        return TYPE_E_ELEMENTNOTFOUND;
    // This comes before the object is handed out, so a request for both the object and its type
    // information fails without taking a reference.
    if (mask & SCRIPTINFO_ITYPEINFO) return TYPE_E_ELEMENTNOTFOUND;   // late bound only
    if (mask & SCRIPTINFO_IUNKNOWN) {
        if (!item) return E_POINTER;
        // This reference belongs to the engine, apart from the one the site holds until its
        // destructor.
        m_wscript->AddRef();
        *item = static_cast<IDispatch*>(m_wscript);
    }
    return S_OK;
}

STDMETHODIMP ScriptSite::GetDocVersionString(BSTR*) { return E_NOTIMPL; }
STDMETHODIMP ScriptSite::OnScriptTerminate(const VARIANT*, const EXCEPINFO*) { return S_OK; }
STDMETHODIMP ScriptSite::OnStateChange(SCRIPTSTATE) { return S_OK; }

// Returning S_OK reports the error to the engine as handled, both when it is printed and when it
// is dropped.
STDMETHODIMP ScriptSite::OnScriptError(IActiveScriptError* error) {
    // The error Quit raises to unwind the script, or the one a stopped Sleep
    // raises at the time limit, is not the script's fault.
    if (m_state->quitRequested() || m_state->timedOut()) return S_OK;
    if (!error) return E_POINTER;
    OwnedExcepInfo owned;
    EXCEPINFO& info = owned.info;
    error->GetExceptionInfo(&info);
    // An engine may put off building the strings until they are wanted; this callback fills them
    // in and has to run before the text is formatted.
    if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;
    // Without a known position the report shows (1, 1), because FormatScriptError adds one to both
    // zeros.
    if (FAILED(error->GetSourcePosition(&context, &line, &column))) line = 0, column = 0;
    m_state->NoteScriptError();
    WriteLine(Stream::Err, FormatScriptError(m_scriptPath, line, column, info));
    return S_OK;
}

STDMETHODIMP ScriptSite::OnEnterScript() { return S_OK; }
STDMETHODIMP ScriptSite::OnLeaveScript() { return S_OK; }

// A null window returned with S_OK tells the engine to go ahead without an owner for its boxes.
STDMETHODIMP ScriptSite::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = nullptr;   // boxes belong to the desktop; the watcher dismisses them
    return S_OK;
}

STDMETHODIMP ScriptSite::EnableModeless(BOOL) { return S_OK; }

}  // namespace talvorn::tools
