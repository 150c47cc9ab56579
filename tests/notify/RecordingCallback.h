// RecordingCallback: a client callback object for the notification tests.
// It records every call of "OnDataChange" and "OnAsyncWriteComplete" with
// deep copies of its arguments (in callback position order, first argument
// first), and can be told how to answer names:
//   Names::ByGetIDsOfNames  - answers GetIDsOfNames, offers no IDispatchEx
//                             (as a JScript or C++ object does);
//   Names::ByDispatchEx     - GetIDsOfNames gives E_NOTIMPL, IDispatchEx::
//                             GetDispID answers, case-insensitively only when
//                             asked so (as a VBScript class instance does);
//   Names::None             - knows no method at all.
// invokeResult makes Invoke/InvokeEx fail; onCall runs inside every call
// (before it returns), for re-entrancy.
//
// Ownership: reference counted; created with one reference (the test's).
// Threading: the test's thread.
#pragma once
#include <windows.h>
#include <dispex.h>
#include <oaidl.h>

#include <functional>
#include <string>
#include <vector>

#include "support/CallbackDispatch.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {

class RecordingCallback : public CallbackDispatchOf<IDispatchEx> {
public:
    enum class Names { ByGetIDsOfNames, ByDispatchEx, None };

    struct Call {
        std::wstring method;
        bool viaInvokeEx = false;
        UINT cNamedArgs = 0;
        std::vector<OwnedVariant> args;   // position 1 first
    };

    // Not the base's: the layer must call the DISPID the object gave.
    static constexpr DISPID kDispOnDataChange = 11;
    static constexpr DISPID kDispOnAsyncWriteComplete = 12;

    explicit RecordingCallback(Names names = Names::ByGetIDsOfNames) : m_names(names) {}

    std::vector<Call> calls;
    HRESULT invokeResult = S_OK;
    std::function<void(const Call&)> onCall;
    int getIDsOfNamesCount = 0;
    int getDispIDCount = 0;
    DWORD lastGetDispIDFlags = 0;

    size_t CountOf(const wchar_t* method) const;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override;
    // IDispatchEx
    STDMETHODIMP GetDispID(BSTR name, DWORD grfdex, DISPID* pid) override;
    STDMETHODIMP InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                          IServiceProvider*) override;
    STDMETHODIMP DeleteMemberByName(BSTR, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
    STDMETHODIMP GetMemberProperties(DISPID, DWORD, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMemberName(DISPID, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetNextDispID(DWORD, DISPID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }

private:
    ~RecordingCallback() override = default;
    HRESULT OnCall(DISPID dispid, WORD flags, DISPPARAMS* params) override {
        return Record(dispid, flags, params, false);
    }
    HRESULT Record(DISPID dispid, WORD flags, DISPPARAMS* params, bool viaInvokeEx);

    Names m_names;
};

}  // namespace talvorn::test
