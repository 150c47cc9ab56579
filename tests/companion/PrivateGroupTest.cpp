// The script companion's Read and Write by item ID against the fake OPC
// server, where every AddItems call is counted: items are added once and
// kept by ID, a refused ID is not asked for again, and the private group
// ends with its server object. The companion is TalvornScript.dll of the
// build, called by name through IDispatch as a script calls it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "module/Module.h"
#include "opcda.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {
namespace {

const CLSID kFakeClsid = {0x5a0c19e2, 0x7b43, 0x4d61, {0x9e, 0x27, 0x41, 0x0b, 0x8c, 0x3d, 0x6f, 0x12}};
const CLSID kCompanionClsid = {0x86501ffa, 0x2f06, 0x4891, {0xb4, 0x09, 0x46, 0xeb, 0x05, 0x93, 0xee, 0x25}};
const char kAddItems[] = "IOPCItemMgt::AddItems";

// Cuts the path of the running executable after its last slash or backslash and keeps that
// separator, so that a file name can be appended directly: C:\out\t.exe gives C:\out\.
std::wstring BinDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

// Looks the name up and invokes it late bound, so one helper serves both the companion's Read and
// the members of its result objects. Arguments are given in script order and stay the caller's;
// whatever arrives in result is the caller's to release.
HRESULT Call(IDispatch* obj, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    HRESULT hr = obj->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    // IDispatch expects the arguments last first: {server, list} is passed as rgvarg[0] = list,
    // rgvarg[1] = server. The copies are shallow, so nothing in this vector may be cleared.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VariantInit(result);
    EXCEPINFO ex = {};
    hr = obj->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result, &ex,
                     nullptr);
    // The caller of Invoke owns the exception strings. SysFreeString accepts null, so no check is
    // needed when nothing was raised.
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    return hr == DISP_E_EXCEPTION ? ex.scode : hr;
}

// Takes no reference, so the returned variant must not go through VariantClear, which would
// release one.
VARIANT Dispatch(IDispatch* d) {
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = d;   // borrowed for the call
    return v;
}

// A script array of strings, owned.
struct Strings {
    explicit Strings(std::vector<const wchar_t*> items) {
        v.vt = VT_ARRAY | VT_VARIANT;
        v.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
        for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
            VARIANT s;
            s.vt = VT_BSTR;
            s.bstrVal = SysAllocString(items[i]);
            SafeArrayPutElement(v.parray, &i, &s);
            // SafeArrayPutElement stores its own copy of the string, so the local one is freed on
            // each pass.
            VariantClear(&s);
        }
    }
    ~Strings() { VariantClear(&v); }
    VARIANT v;
};

// Element i of a result object's array member, as a long.
LONG Element(IDispatch* bag, const wchar_t* member, LONG i) {
    VARIANT arr;
    EXPECT_EQ(S_OK, Call(bag, member, {}, &arr));
    VARIANT e;
    VariantInit(&e);
    EXPECT_EQ(arr.vt, VT_ARRAY | VT_VARIANT);
    if (arr.vt == (VT_ARRAY | VT_VARIANT)) SafeArrayGetElement(arr.parray, &i, &e);
    // The element read above is a copy, so the array can go before e is used.
    VariantClear(&arr);
    VariantChangeType(&e, &e, 0, VT_I4);
    return e.lVal;
}

// Reads lVal without converting, so the HResult member has to be a 32-bit value.
LONG HResultOf(IDispatch* bag) {
    VARIANT hr;
    EXPECT_EQ(S_OK, Call(bag, L"HResult", {}, &hr));
    return hr.lVal;
}

class PrivateGroupTest : public ::testing::Test {
protected:
    // The fake is registered before the server object is made, because that object connects to it;
    // the check on ServerInterface shows that it did.
    void SetUp() override {
        m_reg = std::make_unique<FakeOpcRegistration>(kFakeClsid);
        ASSERT_EQ(m_reg->RegisterResult(), S_OK);
        g_clsidRequested = kFakeClsid;
        OPCServer* server = new OPCServer(g_clsidRequested);
        // m_server takes over the reference instead of adding one. The group lifetime test relies
        // on m_server holding the last one.
        m_server = ComPtr<IDispatch>::Attach(server->GetIDispatch());
        ASSERT_NE(server->ServerInterface(), nullptr);
        m_dll = LoadLibraryW((BinDir() + L"TalvornScript.dll").c_str());
        ASSERT_NE(m_dll, nullptr);
        auto getClassObject = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void*>(GetProcAddress(m_dll, "DllGetClassObject")));
        ASSERT_NE(getClassObject, nullptr);
        ComPtr<IClassFactory> factory;
        // Asking the DLL itself for its class object lets the test run without the companion being
        // registered.
        ASSERT_EQ(S_OK, getClassObject(kCompanionClsid, IID_IClassFactory, factory.put_void()));
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, m_companion.put_void()));
        // Cleared last, so that the counts in the tests leave out calls made during setup.
        m_reg->Log().Clear();
    }
    // The fake goes last, as the server object's final release still calls into it.
    void TearDown() override {
        m_companion.reset();
        m_server.reset();
        m_reg.reset();
        // The DLL stays loaded: COM may still hold its class objects' code.
    }
    // Programs every group the fake makes from now on to refuse "No.Such".
    void RefuseUnknownIds() {
        // The rule is set during the AddItems call because the private group does not exist until
        // the first Read.
        m_reg->Hook(kAddItems, [this](const FakeCall&) {
            m_reg->LastServer().LastGroup().itemRules[L"No.Such"].error = OPC_E_UNKNOWNITEMID;
        });
    }
    // The result's reference moves into the ComPtr, so the variant is not cleared. Any other
    // result type gives a null pointer.
    ComPtr<IDispatch> Read(std::vector<const wchar_t*> ids) {
        Strings list(ids);
        VARIANT result;
        EXPECT_EQ(S_OK, Call(m_companion.get(), L"Read", {Dispatch(m_server.get()), list.v}, &result));
        EXPECT_EQ(result.vt, VT_DISPATCH);
        return ComPtr<IDispatch>::Attach(result.vt == VT_DISPATCH ? result.pdispVal : nullptr);
    }

    std::unique_ptr<FakeOpcRegistration> m_reg;
    ComPtr<IDispatch> m_server;
    ComPtr<IDispatch> m_companion;
    HMODULE m_dll = nullptr;
};

TEST_F(PrivateGroupTest, ItemsAreAddedOnceAndARefusedIdIsNotAskedAgain) {
    RefuseUnknownIds();
    ComPtr<IDispatch> first = Read({L"Registers.A", L"No.Such", L"Registers.B"});
    ASSERT_TRUE(first);
    EXPECT_EQ(m_reg->Log().Count(kAddItems), 1u);
    EXPECT_EQ(m_reg->Log().Last(kAddItems).Arg("dwCount"), "3");
    EXPECT_EQ(HResultOf(first.get()), S_FALSE);
    EXPECT_EQ(Element(first.get(), L"Errors", 1), OPC_E_UNKNOWNITEMID);

    // A and B change places, so index 1 is still the refused ID while index 0 now has to carry the
    // outcome of B.
    ComPtr<IDispatch> again = Read({L"Registers.B", L"No.Such", L"Registers.A"});
    ASSERT_TRUE(again);
    EXPECT_EQ(m_reg->Log().Count(kAddItems), 1u) << "the second Read of known IDs added items";
    EXPECT_EQ(Element(again.get(), L"Errors", 1), OPC_E_UNKNOWNITEMID) << "the refusal is reported again";
    EXPECT_EQ(Element(again.get(), L"Errors", 0), S_OK);

    // C is new but listed twice: the call count goes from 1 to 2, and that call carries one item.
    ComPtr<IDispatch> more = Read({L"Registers.A", L"Registers.C", L"Registers.C"});
    EXPECT_EQ(m_reg->Log().Count(kAddItems), 2u);
    EXPECT_EQ(m_reg->Log().Last(kAddItems).Arg("dwCount"), "1") << "only the new ID, once";
}

TEST_F(PrivateGroupTest, ThePrivateGroupEndsWithItsServerObject) {
    ComPtr<IDispatch> read = Read({L"Registers.A"});
    ASSERT_TRUE(read);
    ASSERT_EQ(m_reg->LastServer().GroupCount(), 1u);
    FakeOpcGroup& group = m_reg->LastServer().LastGroup();
    EXPECT_FALSE(group.removed);
    // The companion and the result in read are still alive here, so the test also fails if either
    // keeps the server object alive.
    m_server.reset();   // the last reference: the server object's final release
    EXPECT_TRUE(group.removed) << "the private group outlived its server object";
}

}  // namespace
}  // namespace talvorn::test
