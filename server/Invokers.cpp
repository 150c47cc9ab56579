// The server object's invokers, which call the client's "OnDataChange"
// and "OnAsyncWriteComplete" by name with the notices its groups' callback
// fan-out hands over (group/Callbacks.cpp).
//
// Ownership: each notice carries one reference on its callback object and
// its own arrays; the invoker holds it until the call has returned.
// Threading: the notification window's thread.
#include <dispex.h>

#include "frame/ComPtr.h"
#include "frame/DispatchEx.h"
#include "frame/MessageBox.h"
#include "frame/Scoped.h"
#include "notify/Notices.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// Calls the method name of callback with params; a missing method or a
// failed call is reported in a message box and goes no further.
void CallByName(IDispatch* callback, const wchar_t* name, DISPPARAMS* params) {
    ScopedBstr methodName(name);
    if (!methodName.get()) return;
    LPOLESTR names[] = {methodName.get()};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = callback->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &dispid);
    // A script class instance may know no GetIDsOfNames but answer its
    // IDispatchEx (VBScript's do so under Wine); names are looked up there
    // without regard to case, as the script language itself does.
    ComPtr<IDispatchEx> dispatchEx;
    if (FAILED(hr)) {
        if (SUCCEEDED(callback->QueryInterface(kIID_IDispatchEx, dispatchEx.put_void())) && dispatchEx)
            hr = dispatchEx->GetDispID(methodName.get(), fdexNameCaseInsensitive, &dispid);
        if (FAILED(hr) || !dispatchEx) {
            ShowMessageBox(L"Callback method not found.");
            return;
        }
    }

    EXCEPINFO excepInfo = {};
    UINT argErr = 0;
    if (dispatchEx)
        hr = dispatchEx->InvokeEx(dispid, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, params, nullptr, &excepInfo,
                                  nullptr);
    else
        hr = callback->Invoke(dispid, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, params, nullptr,
                              &excepInfo, &argErr);
    // Nothing of the exception is examined, but its strings are ours now.
    SysFreeString(excepInfo.bstrSource);
    SysFreeString(excepInfo.bstrDescription);
    SysFreeString(excepInfo.bstrHelpFile);
    if (FAILED(hr)) ShowMessageBox(L"Callback Invoke failed.");
}

void SetArrayArg(VARIANT* v, VARTYPE elementVt, SAFEARRAY* array) {
    v->vt = static_cast<VARTYPE>(VT_ARRAY | elementVt);
    v->parray = array;
}

void SetLongArg(VARIANT* v, LONG value) {
    v->vt = VT_I4;
    v->lVal = value;
}

}  // namespace

void OPCServer::InvokeOnDataChange(std::unique_ptr<DataChangeNotice> notice) {
    if (!notice || !notice->pCallback) return;
    // DISPPARAMS lists the arguments last first. The VARIANTs borrow the
    // notice's arrays, which are destroyed once, with the notice.
    VARIANT args[7];
    for (VARIANT& v : args) VariantInit(&v);
    SetArrayArg(&args[0], VT_DATE, notice->psaTimeStamps.get());
    args[1].vt = VT_DATE;
    args[1].date = notice->dtNotice.Date();
    SetArrayArg(&args[2], VT_I4, notice->psaQualities.get());
    SetArrayArg(&args[3], VT_VARIANT, notice->psaValues.get());
    SetArrayArg(&args[4], VT_I4, notice->psaClientHandles.get());
    SetLongArg(&args[5], notice->lCount);
    SetLongArg(&args[6], notice->hClientGroup);
    DISPPARAMS params = {args, nullptr, 7, 0};
    CallByName(notice->pCallback.get(), L"OnDataChange", &params);
}

void OPCServer::InvokeOnAsyncWriteComplete(std::unique_ptr<WriteCompleteNotice> notice) {
    if (!notice || !notice->pCallback) return;
    VARIANT args[4];
    for (VARIANT& v : args) VariantInit(&v);
    SetArrayArg(&args[0], VT_I4, notice->psaErrors.get());
    SetArrayArg(&args[1], VT_I4, notice->psaClientHandles.get());
    SetLongArg(&args[2], notice->lCount);
    SetLongArg(&args[3], notice->hClientGroup);
    DISPPARAMS params = {args, nullptr, 4, 0};
    CallByName(notice->pCallback.get(), L"OnAsyncWriteComplete", &params);
}

}  // namespace talvorn
