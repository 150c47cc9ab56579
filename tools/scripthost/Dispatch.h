// DispatchObject: the base of the script host's own automation objects. It
// answers IDispatch from a table of member names (looked up without regard
// to case, as script engines expect) and hands each call to Call() with the
// arguments in source order. There is no type information: script engines
// bind late and need none.
// Ownership: reference counted; the last Release deletes the object.
// Threading: the objects live on the host's script thread (STA).
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

namespace talvorn::tools {

class DispatchObject : public IDispatch {
public:
    struct Member {
        const wchar_t* name;
        DISPID id;
    };

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excep, UINT* argErr) override;

protected:
    DispatchObject() = default;
    virtual ~DispatchObject() = default;

    virtual const std::vector<Member>& Members() const = 0;
    // args: the positional arguments in source order (as the engine passed
    // them: a script variable may arrive as VT_BYREF|VT_VARIANT). put: the
    // value of a property assignment, or null. result may be null.
    virtual HRESULT Call(DISPID id, WORD flags, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                         EXCEPINFO* excep) = 0;

private:
    LONG m_refs = 1;
};

// Fills *excep (when given) with a script-visible error and returns
// DISP_E_EXCEPTION, which the engine raises as a runtime error.
HRESULT RaiseScriptError(EXCEPINFO* excep, HRESULT code, const std::wstring& description);

// Argument conversions that look through VT_BYREF. Missing or optional
// arguments (VT_ERROR DISP_E_PARAMNOTFOUND) report false from IsMissing.
bool IsMissing(const VARIANT* v);
HRESULT ToLong(const VARIANT* v, LONG* out);
HRESULT ToString(const VARIANT* v, std::wstring* out);

// Writes a new BSTR into *result (VT_BSTR); result may be null.
HRESULT ReturnString(VARIANT* result, const std::wstring& text);

}  // namespace talvorn::tools
