// A server object whose OPC server cannot be started, through the real
// local-server activation of this Wine prefix: the test writes a class of
// its own under HKCR\CLSID (with a LocalServer32 that is missing, or that
// names an executable that does not exist), constructs the server object for
// that class and deletes the class again. The object is still made and its
// members answer E_FAIL; the description names the activation's failure and
// its code.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "module/Module.h"
#include "server/OPCServer.h"
#include "support/LeakCheckedTest.h"
#include "support/Narrowing.h"

namespace talvorn::test {

namespace {

// Registered by nothing but these tests.
const CLSID kProbeClsid = {0x6b1f0c3e, 0x2d47, 0x4c85, {0x9e, 0x0a, 0x13, 0x7f, 0xc2, 0x58, 0x4d, 0x9b}};

std::wstring ClassKey() {
    wchar_t guid[40];
    StringFromGUID2(kProbeClsid, guid, 40);
    return std::wstring(L"CLSID\\") + guid;
}

class ActivationFailureTest : public LeakCheckedTest {
protected:
    ActivationFailureTest() { RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str()); }
    ~ActivationFailureTest() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKey().c_str()); }

    // The class key, and LocalServer32 with `command` unless it is null.
    void RegisterProbe(const wchar_t* command) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_CLASSES_ROOT, ClassKey().c_str(), &key));
        RegSetValueW(key, nullptr, REG_SZ, L"activation failure probe", 0);
        RegCloseKey(key);
        if (command) {
            ASSERT_EQ(ERROR_SUCCESS, RegSetValueW(HKEY_CLASSES_ROOT, (ClassKey() + L"\\LocalServer32").c_str(), REG_SZ,
                                                  command, 0));
        }
    }

    // VendorInfo of a new server object for the probe class, early-bound:
    // its result and the description left for it.
    std::wstring VendorInfoFailure() {
        const CLSID saved = g_clsidRequested;
        g_clsidRequested = kProbeClsid;
        OPCServer* server = new OPCServer(g_clsidRequested);
        g_clsidRequested = saved;
        ComPtr<IDispatch> disp = ComPtr<IDispatch>::Attach(server->GetIDispatch());
        EXPECT_FALSE(server->ServerInterface());
        BSTR vendor = nullptr;
        EXPECT_EQ(E_FAIL, server->ServerPart().get_VendorInfo(&vendor));
        ComPtr<IErrorInfo> info;
        std::wstring text = L"<no error information>";
        if (GetErrorInfo(0, info.put()) == S_OK && info) {
            ScopedBstr d;
            info->GetDescription(d.put());
            text = d.get() ? d.get() : L"";
        }
        return text;
    }
};

// What this Wine answers for the probe class itself, asked directly.
HRESULT DirectActivation() {
    IUnknown* unknown = nullptr;
    HRESULT hr = CoCreateInstance(kProbeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&unknown));
    if (unknown) unknown->Release();
    return hr;
}

std::wstring Code(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// The description: our sentence, a text for the activation's code (never
// empty), and that code, the one the activation itself failed with.
void ExpectActivationText(const std::wstring& text) {
    const HRESULT direct = DirectActivation();
    ASSERT_TRUE(FAILED(direct)) << "the probe class can be activated";
    const std::wstring prefix = L"cannot start the OPC server: ";
    const std::wstring suffix = L" (" + Code(direct) + L")";
    EXPECT_EQ(prefix, text.substr(0, prefix.size())) << LowBytes(text);
    ASSERT_GT(text.size(), prefix.size() + suffix.size()) << LowBytes(text);
    EXPECT_EQ(suffix, text.substr(text.size() - suffix.size())) << LowBytes(text);
}

TEST_F(ActivationFailureTest, LocalServerMissing) {
    RegisterProbe(nullptr);
    ExpectActivationText(VendorInfoFailure());
}

TEST_F(ActivationFailureTest, LocalServerExecutableMissing) {
    RegisterProbe(L"C:\\no such folder\\no-such-opc-server.exe");
    const std::wstring text = VendorInfoFailure();
    ExpectActivationText(text);
}

}  // namespace

}  // namespace talvorn::test
