// CallbackDispatch: the part every test's client callback object shares.
// A client hands the layer an IDispatch whose methods "OnDataChange" and
// "OnAsyncWriteComplete" the layer finds by name and calls; this base
// answers IUnknown and IDispatch for such an object (no type information,
// both names without regard to case, as a script or VB class is looked up)
// and passes each call on to OnCall with its DISPID and DISPPARAMS. What a
// test records or checks stays in the class derived from it.
// CallbackDispatchOf<IDispatchEx> is the same for an object that also
// offers IDispatchEx; the derived class answers that interface's methods.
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

// The DISPIDs CallbackDispatch gives the two names.
constexpr DISPID kCallbackOnDataChange = 1;
constexpr DISPID kCallbackOnAsyncWriteComplete = 2;

// kCallbackOnDataChange or kCallbackOnAsyncWriteComplete for the method's
// name, else DISPID_UNKNOWN.
DISPID CallbackMethodDispid(const wchar_t* name, bool ignoreCase);

template <class Interface>
class CallbackDispatchOf : public Interface {
public:
    static constexpr DISPID kDispOnDataChange = kCallbackOnDataChange;
    static constexpr DISPID kDispOnAsyncWriteComplete = kCallbackOnAsyncWriteComplete;

    ULONG Refs() const { return m_refs; }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG n = --m_refs;
        if (n == 0) {
            m_refs = 1;
            delete this;
        }
        return n;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
        if (pctinfo) *pctinfo = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) override {
        if (ppTInfo) *ppTInfo = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override {
        if (!names || !dispids || count < 1) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i) dispids[i] = DISPID_UNKNOWN;
        dispids[0] = CallbackMethodDispid(names[0], true);
        if (dispids[0] == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
        // The methods take no named arguments, so any further name is unknown.
        return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    // Clears `result` and `excepInfo` (when given), then hands the call to
    // OnCall.
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT*) override {
        if (result) VariantInit(result);
        if (excepInfo) *excepInfo = EXCEPINFO{};
        return OnCall(dispid, flags, params);
    }

protected:
    CallbackDispatchOf() = default;
    virtual ~CallbackDispatchOf() = default;
    CallbackDispatchOf(const CallbackDispatchOf&) = delete;
    CallbackDispatchOf& operator=(const CallbackDispatchOf&) = delete;

    // One call by DISPID (whatever the caller passed, known or not); its
    // result is Invoke's.
    virtual HRESULT OnCall(DISPID dispid, WORD flags, DISPPARAMS* params) = 0;

private:
    ULONG m_refs = 1;
};

using CallbackDispatch = CallbackDispatchOf<IDispatch>;

}  // namespace talvorn::test
