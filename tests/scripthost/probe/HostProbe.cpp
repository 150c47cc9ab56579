// scripthost_probe.dll: an in-process automation object that the script
// host tests create from scripts ("TALVORN.ScriptHostProbe"). It shows what
// the host must make possible, from inside a script:
//   PostMessageToSelf / Received   a message posted to a window of the
//                                  script's thread arrives only while the
//                                  host dispatches messages (WScript.Sleep);
//   StartTimer(ms) / TimerFired    the same for WM_TIMER;
//   ShowMessage(text)              a modal MessageBoxW shown by an object,
//                                  which the host must dismiss;
//   Describe(args...)              the VARIANT types the engine passed, so
//                                  the tests pin down what Wine's engines
//                                  hand to IDispatch::Invoke;
//   SetByRef(v)                    writes 42 through a VT_BYREF argument;
//   VariantArray / LongArray       SAFEARRAYs of VARIANT and of VT_I4;
//   CallBack(target, name, kind)   calls a script object's method by name
//                                  (or a function, name "") with one
//                                  argument of the given kind, as a client
//                                  callback does, and tells the outcome.
// Threading: apartment; the window belongs to the thread that made the
// object.
#include <windows.h>
#include <dispex.h>
#include <oleauto.h>

#include <new>
#include <string>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "tools/scripthost/Dispatch.h"

using namespace talvorn;
using namespace talvorn::tools;

namespace {

// {5161CEA0-ABCF-47EC-9531-29B086FAA368}
const CLSID kClsidHostProbe = {0x5161CEA0, 0xABCF, 0x47EC, {0x95, 0x31, 0x29, 0xB0, 0x86, 0xFA, 0xA3, 0x68}};
const wchar_t kWindowClass[] = L"TalvornHostProbeWindow";
HINSTANCE g_instance;

// Writes the flags first, then the base type's name, so 0x200C gives "VT_ARRAY|VT_VARIANT". A base
// type not in the table comes out as its number: VT_DECIMAL gives "vt14".
std::wstring TypeName(VARTYPE vt) {
    static const struct {
        VARTYPE vt;
        const wchar_t* name;
    } names[] = {{VT_EMPTY, L"VT_EMPTY"}, {VT_NULL, L"VT_NULL"},   {VT_I2, L"VT_I2"},       {VT_I4, L"VT_I4"},
                 {VT_R4, L"VT_R4"},       {VT_R8, L"VT_R8"},       {VT_CY, L"VT_CY"},       {VT_DATE, L"VT_DATE"},
                 {VT_BSTR, L"VT_BSTR"},   {VT_DISPATCH, L"VT_DISPATCH"}, {VT_ERROR, L"VT_ERROR"}, {VT_BOOL, L"VT_BOOL"},
                 {VT_VARIANT, L"VT_VARIANT"}, {VT_UNKNOWN, L"VT_UNKNOWN"}, {VT_I1, L"VT_I1"}, {VT_UI1, L"VT_UI1"},
                 {VT_UI2, L"VT_UI2"},     {VT_UI4, L"VT_UI4"},     {VT_I8, L"VT_I8"},       {VT_INT, L"VT_INT"}};
    std::wstring text;
    if (vt & VT_BYREF) text += L"VT_BYREF|";
    if (vt & VT_ARRAY) text += L"VT_ARRAY|";
    // Strips the flag bits so that the table needs only plain types.
    VARTYPE base = vt & VT_TYPEMASK;
    for (const auto& n : names)
        if (n.vt == base) return text + n.name;
    return text + L"vt" + std::to_wstring(base);
}

// Gives the type of a value, not the value itself. A by-reference VARIANT is followed recursively,
// so a script variable holding a long reads "VT_BYREF|VT_VARIANT>VT_I4". Arrays gain their
// dimensions and bounds, objects what they answer when asked. `v` must not be null, nor may the
// pointer inside a VT_BYREF|VT_VARIANT.
std::wstring Describe(const VARIANT* v) {
    std::wstring text = TypeName(v->vt);
    if (v->vt == (VT_BYREF | VT_VARIANT)) return text + L">" + Describe(v->pvarVal);
    if (v->vt & VT_ARRAY) {
        // A by-reference array holds a pointer to the SAFEARRAY pointer, so either level can be
        // null; both cases end as "(null)".
        SAFEARRAY* psa = (v->vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
        if (!psa) return text + L"(null)";
        text += L"(" + std::to_wstring(SafeArrayGetDim(psa)) + L"d";
        for (UINT d = 1; d <= SafeArrayGetDim(psa); ++d) {
            // These starting bounds describe an empty dimension. The three-element vector from
            // MakeArray reads "VT_ARRAY|VT_I4(1d 0..2)".
            LONG lb = 0, ub = -1;
            SafeArrayGetLBound(psa, d, &lb);
            SafeArrayGetUBound(psa, d, &ub);
            text += L" " + std::to_wstring(lb) + L".." + std::to_wstring(ub);
        }
        return text + L")";
    }
    // Has to come after the array branch: the mask drops VT_ARRAY, so an array of objects would
    // match here and its SAFEARRAY pointer would be used as an IDispatch.
    if ((v->vt & VT_TYPEMASK) == VT_DISPATCH) {
        IDispatch* d = (v->vt & VT_BYREF) ? (v->ppdispVal ? *v->ppdispVal : nullptr) : v->pdispVal;
        if (!d) return text + L"(null)";
        ComPtr<IDispatchEx> ex;
        if (SUCCEEDED(d->QueryInterface(__uuidof(IDispatchEx), ex.put_void()))) text += L"(ex)";
        // A JScript array is an object with a length, not a SAFEARRAY.
        DISPID id;
        LPOLESTR name = const_cast<LPOLESTR>(L"length");
        // An object without a "length", or whose getter fails, simply gets no suffix. With one,
        // the type of the length is shown, not its number, as in "(length VT_I4)".
        if (SUCCEEDED(d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id))) {
            DISPPARAMS none = {};
            ScopedVariant length;
            if (SUCCEEDED(d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, length.get(),
                                    nullptr, nullptr)))
                text += L"(length " + Describe(length.get()) + L")";
        }
        return text;
    }
    return text;
}

// A value that ToString can't convert becomes "?", so a report is still produced.
std::wstring ValueText(const VARIANT* v) {
    std::wstring text;
    return SUCCEEDED(ToString(v, &text)) ? text : L"?";
}

// Members ties script names to the ids that Call switches on. The window is made on the first
// PostMessageToSelf or StartTimer; from then on only WndProc raises the two counters, and Call
// only reads them. A script therefore sees a counter change only after its thread has dispatched
// messages.
class HostProbe : public DispatchObject {
public:
    HostProbe() = default;

protected:
    // Numbering starts at 1 because 0 is DISPID_VALUE, the default member. A new id needs both an
    // entry in Members and a case in Call.
    enum : DISPID { kDescribe = 1, kSetByRef, kPost, kReceived, kStartTimer, kTimerFired, kShowMessage,
                    kVariantArray, kLongArray, kCallBack };

    const std::vector<Member>& Members() const override {
        static const std::vector<Member> members = {
            {L"Describe", kDescribe}, {L"SetByRef", kSetByRef}, {L"PostMessageToSelf", kPost},
            {L"Received", kReceived}, {L"StartTimer", kStartTimer}, {L"TimerFired", kTimerFired},
            {L"ShowMessage", kShowMessage}, {L"VariantArray", kVariantArray}, {L"LongArray", kLongArray},
            {L"CallBack", kCallBack}};
        return members;
    }

    // `args` is read in script order: for CallBack, args[0] is the target, args[1] the name and
    // args[2] the kind. `result` can be null when the caller wants no return value, so the cases
    // that write it directly test it first.
    HRESULT Call(DISPID id, WORD, const std::vector<VARIANT*>& args, VARIANT* put, VARIANT* result,
                 EXCEPINFO* excep) override {
        // No member can be assigned to, so a property put is refused before the id is looked at.
        if (put) return DISP_E_MEMBERNOTFOUND;
        switch (id) {
        case kDescribe: {
            std::wstring text;
            for (size_t i = 0; i < args.size(); ++i) text += (i ? L"; " : L"") + ::Describe(args[i]);
            return ReturnString(result, text);
        }
        case kSetByRef:
            if (args.size() != 1) return DISP_E_BADPARAMCOUNT;
            // An argument passed by value is reported rather than failed, for example "by value:
            // VT_I4", so a test can see how the engine passed it.
            if (args[0]->vt != (VT_BYREF | VT_VARIANT)) return ReturnString(result, L"by value: " + TypeName(args[0]->vt));
            // Frees what the caller's variable held, such as a string or an object reference;
            // overwriting the type alone would leak it.
            VariantClear(args[0]->pvarVal);
            args[0]->pvarVal->vt = VT_I4;
            args[0]->pvarVal->lVal = 42;
            return ReturnString(result, L"set");
        case kPost:
            if (!EnsureWindow()) return RaiseScriptError(excep, E_FAIL, L"no window");
            // Posting only queues the message. The call returns at once, and m_received stays as
            // it is until the thread dispatches WM_APP to WndProc.
            PostMessageW(m_hwnd, WM_APP, 0, 0);
            return S_OK;
        case kStartTimer: {
            LONG ms = 0;
            // A wrong argument count and a value that is no number give the same error.
            if (args.size() != 1 || FAILED(ToLong(args[0], &ms))) return DISP_E_BADPARAMCOUNT;
            if (!EnsureWindow()) return RaiseScriptError(excep, E_FAIL, L"no window");
            // The timer id is always 1, so a second StartTimer before the first has fired replaces
            // it, and the two calls yield one tick.
            SetTimer(m_hwnd, 1, static_cast<UINT>(ms), nullptr);
            return S_OK;
        }
        case kReceived:
        case kTimerFired:
            if (result) {
                result->vt = VT_I4;
                result->lVal = id == kReceived ? m_received : m_timerFired;
            }
            return S_OK;
        case kShowMessage: {
            std::wstring text;
            if (args.size() != 1 || FAILED(ToString(args[0], &text))) return DISP_E_BADPARAMCOUNT;
            // Blocks the script until the box is closed. The box runs its own message loop, so
            // probe messages already queued can be counted meanwhile. With MB_OK alone, pressing
            // the button returns IDOK, which is 1.
            int answer = MessageBoxW(nullptr, text.c_str(), L"TALVORN probe", MB_OK);
            if (result) {
                result->vt = VT_I4;
                result->lVal = answer;
            }
            return S_OK;
        }
        case kVariantArray:
        case kLongArray:
            // Without a result there is nobody to take ownership of the array, so none is built.
            if (!result) return S_OK;
            return MakeArray(id == kVariantArray ? VT_VARIANT : VT_I4, result);
        case kCallBack: {
            std::wstring name, kind;
            if (args.size() != 3 || FAILED(ToString(args[1], &name)) || FAILED(ToString(args[2], &kind)))
                return DISP_E_BADPARAMCOUNT;
            // Script variables may arrive by reference; one level is unwrapped to reach the object
            // itself.
            const VARIANT* target = args[0]->vt == (VT_BYREF | VT_VARIANT) ? args[0]->pvarVal : args[0];
            if (target->vt != VT_DISPATCH || !target->pdispVal) return DISP_E_TYPEMISMATCH;
            return ReturnString(result, CallBack(target->pdispVal, name, kind));
        }
        }
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    // Builds a vector with indexes 0 to 2 holding 10, 20 and 30, and hands its ownership to `out`.
    // `out` is overwritten without being cleared, so it must not own anything on entry.
    static HRESULT MakeArray(VARTYPE vt, VARIANT* out) {
        ScopedSafeArray sa(SafeArrayCreateVector(vt, 0, 3));
        if (!sa.get()) return E_OUTOFMEMORY;
        for (LONG i = 0; i < 3; ++i) {
            // SafeArrayPutElement copies from a pointer to the element type, so a VARIANT array
            // needs a whole VARIANT and a VT_I4 array a bare LONG.
            if (vt == VT_VARIANT) {
                VARIANT v;
                v.vt = VT_I4;
                v.lVal = 10 * (i + 1);
                SafeArrayPutElement(sa.get(), &i, &v);
            } else {
                LONG v = 10 * (i + 1);
                SafeArrayPutElement(sa.get(), &i, &v);
            }
        }
        out->vt = VT_ARRAY | vt;
        // Released only once the array is filled, so that the scoped holder doesn't destroy what
        // `out` now owns.
        out->parray = sa.release();
        return S_OK;
    }

    // "hr=0x... result=<description>" of one call into script code.
    static std::wstring CallBack(IDispatch* target, const std::wstring& name, const std::wstring& kind) {
        // An empty name leaves this id in place, which calls the object itself, as for a script
        // function reference.
        DISPID id = DISPID_VALUE;
        HRESULT hr = S_OK;
        if (!name.empty()) {
            LPOLESTR n = const_cast<LPOLESTR>(name.c_str());
            // Any failure other than E_NOTIMPL skips both the argument and the call, and shows up
            // as the "hr=" code.
            hr = target->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
            if (hr == E_NOTIMPL) {   // a VBScript class instance: only IDispatchEx finds its members
                ComPtr<IDispatchEx> ex;
                ScopedBstr bname(name);
                hr = target->QueryInterface(__uuidof(IDispatchEx), ex.put_void());
                if (SUCCEEDED(hr)) hr = ex->GetDispID(bname.get(), fdexNameCaseInsensitive, &id);
            }
        }
        ScopedVariant arg, inner, result;
        if (SUCCEEDED(hr)) {
            if (kind == L"i4") {
                arg.get()->vt = VT_I4;
                arg.get()->lVal = 7;
            } else if (kind == L"date") {
                arg.get()->vt = VT_DATE;
                // VT_DATE counts days from 1899-12-30, with the time of day as the fraction, so .5
                // is noon.
                arg.get()->date = 36526.5;   // 2000-01-01 12:00
            } else if (kind == L"byref") {
                inner.get()->vt = VT_I4;
                inner.get()->lVal = 7;
                arg.get()->vt = VT_BYREF | VT_VARIANT;
                // The callee can write through this pointer. `inner` is described after the call,
                // so an untouched argument ends the text with "inner=VT_I4 7".
                arg.get()->pvarVal = inner.get();
            } else {
                // Every kind not named above, misspelt ones included, ends up here and gives a
                // VARIANT array unless it is "longarray".
                hr = MakeArray(kind == L"longarray" ? VT_I4 : VT_VARIANT, arg.get());
            }
        }
        if (SUCCEEDED(hr)) {
            // One positional argument and no named ones. No EXCEPINFO is passed to Invoke, so a
            // script error is known only by its HRESULT.
            DISPPARAMS dp = {arg.get(), nullptr, 1, 0};
            hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, result.get(), nullptr, nullptr);
        }
        if (kind == L"byref") arg.get()->vt = VT_EMPTY;   // it points at `inner`, which owns the value
        wchar_t code[16];
        swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
        return std::wstring(L"hr=") + code + L" result=" + ::Describe(result.get()) +
               (kind == L"byref" ? L" inner=" + ::Describe(inner.get()) + L" " + ValueText(inner.get()) : L"");
    }

    // The window keeps a raw pointer to this object, so it must go first. DestroyWindow works only
    // on the thread that created the window, so the last release has to happen there.
    ~HostProbe() override {
        if (m_hwnd) DestroyWindow(m_hwnd);
    }

    bool EnsureWindow() {
        if (m_hwnd) return true;
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &HostProbe::WndProc;
        wc.hInstance = g_instance;
        wc.lpszClassName = kWindowClass;
        RegisterClassW(&wc);   // fails harmlessly when already registered
        // HWND_MESSAGE makes a message-only window: it is never shown and gets no broadcasts, but
        // posted messages and timers reach it through the thread's queue.
        m_hwnd = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, g_instance, nullptr);
        if (m_hwnd) SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return m_hwnd != nullptr;
    }

    static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        // Null for messages sent during CreateWindowExW, since EnsureWindow stores the pointer
        // only afterwards; those go to DefWindowProcW.
        auto* self = reinterpret_cast<HostProbe*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self && msg == WM_APP) {
            ++self->m_received;
            return 0;
        }
        if (self && msg == WM_TIMER) {
            // A window timer repeats until it is killed. Stopping it on the first tick makes each
            // StartTimer count at most once.
            KillTimer(hwnd, wp);
            ++self->m_timerFired;
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    HWND m_hwnd = nullptr;
    // The counters need no lock, because WndProc runs on the thread that created the window, which
    // in an apartment is also the one making the calls.
    LONG m_received = 0;
    LONG m_timerFired = 0;
};

// One static instance serves every request. Its reference counts are constants, which is why
// QueryInterface hands out the pointer without calling AddRef.
class Factory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }    // static object
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        HostProbe* probe = new (std::nothrow) HostProbe;
        if (!probe) return E_OUTOFMEMORY;
        HRESULT hr = probe->QueryInterface(iid, ppv);
        // Drops the creation reference. After a successful QueryInterface the caller holds the
        // only one left; after a failed one this destroys the probe.
        probe->Release();
        return hr;
    }
    // Nothing to count, since DllCanUnloadNow always refuses to unload.
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

Factory g_factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // EnsureWindow registers its window class and creates the window under this module handle.
    if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
    return TRUE;
}

// Any other class id is refused with a null `*ppv`; for the probe's own, the factory decides which
// interfaces it offers.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kClsidHostProbe)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(iid, ppv);
}

// The tests load the DLL once per script process; it stays until the end.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
