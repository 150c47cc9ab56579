/*
 * Answers the calls a script makes on its host object. Members pairs the names a script may use
 * with dispatch ids, and Call turns an id into a property value or a handler such as Echo, Sleep,
 * Quit or CreateObject; handlers report failure through RaiseScriptError. The HostState is shared
 * with the watchdog: Quit records its request there, Sleep waits on its stop event, and Call looks
 * at it before anything else. Quit can interrupt the engine only between SetEngine with an engine
 * and SetEngine with null; outside that span it relies on the error it raises.
 */
#include "tools/scripthost/WScriptObject.h"

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "tools/common/ConsoleOut.h"
#include "tools/scripthost/Arguments.h"

namespace talvorn::tools {
namespace {

// kName takes DISPID_VALUE, which makes Name the default member: a script that uses the object as
// a plain value gets the host's name. The remaining ids count up from 1, and each must have both a
// row in Members and a case in Call.
enum : DISPID {
    kName = DISPID_VALUE,
    kEcho = 1,
    kSleep,
    kQuit,
    kArguments,
    kScriptName,
    kScriptFullName,
    kCreateObject,
    kFullName,
    kPath,
    kVersion,
    kInteractive,
    kTimeout,
};

// What Quit raises to unwind the script; never shown (the site ignores
// errors once a quit was requested).
const HRESULT kQuitUnwind = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0201);

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // n is the length without the terminator; a failed call leaves it 0 and the result is an empty
    // string.
    return std::wstring(path, n);
}

std::wstring FileNamePart(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    // Without a separator the whole path is the name; "C:\jobs\a.vbs" gives "a.vbs".
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring DirectoryPart(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    // The separator itself is dropped: "C:\host\run.exe" gives "C:\host".
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

bool PumpMessages(ULONGLONG deadline) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        // Tested after a dispatch, not before, so even Sleep(0), whose deadline has already been
        // reached, lets one waiting message through.
        if (deadline && GetTickCount64() >= deadline) break;
    }
    return true;
}

WScriptObject* WScriptObject::Create(const ScriptInfo& info, HostState* state) {
    return new WScriptObject(info, state);
}

const std::vector<DispatchObject::Member>& WScriptObject::Members() const {
    // Built on the first call and shared by all instances, so the returned reference stays valid.
    // A name listed here without a case in Call would end in DISP_E_MEMBERNOTFOUND.
    static const std::vector<Member> members = {
        {L"Name", kName},
        {L"Echo", kEcho},
        {L"Sleep", kSleep},
        {L"Quit", kQuit},
        {L"Arguments", kArguments},
        {L"ScriptName", kScriptName},
        {L"ScriptFullName", kScriptFullName},
        {L"CreateObject", kCreateObject},
        {L"FullName", kFullName},
        {L"Path", kPath},
        {L"Version", kVersion},
        {L"Interactive", kInteractive},
        {L"Timeout", kTimeout},
    };
    return members;
}

HRESULT WScriptObject::Call(DISPID id, WORD, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                            EXCEPINFO* excep) {
    // This comes before the id is examined, so after a Quit even reading a property such as
    // WScript.Name ends the process with the recorded exit code.
    if (m_state->quitRequested()) {
        // The script caught the error Quit raised and went on: Quit still
        // means the end, as it does in other script hosts.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(m_state->exitCode()));
    }
    if (put && id != kInteractive) return DISP_E_MEMBERNOTFOUND;   // everything else is read-only
    switch (id) {
    case kEcho: return Echo(args, excep);
    case kSleep: return Sleep(args, excep);
    case kQuit: return Quit(args, excep);
    case kCreateObject: return CreateObject(args, result, excep);
    case kArguments: {
        // Each use of Arguments builds a new collection from the stored strings; if nobody takes
        // it over, the smart pointer releases it on the way out.
        ComPtr<ArgumentsObject> list = ComPtr<ArgumentsObject>::Attach(ArgumentsObject::Create(m_info.arguments));
        if (args.empty()) {
            if (result) {
                result->vt = VT_DISPATCH;
                result->pdispVal = list.detach();
            }
            return S_OK;
        }
        // `WScript.Arguments(0)`: the engine hands the index to the property;
        // it belongs to the collection's default member.
        std::vector<VARIANT> reversed;
        // args is in script order while DISPPARAMS wants the last argument first, hence the
        // backward walk. The VARIANTs are copied bit by bit and own nothing, so they must not be
        // cleared here, and the caller's values have to outlive the Invoke.
        for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(**it);
        DISPPARAMS dp = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        return list->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &dp,
                            result, excep, nullptr);
    }
    case kName: return ReturnString(result, L"TALVORN Script Host");
    case kScriptName: return ReturnString(result, FileNamePart(m_info.fullName));
    case kScriptFullName: return ReturnString(result, m_info.fullName);
    case kFullName: return ReturnString(result, ModulePath());
    case kPath: return ReturnString(result, DirectoryPart(ModulePath()));
    case kVersion: return ReturnString(result, L"1.0");
    case kInteractive:
        if (put) return S_OK;   // accepted; a headless host never asks anyway
        if (result) {
            result->vt = VT_BOOL;
            result->boolVal = VARIANT_FALSE;
        }
        return S_OK;
    case kTimeout:
        if (result) {
            result->vt = VT_R8;
            result->dblVal = m_info.timeoutSeconds;
        }
        return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT WScriptObject::EchoText(const VARIANT* v, std::wstring* out) const {
    // Engines may pass a variable as a reference to a VARIANT; one level is unwrapped so that the
    // cases below see the real type.
    const VARIANT* value = v->vt == (VT_BYREF | VT_VARIANT) ? v->pvarVal : v;
    bool js = m_info.language == ScriptLanguage::JScript;
    // Only these three types are spelled differently by the two languages: a true value prints as
    // "True" for VBScript and "true" for JScript. Everything else goes through the common
    // ToString.
    switch (value->vt) {
    case VT_EMPTY: *out = js ? L"undefined" : L""; return S_OK;
    case VT_NULL: *out = js ? L"null" : L"Null"; return S_OK;
    case VT_BOOL: *out = value->boolVal ? (js ? L"true" : L"True") : (js ? L"false" : L"False"); return S_OK;
    }
    return ToString(value, out);
}

HRESULT WScriptObject::Echo(const std::vector<VARIANT*>& args, EXCEPINFO* excep) {
    // The line is completed before anything is written, so an argument that cannot be converted
    // leaves no partial output. Echo without arguments writes an empty line.
    std::wstring line;
    for (size_t i = 0; i < args.size(); ++i) {
        std::wstring text;
        HRESULT hr = EchoText(args[i], &text);
        if (FAILED(hr))
            return RaiseScriptError(excep, DISP_E_TYPEMISMATCH,
                                    L"Echo: argument " + std::to_wstring(i + 1) + L" cannot be shown as text");
        // The space depends on the position, not on the text, so an empty first argument still
        // leaves its separator: "" and "b" give " b".
        if (i) line += L' ';
        line += text;
    }
    WriteLine(Stream::Out, line);
    return S_OK;
}

HRESULT WScriptObject::Sleep(const std::vector<VARIANT*>& args, EXCEPINFO* excep) {
    LONG ms = 0;
    if (args.size() != 1 || FAILED(ToLong(args[0], &ms)) || ms < 0)
        return RaiseScriptError(excep, E_INVALIDARG, L"Sleep needs a time in milliseconds (0 or more)");
    // The sum is made in 64 bits, so neither the tick count nor a long sleep can wrap it.
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
    HANDLE stop = m_state->stopEvent();
    for (;;) {
        PumpMessages(deadline);
        // Checked before the deadline, so a stop requested by a message just dispatched is raised
        // even when the time is up as well.
        if (m_state->stopping()) break;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return S_OK;
        // MWMO_INPUTAVAILABLE: wake for messages already queued but not yet
        // seen, too (a COM call posted while we were dispatching).
        MsgWaitForMultipleObjectsEx(1, &stop, static_cast<DWORD>(deadline - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    // A Quit seen here came from a callback dispatched during the wait, since Call does not let a
    // script enter Sleep after one; otherwise the time limit is the cause.
    return RaiseScriptError(excep, m_state->quitRequested() ? kQuitUnwind : HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                            L"the script is being stopped");
}

HRESULT WScriptObject::Quit(const std::vector<VARIANT*>& args, EXCEPINFO* excep) {
    LONG code = 0;
    // No argument, or one left out, keeps code 0. A value that is not a number fails before the
    // request is recorded, so the script goes on.
    if (!args.empty() && !IsMissing(args[0]) && FAILED(ToLong(args[0], &code)))
        return RaiseScriptError(excep, DISP_E_TYPEMISMATCH, L"Quit needs a numeric exit code");
    // Must come before the interrupt and the error below: the site ignores errors only once the
    // request is on record.
    m_state->RequestQuit(static_cast<int>(code));
    // Engines that can interrupt themselves stop at the next statement;
    // Wine's cannot (E_NOTIMPL). Either way the error raised here unwinds
    // the script, and the watchdog ends a script that catches it and runs on.
    if (m_engine) {
        EXCEPINFO stopInfo = {};
        stopInfo.scode = kQuitUnwind;
        m_engine->InterruptScriptThread(SCRIPTTHREADID_CURRENT, &stopInfo, 0);
    }
    return RaiseScriptError(excep, kQuitUnwind, L"WScript.Quit");
}

HRESULT WScriptObject::CreateObject(const std::vector<VARIANT*>& args, VARIANT* result, EXCEPINFO* excep) {
    std::wstring id;
    if (args.empty() || FAILED(ToString(args[0], &id)) || id.empty())
        return RaiseScriptError(excep, E_INVALIDARG, L"CreateObject needs a ProgID or a {CLSID}");
    if (args.size() > 1 && !IsMissing(args[1]))
        return RaiseScriptError(excep, E_NOTIMPL, L"CreateObject: event prefixes are not supported by this host");
    CLSID clsid;
    // A leading brace selects parsing as a class id; any other text is looked up as a ProgID in
    // the registry.
    HRESULT hr = id[0] == L'{' ? CLSIDFromString(id.c_str(), &clsid) : CLSIDFromProgID(id.c_str(), &clsid);
    ComPtr<IDispatch> object;
    // IDispatch is requested directly because the result is handed over as VT_DISPATCH; an object
    // without automation support fails here.
    if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, object.put_void());
    // Lookup and creation failures share this exit, and the script receives the original HRESULT.
    if (FAILED(hr)) return RaiseScriptError(excep, hr, L"Could not create object named \"" + id + L"\"");
    // When the script discards the value, the object is released on return.
    if (result) {
        result->vt = VT_DISPATCH;
        result->pdispVal = object.detach();
    }
    return S_OK;
}

}  // namespace talvorn::tools
