/*
 * Gives scripts readable errors in two ways. Fail leaves a text on the calling thread's error
 * object and hands the code back for the caller to return. DescribeResult turns a code into a
 * text, asking the OPC server, then Windows, and falling back to the hex number. The two share no
 * state.
 */
#include "scripting/ErrorDescription.h"

#include <oleauto.h>

#include <cwchar>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"

namespace talvorn_script {

using talvorn::ComPtr;

HRESULT Fail(HRESULT hr, const std::wstring& description) {
    ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.put())) && create) {
        create->SetSource(const_cast<LPOLESTR>(L"TALVORN.ScriptCompanion"));
        create->SetDescription(const_cast<LPOLESTR>(description.c_str()));
        ComPtr<IErrorInfo> info;
        // SetErrorInfo takes a reference of its own, so both local pointers may go. If a step
        // fails, hr still goes back, only without a text.
        if (SUCCEEDED(create.query(IID_IErrorInfo, &info)) && info) SetErrorInfo(0, info.get());
    }
    return hr;
}

std::wstring DescribeResult(IOPCServerDisp* server, HRESULT hr) {
    if (hr == S_OK) return std::wstring();
    if (server) {
        // The OPC server knows its own codes; a code it has no text for
        // gives E_FAIL here, which must not become the item's text.
        talvorn::ScopedBstr text;
        if (SUCCEEDED(server->GetErrorString(hr, 0, text.put())) && text.get() && *text.get()) {
            std::wstring out(text.get());
            while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ')) out.pop_back();
            return out;
        }
    }
    wchar_t* message = nullptr;
    // Windows allocates the buffer here, hence the LocalFree below. IGNORE_INSERTS leaves marks
    // such as %1 alone, as there are no arguments to fill them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring out;
    if (n && message) {
        out.assign(message, n);
        while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ')) out.pop_back();
    }
    if (message) LocalFree(message);
    if (out.empty()) {
        wchar_t code[16];
        swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
        out = code;
    }
    return out;
}

}  // namespace talvorn_script
