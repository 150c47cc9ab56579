#include "frame/ErrorInfo.h"

#include <oleauto.h>

#include <cwchar>

#include "frame/ComPtr.h"

namespace talvorn {

const wchar_t kErrorSource[] = L"OPC.Corvalinte";
const wchar_t kTextNoConnection[] = L"no connection to the OPC server";
const wchar_t kTextGroupRemoved[] = L"the group has been removed";
const wchar_t kTextItemRemoved[] = L"the item has been removed";
const wchar_t kTextNoResults[] = L"the OPC server answered without its result arrays";

namespace {

// Texts for the activation and interface codes a client most often meets
// here; the system's message table does not have them everywhere.
const wchar_t* OwnText(HRESULT hr) {
    switch (static_cast<unsigned long>(hr)) {
        case 0x80040154ul: return L"class not registered";                       // REGDB_E_CLASSNOTREG
        case 0x80040152ul: return L"a registry key of the class is missing";    // REGDB_E_KEYMISSING
        case 0x80040111ul: return L"class not available from this module";      // CLASS_E_CLASSNOTAVAILABLE
        case 0x80080005ul: return L"the server process could not be started";   // CO_E_SERVER_EXEC_FAILURE
        case 0x800401F5ul: return L"the server application was not found";      // CO_E_APPNOTFOUND
        case 0x800401F0ul: return L"COM is not initialised on this thread";     // CO_E_NOTINITIALIZED
        case 0x80004002ul: return L"no such interface supported";               // E_NOINTERFACE
        case 0x8002801Dul: return L"the type library is not registered";        // TYPE_E_LIBNOTREGISTERED
        default: return nullptr;
    }
}

// The system's message text for hr, first letter lowered and the trailing
// full stop and line breaks cut, so it reads inside a sentence of ours;
// null when the system has none.
BSTR SystemText(HRESULT hr) {
    if (const wchar_t* own = OwnText(hr)) return SysAllocString(own);
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
    if (!n || !text) return nullptr;
    size_t len = wcslen(text);
    while (len && (text[len - 1] == L'\r' || text[len - 1] == L'\n' || text[len - 1] == L' ' ||
                   text[len - 1] == L'.'))
        --len;
    BSTR b = nullptr;
    if (len) {
        b = SysAllocStringLen(text, static_cast<UINT>(len));
        // "Unspecified error" inside "...: unspecified error": lower only a
        // capital followed by a small letter, so "OLE" or "RPC" stay.
        if (b && len > 1 && iswupper(b[0]) && iswlower(b[1])) b[0] = towlower(b[0]);
    }
    LocalFree(text);
    return b;
}

BSTR Concat(const wchar_t* a, const wchar_t* b, const wchar_t* c) {
    const size_t la = wcslen(a), lb = wcslen(b), lc = wcslen(c);
    BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(la + lb + lc));
    if (!out) return nullptr;
    wmemcpy(out, a, la);
    wmemcpy(out + la, b, lb);
    wmemcpy(out + la + lb, c, lc);
    return out;
}

}  // namespace

HRESULT ReportError(HRESULT hr, const wchar_t* description, REFIID iid) {
    FrameThreadState* thread = ThisThreadFrame();
    ++thread->dwErrorReports;
    thread->bErrorPending = true;
    ComPtr<ICreateErrorInfo> create;
    ComPtr<IErrorInfo> info;
    if (FAILED(CreateErrorInfo(create.put())) || !create ||
        FAILED(create->QueryInterface(IID_IErrorInfo, info.put_void())) || !info) {
        SetErrorInfo(0, nullptr);
        return hr;
    }
    create->SetGUID(iid);
    create->SetSource(const_cast<LPOLESTR>(kErrorSource));
    create->SetDescription(const_cast<LPOLESTR>(description ? description : L""));
    SetErrorInfo(0, info.get());
    return hr;
}

HRESULT ReportErrorBstr(HRESULT hr, BSTR description, REFIID iid) {
    if (description) return ReportError(hr, description, iid);
    BSTR text = DescribeHresult(hr);
    ReportError(hr, text ? text : L"", iid);
    SysFreeString(text);
    return hr;
}

DWORD ErrorReportCount() { return ThisThreadFrame()->dwErrorReports; }

void ForgetReportedError() {
    ThisThreadFrame()->bErrorPending = false;
    SetErrorInfo(0, nullptr);
}

bool IsOpcCode(HRESULT hr) { return HRESULT_FACILITY(hr) == FACILITY_ITF; }

bool ScriptEnginesTranslate(HRESULT hr) {
    // Kept wide on purpose: leaving a code undescribed costs a text the
    // engine supplies anyway, describing a translated one would change the
    // number scripts test.
    switch (HRESULT_FACILITY(hr)) {
        case FACILITY_DISPATCH:   // DISP_E_*, TYPE_E_*
        case FACILITY_STORAGE:    // STG_E_*
            return true;
        default:
            break;
    }
    switch (static_cast<unsigned long>(hr)) {
        case 0x80004001ul:   // E_NOTIMPL
        case 0x80004002ul:   // E_NOINTERFACE
        case 0x80070005ul:   // E_ACCESSDENIED
        case 0x8007000Eul:   // E_OUTOFMEMORY
        case 0x80070057ul:   // E_INVALIDARG
        case 0x800706BAul:   // RPC_S_SERVER_UNAVAILABLE
        case 0x80080005ul:   // CO_E_SERVER_EXEC_FAILURE
            return true;
        default:
            // REGDB_E_*, CO_E_*, MK_E_* (class registration and creation)
            return (static_cast<unsigned long>(hr) & 0xFFFFFF00ul) == 0x80040100ul ||
                   (static_cast<unsigned long>(hr) & 0xFFFFFFF0ul) == 0x800401E0ul ||
                   (static_cast<unsigned long>(hr) & 0xFFFFFFF0ul) == 0x800401F0ul;
    }
}

BSTR DescribeHresult(HRESULT hr) {
    wchar_t code[16];
    swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    BSTR text = SystemText(hr);
    BSTR out = text ? Concat(text, L" (", code) : Concat(L"the call failed with ", code, L"");
    SysFreeString(text);
    if (!out || !text) return out;
    BSTR closed = Concat(out, L")", L"");
    SysFreeString(out);
    return closed;
}

BSTR DescribeWithCode(const wchar_t* prefix, HRESULT hr) {
    wchar_t code[20];
    swprintf(code, 20, L" (0x%08lX)", static_cast<unsigned long>(hr));
    BSTR text = SystemText(hr);
    BSTR out = text ? Concat(prefix, L": ", text) : Concat(prefix, L"", L"");
    SysFreeString(text);
    if (!out) return nullptr;
    BSTR withCode = Concat(out, code, L"");
    SysFreeString(out);
    return withCode;
}

void FillExcepInfo(EXCEPINFO* excepinfo, HRESULT hr, BSTR description) {
    if (!excepinfo) {
        SysFreeString(description);
        return;
    }
    SysFreeString(excepinfo->bstrSource);
    SysFreeString(excepinfo->bstrDescription);
    SysFreeString(excepinfo->bstrHelpFile);
    *excepinfo = EXCEPINFO{};
    excepinfo->scode = hr;
    // Without a description the caller's own text for hr stands; a source
    // alone would only hide it.
    if (!description) return;
    excepinfo->bstrSource = SysAllocString(kErrorSource);
    excepinfo->bstrDescription = description;
}

}  // namespace talvorn
