// The fake OPC server is reached through local-server activation in this
// process: CoCreateInstance(CLSCTX_LOCAL_SERVER) finds the class object that
// FakeOpcRegistration put into the process's class table, in this apartment,
// with no registry entry and no process started.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;
using talvorn::test::FakeOpcRegistration;

// Registered nowhere in the prefix: only the in-process registration serves it.
const CLSID kFakeClsid = {0x5a8fa201, 0x679b, 0x4383, {0x86, 0x7c, 0x8a, 0xeb, 0x67, 0xa8, 0xfd, 0xdf}};

// True when the CLSID has a key under HKEY_CLASSES_ROOT that this process can open for reading. A
// GUID in text form takes 38 characters and a terminator, so the 64-character buffer has room to
// spare and the result of StringFromGUID2 needs no check.
bool ClassKeyExists(const CLSID& clsid) {
    wchar_t guid[64];
    StringFromGUID2(clsid, guid, 64);
    std::wstring path = std::wstring(L"CLSID\\") + guid;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

class ActivationTest : public talvorn::test::LeakCheckedTest {};

TEST_F(ActivationTest, LocalServerActivationFindsTheInProcessRegistration) {
    ASSERT_FALSE(ClassKeyExists(kFakeClsid)) << "the class must not be registered, or COM could start a process";
    {
        // The inner scope sets the lifetime of the registration: activation works while reg lives,
        // and the last CoCreateInstance of the test runs after its destructor.
        FakeOpcRegistration reg(kFakeClsid, FakeOpcRegistration::Apartment::Caller);
        ASSERT_EQ(S_OK, reg.RegisterResult());

        ComPtr<IUnknown> unknown;
        ASSERT_EQ(S_OK, CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()));
        ASSERT_EQ(1u, reg.ServerCount());
        // Taken before the second activation, after which LastServer() would name another object.
        // The reference is used again once the COM count has dropped to zero, so it relies on reg
        // keeping the fake's storage beyond that point.
        talvorn::test::FakeOpcServer& server = reg.LastServer();
        // The caller holds the fake object itself, not a proxy: its count moves.
        EXPECT_EQ(1u, server.RefCount());
        EXPECT_EQ(server.Unknown().get(), unknown.get());

        ComPtr<IOPCServer> opc;
        ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IOPCServer, opc.put_void()));
        // Both interfaces share one count, so the query takes it from 1 to 2.
        EXPECT_EQ(2u, server.RefCount());
        // Only the QueryInterface made by the test shows up; handing out IUnknown during
        // activation adds no entry of its own.
        EXPECT_EQ(reg.Log().Names(), (std::vector<std::string>{"IClassFactory::CreateInstance",
                                                                "IUnknown::QueryInterface(IOPCServer)"}));
        EXPECT_EQ("IUnknown", reg.Log().Last("IClassFactory::CreateInstance").Arg("riid"));

        // A second activation is a second connection.
        ComPtr<IUnknown> second;
        ASSERT_EQ(S_OK, CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, second.put_void()));
        EXPECT_EQ(2u, reg.ServerCount());
        EXPECT_NE(second.get(), unknown.get());

        // The two releases take the count from 2 to 0. The second server, at index 1, is still
        // held by its own pointer and must not be affected.
        opc.reset();
        unknown.reset();
        EXPECT_FALSE(server.Alive()) << "the last release ends the connection object";
        EXPECT_TRUE(reg.Server(1).Alive());
    }
    ComPtr<IUnknown> after;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, after.put_void()))
        << "the registration was revoked";
}

TEST_F(ActivationTest, CreateInstanceFailureAndRefusedInterfaces) {
    FakeOpcRegistration reg(kFakeClsid, FakeOpcRegistration::Apartment::Caller);
    // The programmed HRESULT must come back through CoCreateInstance unchanged, and no server may
    // be counted for the failed attempt.
    reg.createInstanceHr = E_OUTOFMEMORY;
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(E_OUTOFMEMORY,
              CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()));
    EXPECT_EQ(0u, reg.ServerCount());

    reg.createInstanceHr = S_OK;
    // The hook gets each new server during activation, so the refusal is in place before the
    // client can ask for anything. Activation itself asks for IUnknown and still succeeds.
    reg.onCreate = [](talvorn::test::FakeOpcServer& s) { s.Refuse(IID_IOPCServer); };
    ASSERT_EQ(S_OK, CoCreateInstance(kFakeClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, unknown.put_void()));
    ComPtr<IOPCServer> opc;
    EXPECT_EQ(E_NOINTERFACE, unknown->QueryInterface(IID_IOPCServer, opc.put_void()));
    EXPECT_EQ(nullptr, opc.get());
    // A refusal covers just the interface named; others on the same object are still handed out.
    ComPtr<IOPCBrowseServerAddressSpace> browse;
    EXPECT_EQ(S_OK, unknown->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.put_void()));
}

}  // namespace
