// ResultBag: a small automation object holding named values, the form in
// which the script companion returns the several results of one call
// (HResult, arrays, handles) to a script. Names are matched without regard
// to case, as scripts expect.
// Ownership: the bag owns copies of its values. Threading: apartment of the
// caller; reference count interlocked.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <utility>
#include <vector>

namespace talvorn_script {

class ResultBag final : public IDispatch {
public:
    static ResultBag* Create();   // one reference

    // Takes over the content of *value (left VT_EMPTY).
    void Put(const wchar_t* name, VARIANT* value);
    void PutLong(const wchar_t* name, LONG value);
    void PutDispatch(const wchar_t* name, IDispatch* value);

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** ppTypeInfo) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) override;
    STDMETHODIMP Invoke(DISPID dispid, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO*, UINT*) override;

private:
    ResultBag() = default;
    ~ResultBag();
    volatile LONG m_cRef = 1;
    std::vector<std::pair<std::wstring, VARIANT>> m_values;
};

}  // namespace talvorn_script
