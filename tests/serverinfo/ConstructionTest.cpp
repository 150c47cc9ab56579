// How a server object comes out of construction when something is missing:
// the type library, the local server, or the OPC server's IOPCServer. The
// object is handed out in every case; what is missing shows as one message
// box (or none) and as E_FAIL from the members that need it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace {

using talvorn::ComPtr;
using talvorn::OPCServer;
using talvorn::test::FakeOpcRegistration;
using talvorn::test::FakeOpcServer;
using talvorn::test::MessageBoxWatcher;

const CLSID kNowhereClsid = {0x6A1F0C47, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};
const wchar_t kNoTypeLibrary[] = L"Can\u00B4t find type library!";
const wchar_t kNoIOPCServer[] = L"Error in retrieving IID_IOPCServer!";

// Hides the registered type library from this process only: HKEY_CLASSES_ROOT
// is redirected to an empty key for as long as this lives. Other test
// programs running in the same prefix at the same time keep seeing the
// registration, which unregistering it would take from them.
class TypeLibraryHidden {
public:
    TypeLibraryHidden() {
        m_name = L"Software\\TALVORN tests\\empty classes " + std::to_wstring(GetCurrentProcessId());
        if (RegCreateKeyExW(HKEY_CURRENT_USER, m_name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &m_key, nullptr) != ERROR_SUCCESS)
            m_key = nullptr;
        m_ok = m_key && RegOverridePredefKey(HKEY_CLASSES_ROOT, m_key) == ERROR_SUCCESS;
    }
    ~TypeLibraryHidden() {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        if (m_key) RegCloseKey(m_key);
        RegDeleteKeyW(HKEY_CURRENT_USER, m_name.c_str());
    }
    bool Ok() const { return m_ok; }

private:
    std::wstring m_name;
    HKEY m_key = nullptr;
    bool m_ok = false;
};

bool TypeLibraryLoads() {
    ComPtr<ITypeLib> lib;
    return SUCCEEDED(LoadRegTypeLib(talvorn::ModuleClassId(), 1, 0, 9, lib.put()));
}

class ConstructionTest : public talvorn::test::LeakCheckedTest {
protected:
    OPCServer* Make(const CLSID& clsid = talvorn::ModuleClassId()) {
        g_clsidRequested = clsid;
        auto* s = new OPCServer(g_clsidRequested);
        owners.push_back(ComPtr<IUnknown>::Attach(s->GetControllingUnknown()));
        return s;
    }
    std::vector<std::wstring> Boxes() { return MessageBoxWatcher::Global().Texts(); }

    FakeOpcRegistration reg{talvorn::ModuleClassId()};
    std::vector<ComPtr<IUnknown>> owners;
};

// Without the type library: one box per object, no connection attempted,
// no type information, members that need the connection fail, Count is 0,
// and the last release tears nothing down.
TEST_F(ConstructionTest, TypeLibraryMissing) {
    ASSERT_TRUE(TypeLibraryLoads()) << "the type library is not registered in this prefix";
    std::vector<OPCServer*> objects;
    {
        TypeLibraryHidden hidden;
        ASSERT_TRUE(hidden.Ok());
        ASSERT_FALSE(TypeLibraryLoads());
        const LONG lockBefore = talvorn::ModuleLockCount();
        objects.push_back(Make());
        EXPECT_EQ(std::vector<std::wstring>{kNoTypeLibrary}, Boxes());
        objects.push_back(Make());
        EXPECT_EQ((std::vector<std::wstring>{kNoTypeLibrary, kNoTypeLibrary}), Boxes());
        EXPECT_EQ(lockBefore + 2, talvorn::ModuleLockCount()) << "each still counts the module";
    }
    ASSERT_TRUE(TypeLibraryLoads()) << "registration visible again";

    EXPECT_EQ(0u, reg.ServerCount()) << "no OPC server was created";
    for (OPCServer* s : objects) {
        EXPECT_FALSE(s->ServerInterface());
        EXPECT_FALSE(s->ServerTypeInfo());
        EXPECT_FALSE(s->BrowseTypeInfo());
        BSTR b = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(E_FAIL, s->ServerPart().get_VendorInfo(&b));
        EXPECT_EQ(E_FAIL, s->ServerPart().GetErrorString(E_FAIL, 0, &b));
        EXPECT_EQ(reinterpret_cast<BSTR>(1), b);
        DATE d = 0;
        EXPECT_EQ(E_FAIL, s->ServerPart().get_CurrentTime(&d));
        LONG count = -1;
        EXPECT_EQ(S_OK, s->ServerPart().get_Count(&count));
        EXPECT_EQ(0, count);
        ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
        EXPECT_TRUE(FAILED(s->ServerPart().GetTypeInfo(0, 0, &ti)));
        EXPECT_EQ(nullptr, ti);
        LPOLESTR name = const_cast<LPOLESTR>(L"VendorInfo");
        DISPID id = 0;
        EXPECT_TRUE(FAILED(s->ServerPart().GetIDsOfNames(IID_NULL, &name, 1, 0, &id)));
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT v;
        VariantInit(&v);
        EXPECT_TRUE(FAILED(s->ServerPart().Invoke(8, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)));
        EXPECT_EQ(VT_EMPTY, v.vt);
    }
    owners.clear();
    EXPECT_EQ(0u, reg.Log().Size()) << reg.Log().Dump();
    EXPECT_EQ(2u, Boxes().size()) << "nothing more at the release";
}

// A class that is not registered as a local server: no box, an unconnected
// object that still has its type information.
TEST_F(ConstructionTest, ClassNotRegisteredAsLocalServer) {
    OPCServer* s = Make(kNowhereClsid);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(s->ServerInterface());
    EXPECT_TRUE(s->ServerTypeInfo());
    EXPECT_TRUE(s->BrowseTypeInfo());
    BSTR b = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(E_FAIL, s->ServerPart().get_VendorInfo(&b));
    EXPECT_EQ(reinterpret_cast<BSTR>(1), b);
    EXPECT_EQ(0u, reg.ServerCount());
}

// The OPC server cannot be created at all (its factory fails): the same.
TEST_F(ConstructionTest, OpcServerCreationFails) {
    reg.createInstanceHr = E_OUTOFMEMORY;
    OPCServer* s = Make();
    EXPECT_TRUE(Boxes().empty());
    EXPECT_FALSE(s->ServerInterface());
    EXPECT_EQ(1u, reg.Log().Count("IClassFactory::CreateInstance"));
}

// An OPC server that does not give IOPCServer: one box, no connection, and
// its IUnknown released; nothing else is asked of it.
TEST_F(ConstructionTest, IOPCServerRefused) {
    reg.onCreate = [](FakeOpcServer& fake) { fake.Refuse(IID_IOPCServer); };
    OPCServer* s = Make();
    EXPECT_EQ(std::vector<std::wstring>{kNoIOPCServer}, Boxes());
    EXPECT_FALSE(s->ServerInterface());
    ASSERT_EQ(1u, reg.ServerCount());
    EXPECT_FALSE(reg.LastServer().Alive());
    EXPECT_EQ(0u, reg.Log().Count("IOPCServer::GetStatus"));
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, s->ServerPart().QueryInterface(IID_IOPCBrowseServerAddressSpace, &p));
    EXPECT_EQ(nullptr, p);
    DATE d = 0;
    EXPECT_EQ(E_FAIL, s->ServerPart().get_StartTime(&d));
}

// Connected: IOPCServer asked for once, GetStatus once, no box; the
// created IUnknown itself is not kept (only IOPCServer holds a reference).
TEST_F(ConstructionTest, ConnectedConstructionCalls) {
    OPCServer* s = Make();
    EXPECT_TRUE(Boxes().empty());
    ASSERT_TRUE(s->ServerInterface());
    EXPECT_EQ((std::vector<std::string>{"IClassFactory::CreateInstance", "IUnknown::QueryInterface(IOPCServer)",
                                        "IOPCServer::GetStatus"}),
              reg.Log().Names());
    EXPECT_EQ("IUnknown", reg.Log().Last("IClassFactory::CreateInstance").Arg("riid"));
    EXPECT_EQ("<null>", reg.Log().Last("IClassFactory::CreateInstance").Arg("pUnkOuter"));
    EXPECT_EQ(1u, reg.LastServer().RefCount());
    EXPECT_TRUE(s->Status());
    owners.clear();
    EXPECT_FALSE(reg.LastServer().Alive());
}

}  // namespace
