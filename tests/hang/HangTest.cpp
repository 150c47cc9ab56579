// An OPC server that stops answering in the middle of a call. The fake
// holds the call (a hook waits on a gate) until the test lets it go; with a
// short bound the layer's member must give up with RPC_E_TIMEOUT, treat the
// connection as dead from then on, release everything without waiting, and
// keep whatever the server sends after it resumes away from the client's
// callbacks. The gate opens by itself after a few seconds, so a layer that
// waits does not hang the test: it fails it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "group/OPCGroup.h"
#include "module/Module.h"
#include "server/OPCServer.h"
#include "server/OpcWorker.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/OwnedVariant.h"
#include "talvorn.h"

namespace talvorn::test {
namespace {

const CLSID kHangFakeClsid = {0x6b3d2e10, 0x4c7a, 0x4f21, {0x8e, 0x55, 0x1a, 0x90, 0x2b, 0x7c, 0x3d, 0x61}};
const DWORD kBoundMs = 300;
// Generous: the machine runs other suites beside this one.
const DWORD kMarginMs = 2500;
// How long the fake holds a call when nobody lets it go.
const DWORD kGateMs = 8000;

ULONGLONG Now() { return GetTickCount64(); }

// Dispatches messages for ms milliseconds, or until cond holds.
template <class Cond>
bool PumpUntil(Cond cond, DWORD ms) {
    const ULONGLONG end = Now() + ms;
    while (!cond()) {
        if (Now() >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        PumpPendingMessages();
    }
    return true;
}

// A client callback object that only counts its calls.
class CountingCallback : public IDispatch {
public:
    virtual ~CountingCallback() = default;
    LONG calls = 0;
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
        const ULONG r = --m_refs;
        if (!r) delete this;
        return r;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) override {
        for (UINT i = 0; i < count; ++i) ids[i] = 1;
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        ++calls;
        return S_OK;
    }

private:
    ULONG m_refs = 1;
};

OwnedVariant LongArray(std::initializer_list<LONG> values) {
    OwnedVariant v;
    VARIANT* p = v.put();
    p->parray = SafeArrayCreateVector(VT_I4, 1, static_cast<ULONG>(values.size()));
    p->vt = VT_ARRAY | VT_I4;
    LONG i = 1;
    for (LONG x : values) SafeArrayPutElement(p->parray, &i, &x), ++i;
    return v;
}

OwnedVariant NewArray(VARTYPE vt, LONG n) {
    OwnedVariant v;
    VARIANT* p = v.put();
    p->parray = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(n));
    p->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    return v;
}

// AddItems of one active item; its server handle in *hServer.
HRESULT AddOneItem(IOPCItemMgtDisp* mgt, const wchar_t* tag, LONG* hServer) {
    OwnedVariant ids = NewArray(VT_BSTR, 1), actives = NewArray(VT_BOOL, 1), clients = NewArray(VT_I4, 1);
    LONG i = 0;
    ScopedBstr id(tag);
    SafeArrayPutElement(ids.get()->parray, &i, id.get());
    VARIANT_BOOL on = VARIANT_TRUE;
    SafeArrayPutElement(actives.get()->parray, &i, &on);
    LONG client = 100;
    SafeArrayPutElement(clients.get()->parray, &i, &client);
    OwnedVariant servers = NewArray(VT_I4, 1), errors = NewArray(VT_I4, 1), objects = NewArray(VT_DISPATCH, 1);
    OwnedVariant omitted;
    omitted.get()->vt = VT_ERROR;
    omitted.get()->scode = DISP_E_PARAMNOTFOUND;
    const HRESULT hr = mgt->AddItems(1, *ids.get(), *actives.get(), *clients.get(), servers.get(), errors.get(),
                                     objects.get(), *omitted.get(), *omitted.get(), 0, nullptr, nullptr);
    if (hServer) SafeArrayGetElement(servers.get()->parray, &i, hServer);
    return hr;
}

class HangTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        if (m_bOverride) SetCallTimeoutOverride(kBoundMs);
        m_gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hookDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_reg = std::make_unique<FakeOpcRegistration>(kHangFakeClsid);
        ASSERT_EQ(m_reg->RegisterResult(), S_OK);
        g_clsidRequested = kHangFakeClsid;
        m_server = new OPCServer(g_clsidRequested);
        m_serverDisp = ComPtr<IDispatch>::Attach(m_server->GetIDispatch());
        ASSERT_NE(m_server->ServerInterface(), nullptr);

        ScopedBstr name(L"G");
        LONG hGroup = 0, revised = 0;
        IDispatch* group = nullptr;
        ASSERT_EQ(m_server->ServerPart().AddGroup(name.get(), VARIANT_TRUE, 1000, 7, nullptr, 0, &hGroup, &revised,
                                               nullptr, &group),
                  S_OK);
        m_group = ComPtr<IDispatch>::Attach(group);
        ASSERT_EQ(m_group->QueryInterface(IID_IOPCItemMgtDisp, m_itemMgt.put_void()), S_OK);
        ASSERT_EQ(m_group->QueryInterface(IID_IOPCSyncIODisp, m_syncIO.put_void()), S_OK);
        ASSERT_EQ(m_group->QueryInterface(IID_IOPCAsyncIODisp, m_asyncIO.put_void()), S_OK);

        LONG h = 0;
        ASSERT_EQ(AddOneItem(m_itemMgt.get(), L"Tag0", &h), S_OK);
        m_hItem = static_cast<OPCHANDLE>(h);

        m_callback = new CountingCallback();
        LONG cookie = 0;
        ASSERT_EQ(m_asyncIO->RegisterCallback(1, m_callback, &cookie), S_OK);
    }

    void TearDown() override {
        ReleaseClient();
        SetEvent(m_gate);
        // The stuck call ends, then the queued releases run and the worker
        // thread ends; only then is the fake's state gone.
        EXPECT_TRUE(PumpUntil([] { return OpcWorkersRunning() == 0; }, 10000)) << "the worker thread did not end";
        if (m_callback) m_callback->Release();
        m_callback = nullptr;
        m_reg.reset();
        CloseHandle(m_gate);
        CloseHandle(m_hookDone);
        SetCallTimeoutOverride(0, true);
    }

    void ReleaseClient() {
        m_asyncIO.reset();
        m_syncIO.reset();
        m_itemMgt.reset();
        m_group.reset();
        m_server = nullptr;
        m_serverDisp.reset();
    }

    // The fake holds every later call of method until the gate opens; then
    // it plays a server that resumes by sending a subscription update.
    void Hang(const char* method) {
        HANDLE gate = m_gate, done = m_hookDone;
        FakeOpcServer* fake = &m_reg->LastServer();
        OPCHANDLE item = m_hItem;
        m_reg->Hook(method, [gate, done, fake, item](const FakeCall&) {
            WaitForSingleObject(gate, kGateMs);
            if (fake->GroupCount()) fake->LastGroup().SendDataChange({item});
            SetEvent(done);
        });
    }

    bool m_bOverride = true;   // false: the bound comes from the class's key
    std::unique_ptr<FakeOpcRegistration> m_reg;
    OPCServer* m_server = nullptr;
    ComPtr<IDispatch> m_serverDisp;
    ComPtr<IDispatch> m_group;
    ComPtr<IOPCItemMgtDisp> m_itemMgt;
    ComPtr<IOPCSyncIODisp> m_syncIO;
    ComPtr<IOPCAsyncIODisp> m_asyncIO;
    CountingCallback* m_callback = nullptr;
    OPCHANDLE m_hItem = 0;
    HANDLE m_gate = nullptr;
    HANDLE m_hookDone = nullptr;
};

struct HangCase {
    const char* label;
    const char* method;   // the OPC call the fake holds
    // What the member answers: the timeout itself, also where the member
    // otherwise does not pass on the OPC result (a status property without
    // a record, RemoveGroup): a call that never came back did not succeed.
    HRESULT expected;
    std::function<HRESULT(HangTest&, OPCServer*, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG)> act;
};

const HangCase kCases[] = {
    {"sync Read", "IOPCSyncIO::Read", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer*, IOPCSyncIODisp* sync, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG h) {
         OwnedVariant handles = LongArray({h}), values = NewArray(VT_VARIANT, 1), qualities, stamps, errors;
         return sync->Read(2, 1, *handles.get(), values.get(), qualities.put(), stamps.put(), errors.put());
     }},
    {"async Read", "IOPCAsyncIO::Read", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer*, IOPCSyncIODisp*, IOPCAsyncIODisp* async, IOPCItemMgtDisp*, LONG h) {
         OwnedVariant handles = LongArray({h}), errors;
         LONG tid = 0;
         return async->Read(2, 1, *handles.get(), errors.put(), &tid);
     }},
    {"sync Write", "IOPCSyncIO::Write", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer*, IOPCSyncIODisp* sync, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG h) {
         OwnedVariant handles = LongArray({h}), values, errors;
         values.put()->parray = SafeArrayCreateVector(VT_VARIANT, 1, 1);
         values.put()->vt = VT_ARRAY | VT_VARIANT;
         VARIANT v;
         v.vt = VT_I4;
         v.lVal = 5;
         LONG one = 1;
         SafeArrayPutElement(values.get()->parray, &one, &v);
         return sync->Write(1, *handles.get(), *values.get(), errors.put());
     }},
    {"AddItems", "IOPCItemMgt::AddItems", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer*, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp* mgt, LONG) {
         LONG h = 0;
         return AddOneItem(mgt, L"Tag1", &h);
     }},
    {"AddGroup", "IOPCServer::AddGroup", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer* s, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG) {
         ScopedBstr name(L"H");
         LONG hGroup = 0, revised = 0;
         IDispatch* group = nullptr;
         HRESULT hr = s->ServerPart().AddGroup(name.get(), VARIANT_TRUE, 1000, 8, nullptr, 0, &hGroup, &revised,
                                            nullptr, &group);
         if (group) group->Release();
         return hr;
     }},
    {"CurrentTime", "IOPCServer::GetStatus", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer* s, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG) {
         DATE d = 0;
         return s->ServerPart().get_CurrentTime(&d);
     }},
    {"browse", "IOPCBrowseServerAddressSpace::QueryOrganization", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer* s, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG) {
         LONG type = 0;
         return s->BrowsePart().QueryOrganization(&type);
     }},
    {"RemoveGroup", "IOPCServer::RemoveGroup", RPC_E_TIMEOUT,
     [](HangTest&, OPCServer* s, IOPCSyncIODisp*, IOPCAsyncIODisp*, IOPCItemMgtDisp*, LONG) {
         LONG hGroup = static_cast<LONG>(s->Groups().front()->ServerGroupHandle());
         const HRESULT hr = s->ServerPart().RemoveGroup(hGroup, VARIANT_TRUE);
         EXPECT_TRUE(s->Groups().empty()) << "the group is off the list all the same";
         return hr;
     }},
};

// The error a script sees for CurrentTime, through IDispatch::Invoke.
std::wstring InvokeError(IDispatch* server, HRESULT* scode) {
    LPOLESTR name = const_cast<LPOLESTR>(L"CurrentTime");
    DISPID id = 0;
    if (FAILED(server->GetIDsOfNames(IID_NULL, &name, 1, 0, &id))) return L"<no CurrentTime>";
    DISPPARAMS none = {};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO info = {};
    UINT arg = 0;
    const HRESULT hr = server->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, &info, &arg);
    VariantClear(&result);
    *scode = hr == DISP_E_EXCEPTION ? info.scode : hr;
    std::wstring text = info.bstrDescription ? info.bstrDescription : L"";
    SysFreeString(info.bstrDescription);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrHelpFile);
    return text;
}

TEST_F(HangTest, EachHeldCallGivesUpWithinTheBoundAndTheConnectionStaysDead) {
    for (const HangCase& c : kCases) {
        SCOPED_TRACE(c.label);
        TearDown();
        ResetLeakBaseline();
        SetUp();
        Hang(c.method);

        const ULONGLONG start = Now();
        const HRESULT hr = c.act(*this, m_server, m_syncIO.get(), m_asyncIO.get(), m_itemMgt.get(),
                                 static_cast<LONG>(m_hItem));
        const ULONGLONG took = Now() - start;
        EXPECT_EQ(hr, c.expected);
        {
            ComPtr<IErrorInfo> info;
            ScopedBstr text;
            if (GetErrorInfo(0, info.put()) == S_OK) info->GetDescription(text.put());
            const std::wstring said = text.get() ? text.get() : L"";
            EXPECT_NE(said.find(L"call timeout"), std::wstring::npos) << std::string(said.begin(), said.end());
        }
        EXPECT_GE(took, kBoundMs - 50);
        EXPECT_LT(took, kBoundMs + kMarginMs);

        // Dead from now on: at once, E_FAIL, and a description that says why.
        const ULONGLONG again = Now();
        DATE d = 0;
        EXPECT_EQ(m_server->ServerPart().get_CurrentTime(&d), E_FAIL);
        OwnedVariant handles = LongArray({static_cast<LONG>(m_hItem)}), values = NewArray(VT_VARIANT, 1), qualities,
                                                                        stamps, errors;
        EXPECT_EQ(m_syncIO->Read(2, 1, *handles.get(), values.get(), qualities.put(), stamps.put(), errors.put()), E_FAIL);
        EXPECT_LT(Now() - again, kBoundMs);
        HRESULT scode = S_OK;
        const std::wstring text = InvokeError(m_serverDisp.get(), &scode);
        EXPECT_EQ(scode, E_FAIL);
        EXPECT_NE(text.find(L"stopped answering"), std::wstring::npos) << std::string(text.begin(), text.end());

        // The server resumes and sends an update: it reaches no callback.
        SetEvent(m_gate);
        EXPECT_EQ(WaitForSingleObject(m_hookDone, 5000), WAIT_OBJECT_0);
        PumpUntil([] { return false; }, 200);
        EXPECT_EQ(m_callback->calls, 0);
    }
}

TEST_F(HangTest, ReleasingEverythingDoesNotWaitForAHeldCall) {
    // Final release removes the group from the server: that call is held.
    Hang("IOPCServer::RemoveGroup");
    const ULONGLONG start = Now();
    ReleaseClient();
    EXPECT_LT(Now() - start, kBoundMs + kMarginMs);
    EXPECT_EQ(m_callback->calls, 0);
}

TEST_F(HangTest, ReleasingADeadConnectionWaitsForNothing) {
    Hang("IOPCSyncIO::Read");
    OwnedVariant handles = LongArray({static_cast<LONG>(m_hItem)}), values = NewArray(VT_VARIANT, 1), qualities,
                                                                        stamps, errors;
    ASSERT_EQ(m_syncIO->Read(2, 1, *handles.get(), values.get(), qualities.put(), stamps.put(), errors.put()), RPC_E_TIMEOUT);
    // Everything after would wait on the worker, still stuck in the read.
    const ULONGLONG start = Now();
    ReleaseClient();
    EXPECT_LT(Now() - start, kBoundMs);
}

// The class's key under HKCR\CLSID, where the bound is read from.
std::wstring ClassKey(REFCLSID clsid) {
    wchar_t guid[40] = {};
    StringFromGUID2(clsid, guid, 40);
    return std::wstring(L"CLSID\\") + guid;
}

DWORD WINAPI OpenGateLater(void* gate) {
    Sleep(1000);
    SetEvent(static_cast<HANDLE>(gate));
    return 0;
}

// Sets the script companion's CallTimeout, as a script does.
HRESULT PutCompanionTimeout(LONG ms) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"TALVORN.ScriptCompanion", &clsid);
    if (FAILED(hr)) return hr;
    ComPtr<IDispatch> companion;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, companion.put_void());
    if (FAILED(hr)) return hr;
    LPOLESTR name = const_cast<LPOLESTR>(L"CallTimeout");
    DISPID id = 0;
    hr = companion->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    if (FAILED(hr)) return hr;
    VARIANT value;
    value.vt = VT_I4;
    value.lVal = ms;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    return companion->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

// Without an override in the module, the bound of the server objects made
// afterwards is the script companion's CallTimeout if a script set one,
// else the DWORD CallTimeout (milliseconds) of the class's key; 0 waits for
// the server however long it takes.
TEST_F(HangTest, TheBoundComesFromTheCompanionOrTheClassKey) {
    struct Row {
        const char* label;
        DWORD classKey;
        LONG companion;   // -1: not set
        HRESULT expected;
    };
    const Row rows[] = {
        {"class key, some ms", kBoundMs, -1, RPC_E_TIMEOUT},
        {"class key, 0", 0, -1, S_OK},
        {"companion, some ms, over a class key of 0", 0, static_cast<LONG>(kBoundMs), RPC_E_TIMEOUT},
        {"companion, 0, over a class key of some ms", kBoundMs, 0, S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TearDown();
        ResetLeakBaseline();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKey(kHangFakeClsid).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"CallTimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&row.classKey),
                       sizeof row.classKey);
        RegCloseKey(key);
        if (row.companion >= 0) {
            EXPECT_EQ(PutCompanionTimeout(row.companion), S_OK);
        }
        m_bOverride = false;
        SetUp();
        m_bOverride = true;
        RegDeleteKeyW(HKEY_CLASSES_ROOT, ClassKey(kHangFakeClsid).c_str());
        SetEnvironmentVariableW(L"TALVORN_CALL_TIMEOUT", nullptr);
        Hang("IOPCServer::GetStatus");
        HANDLE opener = CreateThread(nullptr, 0, &OpenGateLater, m_gate, 0, nullptr);
        const ULONGLONG start = Now();
        DATE d = 0;
        EXPECT_EQ(m_server->ServerPart().get_CurrentTime(&d), row.expected);
        const ULONGLONG took = Now() - start;
        if (row.expected == RPC_E_TIMEOUT) EXPECT_LT(took, 1000u);
        else EXPECT_GE(took, 900u);
        WaitForSingleObject(opener, INFINITE);
        CloseHandle(opener);
    }
}

}  // namespace
}  // namespace talvorn::test
