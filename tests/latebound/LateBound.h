// The pieces of a late-bound automation client, built the way a typed-array
// client (VB, VBA) builds its calls: a name looked up with GetIDsOfNames,
// then IDispatch::Invoke with the arguments that client's compiler makes.
//
//   VB source                               what reaches Invoke
//   --------------------------------------  -------------------------------
//   a literal or expression                 VT_I4, VT_BSTR, ... by value
//   Dim h As Long, passed to [out] long*    VT_BYREF|VT_I4 -> &h
//   Dim d As Single, passed to float*       VT_BYREF|VT_R4 -> &d
//   Dim v As Variant, passed to VARIANT*    VT_BYREF|VT_VARIANT -> &v
//   Dim a(1 To 3) As Long, input list       VT_ARRAY|VT_I4 (lower bound 1)
//   the same, a result list                 VT_ARRAY|VT_BYREF|VT_I4 -> &psa
//   an omitted optional argument            VT_ERROR, DISP_E_PARAMNOTFOUND
//
// Ownership: Args owns the strings it makes and borrows everything else
// (arrays, pointers to the caller's variables), which must outlive the call.
// VbArray owns its SAFEARRAY. Threading: the apartment thread of the test.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "support/OwnedVariant.h"
#include "support/Narrowing.h"
#include "support/FakeDescribe.h"

namespace talvorn::latebound {

using talvorn::test::AsciiOrQuestion;

using talvorn::ComPtr;
using talvorn::test::OwnedVariant;

// A one-dimensional array of typed elements with lower bound 1, as
// `Dim a(1 To n) As T` makes it. Element access takes the VB index.
class VbArray {
public:
    VbArray(VARTYPE elementType, ULONG count, LONG lowerBound = 1);
    // A two-dimensional one, `Dim a(1 To rows, 1 To cols) As T`.
    static VbArray Matrix(VARTYPE elementType, ULONG rows, ULONG cols);
    // `Dim a() As T` never dimensioned: the variable holds no array.
    static VbArray Undimensioned(VARTYPE elementType);
    ~VbArray();
    VbArray(VbArray&& o) noexcept;
    VbArray(const VbArray&) = delete;
    VbArray& operator=(const VbArray&) = delete;

    VARTYPE ElementType() const { return m_vt; }
    SAFEARRAY* get() const { return m_psa; }
    SAFEARRAY** address() { return &m_psa; }
    LONG LowerBound() const;
    LONG UpperBound() const;

    void PutI4(LONG index, LONG v);
    void PutI2(LONG index, SHORT v);
    void PutBool(LONG index, bool v);
    void PutString(LONG index, const wchar_t* s);
    void PutVariant(LONG index, const OwnedVariant& v);
    // Destroys the array (and so releases what it holds).
    void Reset();

    LONG I4(LONG index) const;
    SHORT I2(LONG index) const;
    DATE Date(LONG index) const;
    OwnedVariant Variant(LONG index) const;
    ComPtr<IDispatch> Dispatch(LONG index) const;
    // SafeArrayGetElement's result for an index, to show the bounds hold.
    HRESULT Probe(LONG index) const;

private:
    VbArray() = default;
    VARTYPE m_vt = VT_EMPTY;
    SAFEARRAY* m_psa = nullptr;
};

// The arguments of one call, first to last.
class Args {
public:
    Args& I2(SHORT v);
    Args& I4(LONG v);
    Args& R4(float v);
    Args& Bool(bool v);
    Args& Str(const wchar_t* s);
    Args& Dispatch(IDispatch* d);
    Args& Value(const VARIANT& v);       // any VARIANT by value, borrowed
    Args& Value(const OwnedVariant& v) { return Value(v.get()); }
    Args& RefI4(LONG* p);                // a Long variable
    Args& RefR4(float* p);               // a Single variable
    Args& RefVariant(VARIANT* p);        // a Variant variable
    Args& In(const VbArray& a);          // VT_ARRAY|T
    Args& InByRef(VbArray& a);           // VT_ARRAY|VT_BYREF|T, an array variable passed as is
    Args& Out(VbArray& a);               // VT_ARRAY|VT_BYREF|T
    Args& Missing();                     // an omitted optional argument

    size_t Count() const { return m_args.size(); }
    // The arguments last first, as DISPPARAMS lists them.
    std::vector<VARIANT> Reversed() const;

private:
    std::vector<VARIANT> m_args;
    std::vector<OwnedVariant> m_owned;
};

// What Invoke gave: a failure of the member arrives as DISP_E_EXCEPTION with
// the member's HRESULT in the exception's scode (VB's Err.Number); every
// success code, S_FALSE included, arrives as S_OK.
struct Outcome {
    HRESULT invoke = E_FAIL;
    HRESULT scode = S_OK;
    UINT argErr = 0;
    // The HRESULT a VB client sees: 0 or its Err.Number.
    HRESULT Seen() const { return invoke == DISP_E_EXCEPTION ? scode : invoke; }
};

DISPID IdOf(IDispatch* d, const wchar_t* name);
Outcome Call(IDispatch* d, const wchar_t* name, Args& args, VARIANT* result = nullptr);
Outcome CallFlags(IDispatch* d, const wchar_t* name, WORD flags, Args& args, VARIANT* result);
// A property get; fails the test when it does not succeed.
OwnedVariant Get(IDispatch* d, const wchar_t* name);
Outcome TryGet(IDispatch* d, const wchar_t* name, OwnedVariant* value);
Outcome Put(IDispatch* d, const wchar_t* name, const VARIANT& value);

// `Dim x As IOPCSyncIODisp: Set x = group`: the interface asked for by its
// identifier, then used through its IDispatch.
ComPtr<IDispatch> As(IDispatch* object, REFIID iid);

// Dispatches messages until done() or ms have passed, waiting in between.
template <class Done>
bool PumpUntil(Done done, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - elapsed, QS_ALLINPUT);
    }
}

using talvorn::test::HrText;

}  // namespace talvorn::latebound
