// CallbackDispatch: the part every test's client callback object shares.
// A client hands the layer an IDispatch whose methods "OnDataChange" and
// "OnAsyncWriteComplete" the layer finds by name and calls; this base
// answers IUnknown and IDispatch for such an object (no type information,
// both names without regard to case, as a script or VB class is looked up)
// and passes each call on to OnCall with its DISPID and DISPPARAMS. What a
// test records or checks stays in the class derived from it.
//
// Ownership: reference counted; created with one reference, its creator's.
// The count is held at one while the object is destroyed, so a destructor
// that drops something which releases this very object (a group holding
// its registration) does not delete it twice.
// Threading: the test's apartment thread; the count is not atomic.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn::test {

class CallbackDispatch : public IDispatch {
public:
    static const DISPID kDispOnDataChange = 1;
    static const DISPID kDispOnAsyncWriteComplete = 2;

    ULONG Refs() const { return m_refs; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override;
    // Clears `result` (when given), then hands the call to OnCall.
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override;

protected:
    CallbackDispatch() = default;
    virtual ~CallbackDispatch() = default;
    CallbackDispatch(const CallbackDispatch&) = delete;
    CallbackDispatch& operator=(const CallbackDispatch&) = delete;

    // One call by DISPID (whatever the caller passed, known or not); its
    // result is Invoke's.
    virtual HRESULT OnCall(DISPID dispid, WORD flags, DISPPARAMS* params) = 0;

private:
    ULONG m_refs = 1;
};

}  // namespace talvorn::test
