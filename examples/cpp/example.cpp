// TALVORN from C++ through late binding.
//
// This is what a VB or VBA program does behind its `CreateObject` and its
// method calls, written out by hand: every call looks the member up by name
// (IDispatch::GetIDsOfNames) and calls it with a list of VARIANT arguments
// (IDispatch::Invoke). Nothing here needs TALVORN's headers except the
// interface identifiers of the group's extra interfaces.
//
// What it does:
//   1. creates the server object "OPC.Corvalinte" and prints the OPC
//      server's vendor information;
//   2. adds a group with two items;
//   3. reads both items synchronously from the device;
//   4. registers a callback object and prints a few "OnDataChange" calls;
//   5. cleans up.
//
// Build: part of the tree (target talvorn-example-cpp).
// Run under Wine: ./run wine build/bin/talvorn-example-cpp.exe
// On Windows: run it on a machine where TALVORN.dll is registered as
// described in the README; it is a 32-bit program, like TALVORN.
//
// Callbacks arrive as window messages on the thread that made the first
// AddGroup. A console program must therefore dispatch messages while it
// waits (see WaitForCallbacks); a program that only sleeps gets none.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <vector>

#include "talvorn.h"   // IID_IOPCSyncIODisp, IID_IOPCAsyncIODisp

namespace {

const SHORT OPC_DS_DEVICE = 2;        // read from the device, not the cache
const LONG DATA_CHANGE_CALLBACK = 0;  // RegisterCallback kind for OnDataChange

// The two items. The client handle we give each item is its index here, so
// a callback can name the item from the handle it receives.
const wchar_t* const kItemIDs[] = {L"Signals.Ramp1", L"Signals.Counter3"};
const LONG kItemCount = 2;

// ----------------------------------------------------------------------
// Late-binding helpers.

// Calls a method or property by name. `args` is in the order the member
// declares them (Invoke itself wants them last first, which is done here).
// Returns the member's own HRESULT: a failure of the member arrives from
// Invoke as DISP_E_EXCEPTION, with the real code in the EXCEPINFO.
HRESULT CallByName(IDispatch* object, const wchar_t* name, WORD kind, std::vector<VARIANT> args,
                   VARIANT* result) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;

    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO error = {};
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, result, &error, nullptr);
    if (hr == DISP_E_EXCEPTION) hr = error.scode;
    SysFreeString(error.bstrSource);
    SysFreeString(error.bstrDescription);
    SysFreeString(error.bstrHelpFile);
    return hr;
}

HRESULT Method(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr) {
    return CallByName(object, name, DISPATCH_METHOD, std::move(args), result);
}

HRESULT Property(IDispatch* object, const wchar_t* name, VARIANT* result) {
    return CallByName(object, name, DISPATCH_PROPERTYGET, {}, result);
}

// Argument makers. They do not copy: what they point to must live until
// the call returns.
VARIANT Long(LONG v) { VARIANT a; VariantInit(&a); a.vt = VT_I4; a.lVal = v; return a; }
VARIANT Short(SHORT v) { VARIANT a; VariantInit(&a); a.vt = VT_I2; a.iVal = v; return a; }
VARIANT Bool(bool v) { VARIANT a; VariantInit(&a); a.vt = VT_BOOL; a.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE; return a; }
VARIANT String(BSTR s) { VARIANT a; VariantInit(&a); a.vt = VT_BSTR; a.bstrVal = s; return a; }
VARIANT Object(IDispatch* d) { VARIANT a; VariantInit(&a); a.vt = VT_DISPATCH; a.pdispVal = d; return a; }
VARIANT Missing() { VARIANT a; VariantInit(&a); a.vt = VT_ERROR; a.scode = DISP_E_PARAMNOTFOUND; return a; }
// A variable the member writes to: VB passes `Dim h As Long` this way.
VARIANT LongOut(LONG* p) { VARIANT a; VariantInit(&a); a.vt = VT_BYREF | VT_I4; a.plVal = p; return a; }
VARIANT SingleIn(float* p) { VARIANT a; VariantInit(&a); a.vt = VT_BYREF | VT_R4; a.pfltVal = p; return a; }
// An input list: an array passed by value.
VARIANT ArrayIn(SAFEARRAY* psa, VARTYPE element) {
    VARIANT a; VariantInit(&a); a.vt = VT_ARRAY | element; a.parray = psa; return a;
}
// A result list: the caller's own, already dimensioned array, passed by
// reference; the member fills it in place.
VARIANT ArrayOut(SAFEARRAY** ppsa, VARTYPE element) {
    VARIANT a; VariantInit(&a); a.vt = VT_ARRAY | VT_BYREF | element; a.pparray = ppsa; return a;
}

// Prints a VARIANT value as text.
void PrintValue(VARIANT* value) {
    VARIANT text;
    VariantInit(&text);
    if (SUCCEEDED(VariantChangeType(&text, value, VARIANT_ALPHABOOL, VT_BSTR)))
        std::printf("%ls", text.bstrVal);
    else
        std::printf("(type %u)", value->vt);
    VariantClear(&text);
}

// ----------------------------------------------------------------------
// The callback object. TALVORN calls "OnDataChange" on it by name, with
// the arguments (GroupHandle, Count, ClientHandles(), Values(), Qualities(),
// NoticeTime, TimeStamps()); in DISPPARAMS they come last first. The arrays
// start at index 0.
class DataChangePrinter final : public IDispatch {
public:
    int calls = 0;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override {
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }

    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
        if (lstrcmpiW(names[0], L"OnDataChange") == 0) {
            ids[0] = 1;
            return S_OK;
        }
        return DISP_E_UNKNOWNNAME;   // no "OnAsyncWriteComplete" here
    }

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        if (id != 1 || params->cArgs != 7) return DISP_E_MEMBERNOTFOUND;
        VARIANT* args = params->rgvarg;          // args[6] is the first argument
        LONG count = args[5].lVal;
        SAFEARRAY* handles = args[4].parray;     // VT_ARRAY|VT_I4: our client handles
        SAFEARRAY* values = args[3].parray;      // VT_ARRAY|VT_VARIANT
        SAFEARRAY* qualities = args[2].parray;   // VT_ARRAY|VT_I4
        ++calls;
        std::printf("OnDataChange #%d, group %ld, %ld item(s):\n", calls, args[6].lVal, count);
        for (LONG i = 0; i < count; ++i) {
            LONG handle = 0, quality = 0;
            VARIANT value;
            VariantInit(&value);
            SafeArrayGetElement(handles, &i, &handle);
            SafeArrayGetElement(values, &i, &value);
            SafeArrayGetElement(qualities, &i, &quality);
            std::printf("    %ls = ", handle >= 0 && handle < kItemCount ? kItemIDs[handle] : L"?");
            PrintValue(&value);
            std::printf("   (quality 0x%02lX)\n", quality);
            VariantClear(&value);
        }
        return S_OK;
    }

private:
    ULONG m_refs = 1;
};

// Dispatches window messages (that is how the callbacks arrive) until the
// printer has seen `wanted` calls or `ms` milliseconds have passed.
void WaitForCallbacks(const DataChangePrinter* printer, int wanted, DWORD ms) {
    const DWORD start = GetTickCount();
    while (printer->calls < wanted && GetTickCount() - start < ms) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

int Fail(const char* what, HRESULT hr) {
    std::printf("%s failed: 0x%08lX\n", what, static_cast<unsigned long>(hr));
    return 1;
}

int Run() {
    // 1. The server object. CreateObject("OPC.Corvalinte") in VB.
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"OPC.Corvalinte", &clsid);
    if (FAILED(hr)) return Fail("CLSIDFromProgID (is TALVORN registered?)", hr);
    IDispatch* server = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&server));
    if (FAILED(hr)) return Fail("CoCreateInstance", hr);

    VARIANT vendor;
    VariantInit(&vendor);
    hr = Property(server, L"VendorInfo", &vendor);
    if (FAILED(hr)) return Fail("VendorInfo", hr);
    std::printf("Connected to: %ls\n", vendor.bstrVal);
    VariantClear(&vendor);

    // 2. A group: AddGroup(Name, Active, RequestedUpdateRate,
    //    ClientGroupHandle, PercentDeadband, LCID, ServerGroupHandle,
    //    RevisedUpdateRate, TimeBias). The server fills in the two handles
    //    passed as variables.
    BSTR groupName = SysAllocString(L"Example");
    float deadband = 0.0f;
    LONG serverGroupHandle = 0, revisedRate = 0;
    VARIANT result;
    VariantInit(&result);
    hr = Method(server, L"AddGroup",
                {String(groupName), Bool(true), Long(500), Long(1), SingleIn(&deadband), Long(0),
                 LongOut(&serverGroupHandle), LongOut(&revisedRate), Missing()},
                &result);
    SysFreeString(groupName);
    if (FAILED(hr)) return Fail("AddGroup", hr);
    IDispatch* group = result.pdispVal;   // this reference is ours now
    std::printf("Group added: server handle %ld, update rate %ld ms\n", serverGroupHandle, revisedRate);

    // Two items. AddItems(Count, ItemIDs(), ActiveStates(), ClientHandles(),
    // ServerHandles(), Errors(), ItemObjects()): three input lists, three
    // result lists, all typed arrays of the same length.
    const LONG count = kItemCount;
    SAFEARRAY* ids = SafeArrayCreateVector(VT_BSTR, 0, count);
    SAFEARRAY* actives = SafeArrayCreateVector(VT_BOOL, 0, count);
    SAFEARRAY* clientHandles = SafeArrayCreateVector(VT_I4, 0, count);
    SAFEARRAY* serverHandles = SafeArrayCreateVector(VT_I4, 0, count);
    SAFEARRAY* errors = SafeArrayCreateVector(VT_I4, 0, count);
    SAFEARRAY* items = SafeArrayCreateVector(VT_DISPATCH, 0, count);
    for (LONG i = 0; i < count; ++i) {
        BSTR id = SysAllocString(kItemIDs[i]);
        SafeArrayPutElement(ids, &i, id);   // the array keeps its own copy
        SysFreeString(id);
        VARIANT_BOOL on = VARIANT_TRUE;
        SafeArrayPutElement(actives, &i, &on);
        LONG handle = i;                    // our handle: the index into kItemIDs
        SafeArrayPutElement(clientHandles, &i, &handle);
    }
    hr = Method(group, L"AddItems",
                {Long(count), ArrayIn(ids, VT_BSTR), ArrayIn(actives, VT_BOOL), ArrayIn(clientHandles, VT_I4),
                 ArrayOut(&serverHandles, VT_I4), ArrayOut(&errors, VT_I4), ArrayOut(&items, VT_DISPATCH)});
    if (FAILED(hr)) return Fail("AddItems", hr);
    // Through Invoke, "some items failed" (S_FALSE) looks like success:
    // the per-item results are in Errors.
    for (LONG i = 0; i < count; ++i) {
        LONG error = 0;
        SafeArrayGetElement(errors, &i, &error);
        if (error != 0) std::printf("Item %ls was not added: 0x%08lX\n", kItemIDs[i], static_cast<unsigned long>(error));
    }

    // 3. A synchronous read from the device, through the group's
    //    IOPCSyncIODisp (`Dim sync As IOPCSyncIODisp: Set sync = group`).
    IDispatch* sync = nullptr;
    hr = group->QueryInterface(IID_IOPCSyncIODisp, reinterpret_cast<void**>(&sync));
    if (FAILED(hr)) return Fail("QueryInterface(IOPCSyncIODisp)", hr);
    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, count);
    SAFEARRAY* qualities = SafeArrayCreateVector(VT_I2, 0, count);
    // Read(Source, Count, ServerHandles(), Values(), Qualities()); the
    // optional TimeStamps() and Errors() are left out.
    hr = Method(sync, L"Read",
                {Short(OPC_DS_DEVICE), Long(count), ArrayIn(serverHandles, VT_I4), ArrayOut(&values, VT_VARIANT),
                 ArrayOut(&qualities, VT_I2)});
    if (FAILED(hr)) return Fail("Read", hr);
    for (LONG i = 0; i < count; ++i) {
        VARIANT value;
        VariantInit(&value);
        SHORT quality = 0;
        SafeArrayGetElement(values, &i, &value);
        SafeArrayGetElement(qualities, &i, &quality);
        std::printf("Read %ls = ", kItemIDs[i]);
        PrintValue(&value);
        std::printf("   (quality 0x%02X)\n", quality);
        VariantClear(&value);
    }
    sync->Release();

    // 4. Data changes: register the callback object on the group's
    //    IOPCAsyncIODisp and let messages be dispatched for a while.
    IDispatch* async = nullptr;
    hr = group->QueryInterface(IID_IOPCAsyncIODisp, reinterpret_cast<void**>(&async));
    if (FAILED(hr)) return Fail("QueryInterface(IOPCAsyncIODisp)", hr);
    auto* printer = new DataChangePrinter;
    VARIANT cookie;
    VariantInit(&cookie);
    hr = Method(async, L"RegisterCallback", {Long(DATA_CHANGE_CALLBACK), Object(printer)}, &cookie);
    if (FAILED(hr)) return Fail("RegisterCallback", hr);
    WaitForCallbacks(printer, 3, 10000);
    const int received = printer->calls;

    // 5. Clean up: unregister, remove the group, release everything.
    Method(async, L"UnregisterCallback", {cookie});
    async->Release();
    printer->Release();
    Method(server, L"RemoveGroup", {Long(serverGroupHandle), Bool(false)});
    SafeArrayDestroy(ids);
    SafeArrayDestroy(actives);
    SafeArrayDestroy(clientHandles);
    SafeArrayDestroy(serverHandles);
    SafeArrayDestroy(errors);
    SafeArrayDestroy(items);           // releases the item objects
    SafeArrayDestroy(values);
    SafeArrayDestroy(qualities);
    group->Release();
    server->Release();

    if (received == 0) {
        std::printf("No OnDataChange arrived.\n");
        return 1;
    }
    std::printf("Done.\n");
    return 0;
}

}  // namespace

int main() {
    // A single-threaded apartment: the thread that owns TALVORN's objects
    // and receives their callbacks.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    int rc = Run();
    CoUninitialize();
    return rc;
}
