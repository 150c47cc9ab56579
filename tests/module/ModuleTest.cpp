// The module's activation services as the DLL exports run them: the
// recorded class identifier, the one class factory, the in-use count and
// self-registration. The fake OPC server is registered under the module's
// own class identifier, as the real OPC server is registered as its local
// server, so every object made here connects to it.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/ComPtr.h"
#include "frame/LiveObjects.h"
#include "frame/ModuleContext.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"
#include "support/FakeDescribe.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;
using talvorn::ModuleCanUnloadNow;
using talvorn::ModuleClassId;
using talvorn::ModuleGetClassObject;
using talvorn::OPCServer;
using talvorn::test::FakeOpcRegistration;

// A class no factory of the module serves; the second fake registers here.
const CLSID kOtherClsid = {0x6A1F0C43, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};
// A class registered nowhere.
const CLSID kNowhereClsid = {0x6A1F0C44, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};

bool Same(const CLSID& a, const CLSID& b) { return std::memcmp(&a, &b, sizeof(CLSID)) == 0; }

ComPtr<IClassFactory> GetFactory() {
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(S_OK, ModuleGetClassObject(ModuleClassId(), IID_IClassFactory, factory.put_void()));
    return factory;
}

// The object behind its IUnknown (or IOPCServerDisp): both are the server
// part.
OPCServer* AsServer(IUnknown* unknown) {
    return static_cast<OPCServer::XServer*>(static_cast<IOPCServerDisp*>(unknown))->Server();
}

// ---- must run before any server object exists in this process ----------

class FreshProcess : public talvorn::test::LeakCheckedTest {};

TEST_F(FreshProcess, CanUnloadUntilTheFirstServerObject) {
    talvorn::InitInstance();
    ASSERT_EQ(0, talvorn::ModuleLockCount()) << "a server object was made before this test";
    EXPECT_EQ(S_OK, ModuleCanUnloadNow());
    {
        // A client holding the factory keeps the module.
        ComPtr<IClassFactory> factory = GetFactory();
        EXPECT_EQ(S_FALSE, ModuleCanUnloadNow());
        factory.reset();
        EXPECT_EQ(S_OK, ModuleCanUnloadNow());

        factory = GetFactory();
        EXPECT_EQ(S_OK, factory->LockServer(TRUE));
        factory.reset();
        EXPECT_EQ(S_FALSE, ModuleCanUnloadNow()) << "locked";
        EXPECT_EQ(S_OK, GetFactory()->LockServer(FALSE));
        EXPECT_EQ(S_OK, ModuleCanUnloadNow()) << "unlocked again";
    }

    FakeOpcRegistration reg(ModuleClassId());
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, GetFactory()->CreateInstance(nullptr, IID_IUnknown, object.put_void()));
    EXPECT_EQ(S_FALSE, ModuleCanUnloadNow()) << "while the first object lives";
    object.reset();
    EXPECT_EQ(S_FALSE, ModuleCanUnloadNow()) << "after the first object was released";
    EXPECT_EQ(1, talvorn::ModuleLockCount());
}

// ---- everything else ----------------------------------------------------

class ModuleTest : public talvorn::test::LeakCheckedTest {
protected:
    void SetUp() override {
        ::testing::Test::SetUp();
        talvorn::InitInstance();
    }
};

TEST_F(ModuleTest, ClassObjectForTheModuleClass) {
    g_clsidRequested = kNowhereClsid;
    struct Row {
        const char* label;
        const IID* iid;
        HRESULT hr;
    } rows[] = {
        {"IClassFactory", &IID_IClassFactory, S_OK},
        {"IUnknown", &IID_IUnknown, S_OK},
        {"IDispatch", &IID_IDispatch, E_NOINTERFACE},
    };
    for (const Row& r : rows) {
        void* p = reinterpret_cast<void*>(1);
        g_clsidRequested = kNowhereClsid;
        EXPECT_EQ(r.hr, ModuleGetClassObject(ModuleClassId(), *r.iid, &p)) << r.label;
        EXPECT_TRUE(Same(ModuleClassId(), g_clsidRequested)) << r.label;
        if (r.hr == S_OK) {
            EXPECT_EQ(talvorn::ServerFactory(), p) << r.label;
            static_cast<IUnknown*>(p)->Release();
        } else {
            EXPECT_EQ(nullptr, p) << r.label;
        }
    }
    EXPECT_EQ(E_POINTER, ModuleGetClassObject(ModuleClassId(), IID_IClassFactory, nullptr));
}

// Another identifier: no factory, a null pointer, and still recorded.
TEST_F(ModuleTest, OtherIdentifierIsRecordedButNotServed) {
    for (const CLSID* clsid : {&kOtherClsid, &kNowhereClsid, &IID_IUnknown}) {
        g_clsidRequested = ModuleClassId();
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, ModuleGetClassObject(*clsid, IID_IClassFactory, &p));
        EXPECT_EQ(nullptr, p);
        EXPECT_TRUE(Same(*clsid, g_clsidRequested));
    }
}

// A factory obtained earlier makes objects that connect to whatever class
// was requested last, here one that no factory of the module serves.
TEST_F(ModuleTest, EarlierFactoryConnectsToTheLaterRequestedClass) {
    FakeOpcRegistration own(ModuleClassId());
    FakeOpcRegistration other(kOtherClsid);
    ComPtr<IClassFactory> factory = GetFactory();
    ASSERT_TRUE(factory);

    void* p = nullptr;
    ASSERT_EQ(CLASS_E_CLASSNOTAVAILABLE, ModuleGetClassObject(kOtherClsid, IID_IClassFactory, &p));
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()));
    EXPECT_EQ(0u, own.ServerCount());
    ASSERT_EQ(1u, other.ServerCount());
    EXPECT_TRUE(AsServer(object.get())->ServerInterface());

    // And to a class registered nowhere: an unconnected object.
    ASSERT_EQ(CLASS_E_CLASSNOTAVAILABLE, ModuleGetClassObject(kNowhereClsid, IID_IClassFactory, &p));
    ComPtr<IUnknown> unconnected;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, unconnected.put_void()));
    EXPECT_FALSE(AsServer(unconnected.get())->ServerInterface());
    EXPECT_EQ(1u, other.ServerCount());
    EXPECT_EQ(0u, own.ServerCount());
}

TEST_F(ModuleTest, NoAggregation) {
    FakeOpcRegistration reg(ModuleClassId());
    ComPtr<IClassFactory> factory = GetFactory();
    const long live = TalvornLiveObjectCount();
    IUnknown* outer = factory.get();   // any non-null IUnknown
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(outer, IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(live, TalvornLiveObjectCount());
    EXPECT_EQ(0u, reg.ServerCount()) << "no connection was made";
}

// A refused interface destroys the new object, and with it its connection.
TEST_F(ModuleTest, RefusedInterfaceDestroysTheObject) {
    FakeOpcRegistration reg(ModuleClassId());
    ComPtr<IClassFactory> factory = GetFactory();
    const long live = TalvornLiveObjectCount();
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(live, TalvornLiveObjectCount());
    ASSERT_EQ(1u, reg.ServerCount());
    EXPECT_FALSE(reg.LastServer().Alive()) << "the connection was released";
}

// Each CreateInstance: a new object with its own connection; the returned
// pointer holds the only reference.
TEST_F(ModuleTest, TwoObjectsTwoConnections) {
    FakeOpcRegistration reg(ModuleClassId());
    reg.onCreate = [&](talvorn::test::FakeOpcServer& s) {
        s.getStatus.status.vendor = reg.ServerCount() == 1 ? L"first" : L"second";
    };
    ComPtr<IClassFactory> factory = GetFactory();
    ComPtr<IOPCServerDisp> a, b;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IOPCServerDisp, a.put_void()));
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IOPCServerDisp, b.put_void()));
    ASSERT_NE(a.get(), b.get());
    ASSERT_EQ(2u, reg.ServerCount());
    EXPECT_NE(AsServer(a.get())->ServerInterface(), AsServer(b.get())->ServerInterface());
    EXPECT_EQ(1, AsServer(a.get())->RefCount());
    EXPECT_EQ(1, AsServer(b.get())->RefCount());
    EXPECT_EQ(1u, reg.Server(0).RefCount());
    EXPECT_EQ(1u, reg.Server(1).RefCount());

    BSTR va = nullptr, vb = nullptr;
    EXPECT_EQ(S_OK, a->get_VendorInfo(&va));
    EXPECT_STREQ(L"first", va);
    SysFreeString(va);
    EXPECT_EQ(0u, a.detach()->Release());
    EXPECT_FALSE(reg.Server(0).Alive());
    EXPECT_TRUE(reg.Server(1).Alive()) << "the other connection is untouched";
    EXPECT_EQ(S_OK, b->get_VendorInfo(&vb));
    EXPECT_STREQ(L"second", vb);
    SysFreeString(vb);
    EXPECT_EQ(0u, b.detach()->Release());
    EXPECT_FALSE(reg.Server(1).Alive());
}

TEST_F(ModuleTest, LockServerRaisesAndLowersTheCount) {
    ComPtr<IClassFactory> factory = GetFactory();
    const LONG before = talvorn::ModuleLockCount();
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(before + 1, talvorn::ModuleLockCount());
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(before + 2, talvorn::ModuleLockCount());
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    EXPECT_EQ(before, talvorn::ModuleLockCount());
}

// Every object made counts the module in use, connected or not; its release
// does not lower the count.
TEST_F(ModuleTest, EveryServerObjectCountsTheModule) {
    ComPtr<IClassFactory> factory = GetFactory();
    for (const CLSID* clsid : {&ModuleClassId(), &kNowhereClsid}) {
        FakeOpcRegistration reg(ModuleClassId());
        g_clsidRequested = *clsid;
        const LONG before = talvorn::ModuleLockCount();
        ComPtr<IUnknown> object;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()));
        EXPECT_EQ(before + 1, talvorn::ModuleLockCount());
        object.reset();
        EXPECT_EQ(before + 1, talvorn::ModuleLockCount());
        EXPECT_EQ(S_FALSE, ModuleCanUnloadNow());
    }
}

// The test program's own file carries no type library (the module state's
// instance handle is this program's): S_OK all the same, and the library's
// registration is not disturbed.
TEST_F(ModuleTest, RegisterServerWithoutTypeLibraryIsStillOk) {
    ASSERT_EQ(nullptr, talvorn::GetModuleState()->hInstance);
    EXPECT_EQ(S_OK, talvorn::ModuleRegisterServer());
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(S_OK, LoadRegTypeLib(ModuleClassId(), 1, 0, 9, lib.put()));
}

// Each export makes the module's context current for the call and gives the
// caller's back on every way out, the early ones included.
TEST_F(ModuleTest, ExportsRestoreTheCallersContext) {
    FakeOpcRegistration reg(ModuleClassId());
    talvorn::ModuleState callers;
    talvorn::AutoModuleContext outer(&callers);

    talvorn::ModuleState* seen = nullptr;
    reg.Hook("IOPCServer::GetStatus", [&](const talvorn::test::FakeCall&) {
        seen = talvorn::CurrentModuleState();
    });
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, ModuleGetClassObject(ModuleClassId(), IID_IClassFactory, factory.put_void()));
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    void* p = nullptr;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, ModuleGetClassObject(kNowhereClsid, IID_IClassFactory, &p));
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    EXPECT_EQ(E_POINTER, ModuleGetClassObject(ModuleClassId(), IID_IClassFactory, nullptr));
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    EXPECT_EQ(S_FALSE, ModuleCanUnloadNow());
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    EXPECT_EQ(S_OK, talvorn::ModuleRegisterServer());
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());

    g_clsidRequested = ModuleClassId();
    ComPtr<IUnknown> object;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, object.put_void()));
    EXPECT_EQ(talvorn::GetModuleState(), seen) << "construction runs in the module's context";
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(object.get(), IID_IUnknown, &p));
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    factory->LockServer(TRUE);
    factory->LockServer(FALSE);
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
    object.reset();
    factory.reset();
    EXPECT_EQ(&callers, talvorn::CurrentModuleState());
}

}  // namespace
