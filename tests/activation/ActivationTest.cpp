// Activation as a client sees it: COM finds TALVORN.dll through the class
// registration, the server object it makes connects to the same class
// registered as local server, and VendorInfo reached through IDispatch is
// that local OPC server's own vendor text. Skips, saying what is missing,
// while the registration has not been made in this prefix.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>

#include "opcda.h"
#include "talvorn.h"
#include "support/Narrowing.h"

namespace {

using talvorn::test::LowBytes;

const wchar_t kProgId[] = L"OPC.Corvalinte";
const wchar_t kNullVendorText[] = L"Morrick Haldertwinex OPC Server";

std::wstring GuidString(const GUID& g) {
    wchar_t buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// The default value of HKCR\<path>, empty when the key is missing.
std::wstring ClassesValue(const std::wstring& path) {
    wchar_t buf[1024];
    LONG size = sizeof(buf);
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buf, &size) != ERROR_SUCCESS) return L"";
    return buf;
}

std::wstring ExeDirectory() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s(path, n);
    return s.substr(0, s.find_last_of(L"\\/") + 1);
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

class ActivationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        const std::wstring clsid = L"CLSID\\" + GuidString(LIBID_TALVORN);
        std::string missing;
        inproc = ClassesValue(clsid + L"\\InprocServer32");
        if (inproc.empty()) missing += " InprocServer32";
        if (ClassesValue(clsid + L"\\LocalServer32").empty()) missing += " LocalServer32";
        if (ClassesValue(std::wstring(kProgId) + L"\\CLSID").empty()) missing += " ProgID";
        ITypeLib* lib = nullptr;
        if (FAILED(LoadRegTypeLib(LIBID_TALVORN, 1, 0, 9, &lib))) missing += " type library";
        if (lib) lib->Release();
        if (!missing.empty())
            GTEST_SKIP() << "registration not there yet in this prefix (missing:" << missing
                         << "); ./run test registers TALVORN.dll and the OPC server before ctest";
    }
    void TearDown() override { CoUninitialize(); }

    // The vendor text of the OPC server itself, asked directly.
    std::wstring LocalServerVendor() {
        IOPCServer* server = nullptr;
        HRESULT hr = CoCreateInstance(LIBID_TALVORN, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                      reinterpret_cast<void**>(&server));
        EXPECT_EQ(S_OK, hr) << "the local OPC server cannot be created";
        if (FAILED(hr) || !server) return L"<no local server>";
        OPCSERVERSTATUS* status = nullptr;
        server->GetStatus(&status);
        server->Release();
        EXPECT_TRUE(status) << "the local OPC server gives no status";
        if (!status) return L"<no status>";
        std::wstring vendor = status->szVendorInfo ? status->szVendorInfo : kNullVendorText;
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
        return vendor;
    }

    // VendorInfo as a late-bound client reads it.
    static std::wstring InvokeVendorInfo(IDispatch* disp) {
        LPOLESTR name = const_cast<LPOLESTR>(L"VendorInfo");
        DISPID id = 0;
        HRESULT hr = disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
        EXPECT_EQ(S_OK, hr);
        if (FAILED(hr)) return L"<no VendorInfo>";
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO ei{};
        hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, &ei,
                          nullptr);
        EXPECT_EQ(S_OK, hr) << "scode " << std::hex << ei.scode;
        EXPECT_EQ(VT_BSTR, result.vt);
        std::wstring text = result.vt == VT_BSTR && result.bstrVal ? result.bstrVal : L"<not a string>";
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrHelpFile);
        VariantClear(&result);
        return text;
    }

    void ExpectServerObject(REFCLSID clsid) {
        const std::wstring want = LocalServerVendor();
        IDispatch* disp = nullptr;
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                      reinterpret_cast<void**>(&disp));
        ASSERT_EQ(S_OK, hr);
        ASSERT_TRUE(disp);
        EXPECT_TRUE(GetModuleHandleW(L"TALVORN.dll")) << "the object is not the in-process module's";
        EXPECT_EQ(want, InvokeVendorInfo(disp));
        // It is connected: the OPC server's own interface is handed out.
        IOPCServer* server = nullptr;
        EXPECT_EQ(S_OK, disp->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&server)));
        if (server) server->Release();
        EXPECT_EQ(0u, disp->Release());
    }

    std::wstring inproc;
};

TEST_F(ActivationTest, RegisteredModuleIsThisBuilds) {
    EXPECT_EQ(Lower(ExeDirectory() + L"TALVORN.dll"), Lower(inproc)) << LowBytes(inproc);
}

TEST_F(ActivationTest, ByClassIdentifier) { ExpectServerObject(LIBID_TALVORN); }

TEST_F(ActivationTest, ByProgId) {
    CLSID clsid{};
    ASSERT_EQ(S_OK, CLSIDFromProgID(kProgId, &clsid));
    EXPECT_EQ(GuidString(LIBID_TALVORN), GuidString(clsid));
    ExpectServerObject(clsid);
}

// The module's exports, from its own file: the three, and no unregister.
TEST_F(ActivationTest, ExportsAndSelfRegistration) {
    HMODULE dll = LoadLibraryW((ExeDirectory() + L"TALVORN.dll").c_str());
    ASSERT_TRUE(dll);
    EXPECT_TRUE(GetProcAddress(dll, "DllGetClassObject"));
    EXPECT_TRUE(GetProcAddress(dll, "DllCanUnloadNow"));
    auto reg = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
    ASSERT_TRUE(reg);
    EXPECT_FALSE(GetProcAddress(dll, "DllUnregisterServer"));
    // The neutral locale's entry goes first, so that only this call can
    // have made it again.
    const std::wstring neutral = L"TypeLib\\" + GuidString(LIBID_TALVORN) + L"\\1.0\\0";
    RegDeleteTreeW(HKEY_CLASSES_ROOT, neutral.c_str());
    EXPECT_EQ(S_OK, reg());
    // Locale 9 is the library's own; locale 0 is where the marshaller of
    // the dual interfaces looks for it on behalf of other apartments.
    for (LCID lcid : {LCID(9), LCID(0)}) {
        ITypeLib* lib = nullptr;
        EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TALVORN, 1, 0, lcid, &lib)) << "locale " << lcid;
        if (lib) lib->Release();
    }
    wchar_t path[MAX_PATH] = {};
    LONG size = sizeof path;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueW(HKEY_CLASSES_ROOT, (neutral + L"\\win32").c_str(), path, &size));
    EXPECT_EQ(lstrcmpiW(path, (ExeDirectory() + L"TALVORN.dll").c_str()), 0);
    FreeLibrary(dll);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
