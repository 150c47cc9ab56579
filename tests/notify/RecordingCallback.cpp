/*
 * Plays a scripting client's callback object: it resolves the two method names in the manner
 * m_names selects and stores each call it accepts. Invoke, through OnCall, and InvokeEx both end
 * in Record, which checks the id and flags, copies the arguments, runs onCall and then returns
 * invokeResult. The lookup counters let a test see which route the caller tried.
 */
#include "RecordingCallback.h"

#include <cwchar>

namespace talvorn::test {

namespace {

const IID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

bool SameIid(REFIID a, REFIID b) { return memcmp(&a, &b, sizeof(IID)) == 0; }

// Case matters unless the flag is set: "ondatachange" gives 11 with it and DISPID_UNKNOWN without
// it.
DISPID Lookup(const wchar_t* name, bool caseInsensitive) {
    auto same = [&](const wchar_t* known) {
        return caseInsensitive ? _wcsicmp(name, known) == 0 : wcscmp(name, known) == 0;
    };
    if (same(L"OnDataChange")) return RecordingCallback::kDispOnDataChange;
    if (same(L"OnAsyncWriteComplete")) return RecordingCallback::kDispOnAsyncWriteComplete;
    return DISPID_UNKNOWN;
}

}  // namespace

size_t RecordingCallback::CountOf(const wchar_t* method) const {
    size_t n = 0;
    for (const Call& c : calls)
        if (c.method == method) ++n;
    return n;
}

STDMETHODIMP RecordingCallback::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IDispatchEx derives from IDispatch, so one pointer serves all three interfaces.
    if (SameIid(riid, IID_IUnknown) || SameIid(riid, IID_IDispatch) ||
        (m_names == Names::ByDispatchEx && SameIid(riid, kIID_IDispatchEx))) {
        *ppv = static_cast<IDispatchEx*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

STDMETHODIMP RecordingCallback::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
    ++getIDsOfNamesCount;
    if (m_names == Names::ByDispatchEx) return E_NOTIMPL;
    HRESULT hr = S_OK;
    // An unknown name does not stop the loop, so each entry gets a value: "OnDataChange" and "x"
    // give 11 and DISPID_UNKNOWN, with DISP_E_UNKNOWNNAME as the result.
    for (UINT i = 0; i < count; ++i) {
        dispids[i] = m_names == Names::ByGetIDsOfNames ? Lookup(names[i], false) : DISPID_UNKNOWN;
        if (dispids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP RecordingCallback::GetDispID(BSTR name, DWORD grfdex, DISPID* pid) {
    ++getDispIDCount;
    // Stored before any refusal, so the flags of a failed lookup can be checked too.
    lastGetDispIDFlags = grfdex;
    if (m_names != Names::ByDispatchEx || !pid) return DISP_E_UNKNOWNNAME;
    *pid = Lookup(name, (grfdex & fdexNameCaseInsensitive) != 0);
    return *pid == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : S_OK;
}

STDMETHODIMP RecordingCallback::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                         EXCEPINFO* excepInfo, IServiceProvider*) {
    if (result) VariantInit(result);
    if (excepInfo) *excepInfo = EXCEPINFO{};
    return Record(id, flags, params, true);
}

HRESULT RecordingCallback::Record(DISPID dispid, WORD flags, DISPPARAMS* params, bool viaInvokeEx) {
    if (dispid != kDispOnDataChange && dispid != kDispOnAsyncWriteComplete) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & DISPATCH_METHOD) || !params) return DISP_E_MEMBERNOTFOUND;
    // The object stays alive for the whole call whatever onCall releases.
    AddRef();
    Call call;
    call.method = dispid == kDispOnDataChange ? L"OnDataChange" : L"OnAsyncWriteComplete";
    call.viaInvokeEx = viaInvokeEx;
    call.cNamedArgs = params->cNamedArgs;
    // DISPPARAMS holds arguments last to first, so the loop runs downwards: with seven, rgvarg[6]
    // becomes args[0] and rgvarg[0] becomes args[6].
    for (UINT i = params->cArgs; i-- > 0;) call.args.emplace_back(params->rgvarg[i]);
    // Stored before onCall runs, so nested calls are appended after this one; onCall gets the
    // local copy because such an append may move the vector's elements.
    calls.push_back(call);
    if (onCall) {
        auto fn = onCall;   // onCall may replace itself, or call back in
        fn(call);
    }
    // Read after onCall, which may therefore choose this call's result, and before Release, which
    // may destroy the object.
    const HRESULT hr = invokeResult;
    Release();
    return hr;
}

}  // namespace talvorn::test
