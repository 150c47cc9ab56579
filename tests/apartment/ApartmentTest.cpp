// Clients outside the server object's apartment. The object is
// apartment-threaded: a client in the multithreaded apartment gets it
// hosted in an apartment of COM's own, and a second single-threaded client
// gets marshalled pointers to objects living on the first thread. Either
// way every call goes through a proxy, and the proxies of the nine dual
// interfaces are built from the registered type library; the client must
// reach every one of them, do synchronous and asynchronous I/O and receive
// its callbacks.
//
// Threading: each scenario runs its client on a thread of its own; the
// test's thread (a single-threaded apartment) dispatches messages while it
// waits, as the owner of objects used from elsewhere must.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "talvorn.h"
#include "support/FakeDescribe.h"

namespace talvorn::test {
namespace {

const wchar_t kProgId[] = L"OPC.Corvalinte";
const short kSourceDevice = 2;
const LONG kKindWriteComplete = 3, kKindDataChange = 1;

std::wstring ClassesValue(const std::wstring& path) {
    wchar_t buf[MAX_PATH] = {};
    LONG size = sizeof buf;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buf, &size) != ERROR_SUCCESS) return L"";
    return buf;
}

// Waits up to ms for cond, dispatching this thread's messages meanwhile: a
// single-threaded apartment receives its incoming calls as messages.
template <class Cond>
bool PumpUntil(Cond cond, DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (!cond()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(end - now < 20 ? end - now : 20), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// A client callback object with the two methods found by name. It may be
// called on any thread of a multithreaded client, so it counts atomically.
class Callback final : public IDispatch {
public:
    std::atomic<long> dataChanges{0}, itemUpdates{0}, writeCompletes{0}, writeErrors{0};

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const long n = --m_refs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids || count != 1) return DISP_E_UNKNOWNNAME;
        if (lstrcmpiW(names[0], L"OnDataChange") == 0) {
            ids[0] = 1;
        } else if (lstrcmpiW(names[0], L"OnAsyncWriteComplete") == 0) {
            ids[0] = 2;
        } else {
            ids[0] = DISPID_UNKNOWN;
            return DISP_E_UNKNOWNNAME;
        }
        return S_OK;
    }
    // Arguments arrive last first: OnDataChange(group, count, handles,
    // values, qualities, time, stamps), OnAsyncWriteComplete(group, count,
    // handles, errors).
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (result) VariantInit(result);
        if (!p) return E_INVALIDARG;
        if (id == 1 && p->cArgs == 7) {
            ++dataChanges;
            if (p->rgvarg[5].vt == VT_I4) itemUpdates += p->rgvarg[5].lVal;
            return S_OK;
        }
        if (id == 2 && p->cArgs == 4) {
            ++writeCompletes;
            VARIANT& errors = p->rgvarg[0];
            SAFEARRAY* psa = (errors.vt & VT_BYREF) ? (errors.pparray ? *errors.pparray : nullptr) : errors.parray;
            LONG* data = nullptr;
            if ((errors.vt & VT_ARRAY) && psa && SUCCEEDED(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)))) {
                for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i)
                    if (FAILED(data[i])) ++writeErrors;
                SafeArrayUnaccessData(psa);
            }
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

private:
    ~Callback() = default;
    std::atomic<long> m_refs{1};
};

// A vector argument with lower bound 0, owned here.
class Vector {
public:
    Vector(VARTYPE vt, ULONG n) {
        m_v.get()->parray = SafeArrayCreateVector(vt, 0, n);
        if (m_v.get()->parray) m_v.get()->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    }
    template <class T>
    T* Data() const {
        return static_cast<T*>(m_v.get()->parray->pvData);
    }
    VARIANT In() const { return *m_v.get(); }
    VARIANT* InOut() { return m_v.get(); }

private:
    ScopedVariant m_v;
};

VARIANT Long(LONG x) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = x;
    return v;
}

VARIANT Omitted() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}

// The item objects AddItems hands back in its array. Here (Wine 8) the
// interface pointers in a SAFEARRAY that comes back through a proxy are not
// marshalled: the elements arrive as the objects' own pointers, which
// belong to the objects' apartment and hold no reference of ours, and a
// call through one fails (RPC_E_WRONG_THREAD) or worse. A marshalled one is
// a proxy and answers IClientSecurity; the others are asked nothing more
// and dropped without a Release.
void ForgetForeignPointers(VARIANT* objects) {
    if (objects->vt != (VT_ARRAY | VT_DISPATCH) || !objects->parray) return;
    auto** elements = static_cast<IDispatch**>(objects->parray->pvData);
    for (ULONG i = 0; i < objects->parray->rgsabound[0].cElements; ++i) {
        if (!elements[i]) continue;
        IClientSecurity* security = nullptr;
        if (SUCCEEDED(elements[i]->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security))) &&
            security) {
            security->Release();
            continue;
        }
        elements[i] = nullptr;
    }
}

// One client's session through whatever pointer it was given: every one of
// the nine interfaces and the enumerators, a group with a register and a
// fast counter, writes and reads through the group and through the item,
// an asynchronous write and a few seconds of subscription. Returns what went wrong, "" if nothing.
// `wait` waits the way the client's apartment must.
template <class Wait>
std::string Session(IDispatch* serverDispatch, const wchar_t* groupName, Wait wait) {
    std::string out;
    auto fail = [&out](const std::string& what, HRESULT hr) {
        out += what + " failed: " + HrText(hr) + "\n";
        return out;
    };
    ComPtr<IDispatch> server(serverDispatch);

    ComPtr<IOPCServerDisp> opcServer;
    ComPtr<IOPCServerPublicGroupsDisp> publicGroups;
    ComPtr<IOPCBrowseServerAddressSpaceDisp> browse;
    HRESULT hr;
    if (FAILED(hr = server.query(IID_IOPCServerDisp, &opcServer))) return fail("QueryInterface(IOPCServerDisp)", hr);
    if (FAILED(hr = server.query(IID_IOPCServerPublicGroupsDisp, &publicGroups)))
        return fail("QueryInterface(IOPCServerPublicGroupsDisp)", hr);
    if (FAILED(hr = server.query(IID_IOPCBrowseServerAddressSpaceDisp, &browse)))
        return fail("QueryInterface(IOPCBrowseServerAddressSpaceDisp)", hr);

    ScopedBstr vendor;
    if (FAILED(hr = opcServer->get_VendorInfo(vendor.put())) || SysStringLen(vendor.get()) == 0)
        fail("VendorInfo", hr);
    if ((hr = publicGroups->GetPublicGroupByName(0, 0)) != E_NOTIMPL) fail("GetPublicGroupByName (not E_NOTIMPL)", hr);
    LONG nameSpace = -1;
    if (FAILED(hr = browse->QueryOrganization(&nameSpace)) || (nameSpace != 1 && nameSpace != 2))
        fail("QueryOrganization", hr);

    ScopedBstr name(groupName);
    float deadband = 0.0f;
    LONG hGroup = 0, revised = 0;
    VARIANT bias = Long(0);
    ComPtr<IDispatch> group;
    hr = opcServer->AddGroup(name.get(), VARIANT_TRUE, 50, 5, &deadband, 0x409, &hGroup, &revised, &bias, group.put());
    if (FAILED(hr) || !group) return fail("AddGroup", hr);

    ComPtr<IOPCItemMgtDisp> itemMgt;
    ComPtr<IOPCGroupStateMgtDisp> state;
    ComPtr<IOPCSyncIODisp> syncIO;
    ComPtr<IOPCAsyncIODisp> asyncIO;
    ComPtr<IOPCPublicGroupStateMgtDisp> publicState;
    if (FAILED(hr = group.query(IID_IOPCItemMgtDisp, &itemMgt))) fail("QueryInterface(IOPCItemMgtDisp)", hr);
    if (FAILED(hr = group.query(IID_IOPCGroupStateMgtDisp, &state))) fail("QueryInterface(IOPCGroupStateMgtDisp)", hr);
    if (FAILED(hr = group.query(IID_IOPCSyncIODisp, &syncIO))) fail("QueryInterface(IOPCSyncIODisp)", hr);
    if (FAILED(hr = group.query(IID_IOPCAsyncIODisp, &asyncIO))) fail("QueryInterface(IOPCAsyncIODisp)", hr);
    if (FAILED(hr = group.query(IID_IOPCPublicGroupStateMgtDisp, &publicState)))
        fail("QueryInterface(IOPCPublicGroupStateMgtDisp)", hr);
    if (!itemMgt || !state || !syncIO || !asyncIO || !publicState) {
        opcServer->RemoveGroup(hGroup, VARIANT_TRUE);
        return out;
    }

    ScopedBstr gotName;
    if (FAILED(hr = state->get_Name(gotName.put())) || lstrcmpW(gotName.get(), groupName) != 0) fail("group Name", hr);
    if ((hr = publicState->MoveToPublic()) != E_NOTIMPL) fail("MoveToPublic (not E_NOTIMPL)", hr);

    // A register to write and read back, and a counter that changes every
    // 50 ms for the subscription.
    Vector ids(VT_BSTR, 2), actives(VT_BOOL, 2), clients(VT_I4, 2);
    ids.Data<BSTR>()[0] = SysAllocString(L"Registers.Int4");
    ids.Data<BSTR>()[1] = SysAllocString(L"Signals.Counter3");
    actives.Data<VARIANT_BOOL>()[0] = actives.Data<VARIANT_BOOL>()[1] = VARIANT_TRUE;
    clients.Data<LONG>()[0] = 11;
    clients.Data<LONG>()[1] = 12;
    Vector handles(VT_I4, 2), errors(VT_I4, 2), objects(VT_DISPATCH, 2);
    VARIANT canonical = Omitted(), rights = Omitted();
    hr = itemMgt->AddItems(2, ids.In(), actives.In(), clients.In(), handles.InOut(), errors.InOut(), objects.InOut(),
                           Omitted(), Omitted(), 0, &canonical, &rights);
    VariantClear(&canonical);
    VariantClear(&rights);
    if (hr != S_OK) {
        opcServer->RemoveGroup(hGroup, VARIANT_TRUE);
        return fail("AddItems", hr);
    }
    const LONG hRegister = handles.Data<LONG>()[0];
    ForgetForeignPointers(objects.InOut());
    // The enumerators, over the group's items and over the server's
    // groups: their elements come back as marshalled VARIANTs.
    {
        ComPtr<IUnknown> unknown;
        ComPtr<IEnumVARIANT> items;
        if (FAILED(hr = itemMgt->get__NewEnum(unknown.put())) || FAILED(hr = unknown.query(IID_IEnumVARIANT, &items))) {
            fail("the group's item enumerator", hr);
        } else {
            VARIANT v[3];
            ULONG got = 0;
            hr = items->Next(3, v, &got);
            if (hr != S_FALSE || got != 2) fail("Next over the group's two items gave " + std::to_string(got), hr);
            for (ULONG i = 0; i < got && i < 3; ++i) {
                ComPtr<IOPCItemDisp> each;
                ScopedBstr id;
                if (v[i].vt != VT_DISPATCH || !v[i].pdispVal ||
                    FAILED(hr = v[i].pdispVal->QueryInterface(IID_IOPCItemDisp, each.put_void())) ||
                    FAILED(hr = each->get_ItemID(id.put())) || SysStringLen(id.get()) == 0)
                    fail("an enumerated item", hr);
                VariantClear(&v[i]);
            }
        }
        ComPtr<IEnumVARIANT> groups;
        if (FAILED(hr = opcServer->get__NewEnum(unknown.put())) || FAILED(hr = unknown.query(IID_IEnumVARIANT, &groups))) {
            fail("the server's group enumerator", hr);
        } else {
            VARIANT v;
            VariantInit(&v);
            ULONG got = 0;
            ComPtr<IOPCGroupStateMgtDisp> each;
            ScopedBstr groupNameGot;
            if ((hr = groups->Next(1, &v, &got)) != S_OK || got != 1 || v.vt != VT_DISPATCH || !v.pdispVal ||
                FAILED(hr = v.pdispVal->QueryInterface(IID_IOPCGroupStateMgtDisp, each.put_void())) ||
                FAILED(hr = each->get_Name(groupNameGot.put())))
                fail("an enumerated group", hr);
            VariantClear(&v);
        }
    }

    // The item object through a pointer COM marshals for certain: a method's
    // own result.
    ComPtr<IOPCItemDisp> item;
    {
        ComPtr<IDispatch> itemDispatch;
        if (FAILED(hr = itemMgt->Item(Long(hRegister), itemDispatch.put())) || !itemDispatch ||
            FAILED(hr = itemDispatch.query(IID_IOPCItemDisp, &item)))
            fail("Item and its IOPCItemDisp", hr);
    }

    Callback* callback = new Callback;
    LONG dataCookie = 0, writeCookie = 0;
    if (FAILED(hr = asyncIO->RegisterCallback(kKindDataChange, callback, &dataCookie)))
        fail("RegisterCallback (data changes)", hr);
    if (FAILED(hr = asyncIO->RegisterCallback(kKindWriteComplete, callback, &writeCookie)))
        fail("RegisterCallback (write completions)", hr);

    // The group's synchronous write and device read.
    {
        Vector h(VT_I4, 1), values(VT_VARIANT, 1);
        h.Data<LONG>()[0] = hRegister;
        values.Data<VARIANT>()[0] = Long(4711);
        VARIANT writeErrors = Omitted();
        if ((hr = syncIO->Write(1, h.In(), values.In(), &writeErrors)) != S_OK) fail("IOPCSyncIODisp::Write", hr);
        VariantClear(&writeErrors);
        Vector read(VT_VARIANT, 1);
        VARIANT q = Omitted(), t = Omitted(), e = Omitted();
        hr = syncIO->Read(kSourceDevice, 1, h.In(), read.InOut(), &q, &t, &e);
        VariantClear(&q);
        VariantClear(&t);
        VariantClear(&e);
        const VARIANT* first = nullptr;
        if (read.InOut()->vt == (VT_ARRAY | VT_VARIANT) && read.InOut()->parray)
            first = &static_cast<VARIANT*>(read.InOut()->parray->pvData)[0];
        if (hr != S_OK || !first || first->vt != VT_I4 || first->lVal != 4711)
            fail("IOPCSyncIODisp::Read of the value written", hr);
    }
    // The item's own write and read.
    if (item) {
        if ((hr = item->Write(Long(815))) != S_OK) fail("IOPCItemDisp::Write", hr);
        ScopedVariant v;
        VARIANT q = Omitted(), t = Omitted();
        hr = item->Read(kSourceDevice, v.get(), &q, &t);
        VariantClear(&q);
        VariantClear(&t);
        if (hr != S_OK || v.get()->vt != VT_I4 || v.get()->lVal != 815) fail("IOPCItemDisp::Read", hr);
    }
    // An asynchronous write, completed through the callback.
    {
        Vector h(VT_I4, 1), values(VT_VARIANT, 1);
        h.Data<LONG>()[0] = hRegister;
        values.Data<VARIANT>()[0] = Long(42);
        VARIANT e = Omitted();
        LONG transaction = 0;
        if ((hr = asyncIO->Write(1, h.In(), values.In(), &e, &transaction)) != S_OK) fail("IOPCAsyncIODisp::Write", hr);
        VariantClear(&e);
    }

    wait([&] { return callback->writeCompletes >= 1 && callback->dataChanges >= 10; }, 5000);
    if (callback->writeCompletes < 1) out += "no OnAsyncWriteComplete arrived\n";
    if (callback->writeErrors != 0) out += "the asynchronous write completed with an error\n";
    if (callback->dataChanges < 10)
        out += "only " + std::to_string(callback->dataChanges.load()) + " OnDataChange calls in 5 s\n";

    asyncIO->UnregisterCallback(dataCookie);
    asyncIO->UnregisterCallback(writeCookie);
    if (FAILED(hr = opcServer->RemoveGroup(hGroup, VARIANT_TRUE))) fail("RemoveGroup", hr);
    callback->Release();
    return out;
}

class ApartmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring clsid = L"CLSID\\{3784CDD9-8BD1-4797-817B-32E9A687FA8C}";
        std::string missing;
        if (ClassesValue(clsid + L"\\InprocServer32").empty()) missing += " InprocServer32";
        if (ClassesValue(clsid + L"\\LocalServer32").empty()) missing += " LocalServer32";
        if (ClassesValue(std::wstring(kProgId) + L"\\CLSID").empty()) missing += " ProgID";
        if (!missing.empty())
            GTEST_SKIP() << "registration not there yet in this prefix (missing:" << missing
                         << "); ./run test registers TALVORN.dll and the OPC server before ctest";
        ASSERT_EQ(S_OK, CLSIDFromProgID(kProgId, &m_clsid));
    }

    // Runs body on a new thread and dispatches this thread's messages until
    // it ends: objects of this apartment used from there need it.
    template <class Body>
    void RunOnThreadWhilePumping(Body body) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            body();
            done = true;
        });
        const bool ended = PumpUntil([&] { return done.load(); }, 60000);
        t.join();
        EXPECT_TRUE(ended) << "the client thread did not end within 60 s";
    }

    CLSID m_clsid{};
};

TEST_F(ApartmentTest, AMultithreadedClientReachesEveryInterfaceAndItsCallbacks) {
    std::string report;
    std::thread client([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            ComPtr<IDispatch> server;
            HRESULT hr = CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, server.put_void());
            if (FAILED(hr) || !server) {
                report = "CoCreateInstance in the multithreaded apartment failed: " + HrText(hr);
            } else {
                // A multithreaded client need not dispatch anything: its
                // callbacks arrive on threads of COM's own.
                report = Session(server.get(), L"FromTheMTA", [](auto cond, DWORD ms) {
                    const ULONGLONG end = GetTickCount64() + ms;
                    while (!cond() && GetTickCount64() < end) Sleep(20);
                    return cond();
                });
            }
        }
        CoUninitialize();
    });
    client.join();
    EXPECT_EQ(report, "");
}

TEST_F(ApartmentTest, ASecondSingleThreadedClientUsesTheFirstsObjectsThroughMarshalledPointers) {
    ComPtr<IDispatch> server;
    ASSERT_EQ(S_OK, CoCreateInstance(m_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, server.put_void()));
    // The first thread makes the first group itself, so the notification
    // window (and with it every callback) belongs to this thread.
    ComPtr<IOPCServerDisp> opcServer;
    ASSERT_EQ(S_OK, server.query(IID_IOPCServerDisp, &opcServer));
    ScopedBstr name(L"OnTheFirstThread");
    float deadband = 0.0f;
    LONG hGroup = 0, revised = 0;
    VARIANT bias = Long(0);
    ComPtr<IDispatch> own;
    ASSERT_EQ(S_OK, opcServer->AddGroup(name.get(), VARIANT_FALSE, 1000, 1, &deadband, 0x409, &hGroup, &revised,
                                        &bias, own.put()));

    IStream* stream = nullptr;
    ASSERT_EQ(S_OK, CoMarshalInterThreadInterfaceInStream(IID_IDispatch, server.get(), &stream));
    std::string report;
    RunOnThreadWhilePumping([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IDispatch> proxy;
            HRESULT hr = CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, proxy.put_void());
            if (FAILED(hr) || !proxy) {
                report = "CoGetInterfaceAndReleaseStream failed: " + HrText(hr);
            } else if (proxy.get() == server.get()) {
                report = "the second thread got the object itself, not a proxy";
            } else {
                report = Session(proxy.get(), L"FromTheSecondSTA", [](auto cond, DWORD ms) { return PumpUntil(cond, ms); });
            }
        }
        CoUninitialize();
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(S_OK, opcServer->RemoveGroup(hGroup, VARIANT_TRUE));
    LONG count = -1;
    EXPECT_EQ(S_OK, opcServer->get_Count(&count));
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace talvorn::test
