// talvorn-bench-errorpath.exe: what the error descriptions cost. Prints, in
// nanoseconds per call, a member's success path with the member guard
// (module context and the check for an unread report) beside the same body
// with the module context alone, as members were before; Invoke beside
// DispInvoke on the same part (Invoke adds the report counter); and, for
// scale, the failure path that builds a description. Nothing is judged.
//
// Runs the layer's own item object in this process; the type library must
// be registered in the prefix (./run test or ./run bench registers it).
// Threading: one apartment thread.
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "frame/ErrorInfo.h"
#include "frame/ModuleContext.h"
#include "item/OPCItem.h"

namespace {

// The shape of a member before the guard checked for unread reports: the
// module context around one field read, reached through a vtable.
struct Getter {
    virtual HRESULT STDMETHODCALLTYPE Get(LONG* out) = 0;
};
struct ContextOnlyGetter : Getter {
    LONG value = 7;
    HRESULT STDMETHODCALLTYPE Get(LONG* out) override {
        talvorn::AutoModuleContext ctx(talvorn::GetModuleState());
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
};

double NowNs() {
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1e9 / static_cast<double>(freq.QuadPart);
}

// Median over runs of the time per call of `calls` calls.
double NsPerCall(int runs, long calls, const std::function<void()>& call) {
    std::vector<double> per;
    for (int r = 0; r < runs; ++r) {
        const double t0 = NowNs();
        for (long i = 0; i < calls; ++i) call();
        per.push_back((NowNs() - t0) / static_cast<double>(calls));
    }
    std::sort(per.begin(), per.end());
    return per[per.size() / 2];
}

void Row(const char* what, double ns) { std::printf("  %-66s %9.1f ns per call\n", what, ns); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool smoke = argc > 1 && std::wcscmp(argv[1], L"--smoke") == 0;
    const long calls = smoke ? 20000 : 2000000;
    const long invokes = smoke ? 2000 : 200000;
    const long failures = smoke ? 200 : 20000;
    const int runs = smoke ? 3 : 7;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    int rc = 0;
    {
        auto* item = new talvorn::OPCItem();
        IDispatch* disp = item->GetIDispatch();
        IOPCItemDisp* part = nullptr;
        disp->QueryInterface(IID_IOPCItemDisp, reinterpret_cast<void**>(&part));
        ITypeInfo* ti = item->TypeInfo();
        if (!part || !ti) {
            std::printf("FAILED: the item object has no type information (is the type library registered?)\n");
            rc = 3;
        } else {
            std::printf("TALVORN error-description cost%s (median of %d runs)\n", smoke ? " (smoke run)" : "", runs);
            ContextOnlyGetter plain;
            Getter* getter = &plain;
            LONG out = 0;
            Row("member, module context only (the guard without the report check)",
                NsPerCall(runs, calls, [&] { getter->Get(&out); }));
            Row("member, IOPCItemDisp::get_ClientHandle with the member guard",
                NsPerCall(runs, calls, [&] { part->get_ClientHandle(&out); }));

            LPOLESTR name = const_cast<LPOLESTR>(L"ClientHandle");
            DISPID id = 0;
            disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            Row("late-bound, DispInvoke on the part (the body Invoke wraps)",
                NsPerCall(runs, invokes, [&] {
                    VARIANT r;
                    VariantInit(&r);
                    DispInvoke(part, ti, id, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
                }));
            Row("late-bound, IDispatch::Invoke (with the report counter)", NsPerCall(runs, invokes, [&] {
                    VARIANT r;
                    VariantInit(&r);
                    EXCEPINFO e{};
                    disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &r, &e, nullptr);
                }));

            // The item is not attached: its Active put fails and describes why.
            Row("failure, put_Active of a removed item, early-bound (ReportError)",
                NsPerCall(runs, failures, [&] { part->put_Active(VARIANT_TRUE); }));
            LPOLESTR activeName = const_cast<LPOLESTR>(L"Active");
            DISPID active = 0;
            disp->GetIDsOfNames(IID_NULL, &activeName, 1, LOCALE_USER_DEFAULT, &active);
            VARIANT on;
            on.vt = VT_BOOL;
            on.boolVal = VARIANT_TRUE;
            DISPID put = DISPID_PROPERTYPUT;
            DISPPARAMS args{&on, &put, 1, 1};
            Row("failure, the same through IDispatch::Invoke (EXCEPINFO filled)",
                NsPerCall(runs, failures, [&] {
                    EXCEPINFO e{};
                    disp->Invoke(active, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &args, nullptr, &e,
                                 nullptr);
                    SysFreeString(e.bstrSource);
                    SysFreeString(e.bstrDescription);
                    SysFreeString(e.bstrHelpFile);
                }));
        }
        if (part) part->Release();
        disp->Release();
    }
    CoUninitialize();
    return rc;
}
