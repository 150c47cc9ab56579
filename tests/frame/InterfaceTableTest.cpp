// The object frame on the server object: the order in which QueryInterface
// searches the hook and the interface table, the OPC server's own interfaces
// handed out by the hook, IDispatch through each part's own type
// information, the base dispatch part that only the browse enumerator
// reaches, and the module context around every member.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "frame/LiveObjects.h"
#include "frame/ModuleContext.h"
#include "module/Module.h"
#include "module/ModuleIds.h"
#include "server/OPCBrowseEnum.h"
#include "server/BoundedOpc.h"
#include "server/OPCServer.h"
#include "support/FakeDescribe.h"
#include "support/FakeOpcRegistration.h"
#include "support/LeakCheckedTest.h"

namespace {

using talvorn::ComPtr;
using talvorn::OPCBrowseEnum;
using talvorn::OPCServer;
using talvorn::test::FakeCall;
using talvorn::test::FakeOpcRegistration;

const CLSID kNowhereClsid = {0x6A1F0C45, 0x2B7D, 0x4E55, {0x9C, 0x10, 0x3E, 0x44, 0x8A, 0x71, 0x05, 0xD2}};

ULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

GUID TypeGuid(ITypeInfo* ti) {
    TYPEATTR* ta = nullptr;
    GUID g{};
    if (SUCCEEDED(ti->GetTypeAttr(&ta))) {
        g = ta->guid;
        ti->ReleaseTypeAttr(ta);
    }
    return g;
}

// A server object made the way the factory makes it; the fixture holds the
// construction reference.
class ServerFrameTest : public talvorn::test::LeakCheckedTest {
protected:
    void Make(const CLSID& clsid) {
        g_clsidRequested = clsid;
        server = new OPCServer(g_clsidRequested);
        owner = ComPtr<IUnknown>::Attach(server->GetControllingUnknown());
    }
    FakeOpcRegistration reg{talvorn::ModuleClassId()};
    OPCServer* server = nullptr;
    ComPtr<IUnknown> owner;
};

struct Part {
    const char* label;
    IUnknown* (*get)(OPCServer*);
};
const Part kParts[] = {
    {"server part", [](OPCServer* s) -> IUnknown* { return &s->ServerPart(); }},
    {"public-groups part", [](OPCServer* s) -> IUnknown* { return &s->PublicGroupsPart(); }},
    {"browse part", [](OPCServer* s) -> IUnknown* { return &s->BrowsePart(); }},
    {"group-enumerator part", [](OPCServer* s) -> IUnknown* { return &s->GroupEnumPart(); }},
};

// Whichever part the query comes through, the table answers in its order:
// the first IID_IDispatch entry is the server part, IID_IUnknown the first
// entry's part. Each answer adds one reference to the object.
TEST_F(ServerFrameTest, QueryFollowsTheTableOrder) {
    Make(talvorn::ModuleClassId());
    struct Row {
        const char* label;
        const IID* iid;
        IUnknown* want;
    } rows[] = {
        {"IUnknown", &IID_IUnknown, &server->ServerPart()},
        {"IDispatch", &IID_IDispatch, &server->ServerPart()},
        {"IOPCServerDisp", &IID_IOPCServerDisp, &server->ServerPart()},
        {"IOPCServerPublicGroupsDisp", &IID_IOPCServerPublicGroupsDisp, &server->PublicGroupsPart()},
        {"IOPCBrowseServerAddressSpaceDisp", &IID_IOPCBrowseServerAddressSpaceDisp, &server->BrowsePart()},
        {"IEnumVARIANT", &IID_IEnumVARIANT, &server->GroupEnumPart()},
        {"IAdviseSink", &IID_IAdviseSink, nullptr},
        {"IClassFactory", &IID_IClassFactory, nullptr},
        {"IOPCItemMgtDisp", &IID_IOPCItemMgtDisp, nullptr},
        {"IDataObject", &IID_IDataObject, nullptr},
    };
    for (const Part& from : kParts) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.label) + " through the " + from.label);
            const LONG before = server->RefCount();
            void* p = reinterpret_cast<void*>(1);
            HRESULT hr = from.get(server)->QueryInterface(*r.iid, &p);
            if (r.want) {
                EXPECT_EQ(S_OK, hr);
                EXPECT_EQ(r.want, p);
                EXPECT_EQ(before + 1, server->RefCount());
                if (p) static_cast<IUnknown*>(p)->Release();
            } else {
                EXPECT_EQ(E_NOINTERFACE, hr);
                EXPECT_EQ(nullptr, p);
            }
            EXPECT_EQ(before, server->RefCount());
        }
    }
    EXPECT_EQ(0u, reg.LastServer().Log().Count("IOPCServer::QueryInterface(IAdviseSink)"))
        << "only the three OPC interfaces are asked of the OPC server";
}

// The hook hands out the connection's stand-in for the OPC server's own
// interface (its calls run on the connection's thread, within the bound),
// each hand-out with the stand-in's reference: neither the automation
// object's count nor the OPC server's grows with the hand-outs.
TEST_F(ServerFrameTest, HookHandsOutTheOpcServersOwnInterfaces) {
    Make(talvorn::ModuleClassId());
    ASSERT_EQ(1u, reg.ServerCount());
    talvorn::test::FakeOpcServer& fake = reg.LastServer();
    ComPtr<IUnknown> fakeUnknown = fake.Unknown();
    for (const IID* iid : {&IID_IOPCServer, &IID_IOPCServerPublicGroups, &IID_IOPCBrowseServerAddressSpace}) {
        SCOPED_TRACE(talvorn::test::IidName(*iid));
        ComPtr<IUnknown> own;
        ASSERT_EQ(S_OK, fakeUnknown->QueryInterface(*iid, own.put_void()));
        const LONG objectRefs = server->RefCount();
        ULONG fakeRefs = 0;
        for (const Part& from : kParts) {
            void* p = nullptr;
            ASSERT_EQ(S_OK, from.get(server)->QueryInterface(*iid, &p)) << from.label;
            EXPECT_EQ(own.get(), talvorn::BoundedTarget(static_cast<IUnknown*>(p), *iid)) << from.label;
            EXPECT_EQ(objectRefs, server->RefCount());
            static_cast<IUnknown*>(p)->Release();
            if (!fakeRefs) fakeRefs = fake.RefCount();
            EXPECT_EQ(fakeRefs, fake.RefCount());
            EXPECT_EQ(objectRefs, server->RefCount());
        }
    }
}

// What the OPC server refuses, and everything on an unconnected object, is
// not in the table: E_NOINTERFACE and a null pointer.
TEST_F(ServerFrameTest, HookWithoutAnAnswer) {
    reg.onCreate = [](talvorn::test::FakeOpcServer& s) { s.Refuse(IID_IOPCServerPublicGroups); };
    Make(talvorn::ModuleClassId());
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, owner->QueryInterface(IID_IOPCServerPublicGroups, &p));
    EXPECT_EQ(nullptr, p);

    ComPtr<IUnknown> connected = std::move(owner);
    Make(kNowhereClsid);
    ASSERT_FALSE(server->ServerInterface());
    for (const IID* iid : {&IID_IOPCServer, &IID_IOPCServerPublicGroups, &IID_IOPCBrowseServerAddressSpace}) {
        p = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, owner->QueryInterface(*iid, &p)) << talvorn::test::IidName(*iid);
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(1, server->RefCount());
    }
}

// GetTypeInfoCount 1; GetTypeInfo(0) is the part's own type information
// with one reference added, any other index DISP_E_BADINDEX and null. The
// public-groups part answers with the server interface's, having none.
TEST_F(ServerFrameTest, TypeInformationOfEachPart) {
    Make(talvorn::ModuleClassId());
    struct Row {
        const char* label;
        IDispatch* part;
        ITypeInfo* cached;
        const IID* described;
    } rows[] = {
        {"server part", &server->ServerPart(), server->ServerTypeInfo(), &IID_IOPCServerDisp},
        {"browse part", &server->BrowsePart(), server->BrowseTypeInfo(), &IID_IOPCBrowseServerAddressSpaceDisp},
        {"public-groups part", &server->PublicGroupsPart(), server->ServerTypeInfo(), &IID_IOPCServerDisp},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ASSERT_TRUE(r.cached) << "type library not registered in this prefix";
        UINT n = 7;
        EXPECT_EQ(S_OK, r.part->GetTypeInfoCount(&n));
        EXPECT_EQ(1u, n);
        for (UINT bad : {1u, 2u, 0xFFFFFFFFu}) {
            ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
            EXPECT_EQ(DISP_E_BADINDEX, r.part->GetTypeInfo(bad, 0, &ti)) << bad;
            EXPECT_EQ(nullptr, ti);
        }
        const ULONG before = Refs(r.cached);
        ITypeInfo* ti = nullptr;
        ASSERT_EQ(S_OK, r.part->GetTypeInfo(0, LOCALE_SYSTEM_DEFAULT, &ti));
        EXPECT_EQ(r.cached, ti);
        EXPECT_TRUE(IsEqualGUID(*r.described, TypeGuid(ti)));
        EXPECT_EQ(before + 1, Refs(ti));
        ti->Release();
        EXPECT_EQ(before, Refs(r.cached));
    }
}

// Invoke through the browse part reaches the browse member with that
// dispatch id, not the server member with the same id; the names of one
// interface are unknown to the other.
TEST_F(ServerFrameTest, InvokeThroughTheBrowsePartReachesTheBrowseMember) {
    Make(talvorn::ModuleClassId());
    talvorn::test::FakeOpcServer& fake = reg.LastServer();
    fake.queryOrganization.value = OPC_NS_FLAT;

    LPOLESTR name = const_cast<LPOLESTR>(L"QueryOrganization");
    DISPID id = 0;
    ASSERT_EQ(S_OK, server->BrowsePart().GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    DISPID unknown = 0;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, server->ServerPart().GetIDsOfNames(IID_NULL, &name, 1, 0, &unknown));
    LPOLESTR count = const_cast<LPOLESTR>(L"Count");
    DISPID countId = 0;
    EXPECT_EQ(S_OK, server->ServerPart().GetIDsOfNames(IID_NULL, &count, 1, 0, &countId));
    EXPECT_EQ(countId, id) << "the case this test is about: one id, two members";

    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    fake.Log().Clear();
    ASSERT_EQ(S_OK, server->BrowsePart().Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(OPC_NS_FLAT, result.lVal);
    EXPECT_EQ(1u, fake.Log().Count("IOPCBrowseServerAddressSpace::QueryOrganization"));

    VariantClear(&result);
    fake.Log().Clear();
    ASSERT_EQ(S_OK,
              server->ServerPart().Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr));
    EXPECT_EQ(VT_I4, result.vt);
    EXPECT_EQ(0, result.lVal) << "Count of a server without groups";
    EXPECT_EQ(0u, fake.Log().Count("IOPCBrowseServerAddressSpace::QueryOrganization"));
    VariantClear(&result);
}

// The public-groups part dispatches only to its own two members.
TEST_F(ServerFrameTest, InvokeThroughThePublicGroupsPartStaysInItsInterface) {
    Make(talvorn::ModuleClassId());
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO ei{};
    for (DISPID id : {3, 8, 16}) {   // server members StartTime, VendorInfo, Reserved3
        HRESULT hr = server->PublicGroupsPart().Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &none,
                                                    &result, &ei, nullptr);
        EXPECT_TRUE(FAILED(hr)) << id;
        EXPECT_EQ(VT_EMPTY, result.vt) << id;
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrHelpFile);
        ei = EXCEPINFO{};
    }
    EXPECT_EQ(1u, reg.LastServer().Log().Count("IOPCServer::GetStatus")) << "only the construction's";
}

// A browse enumerator has no dual interface: IDispatch is the base part,
// which is answered but knows no name and no member.
TEST_F(ServerFrameTest, BrowseEnumeratorDispatchKnowsNothing) {
    auto* e = new OPCBrowseEnum();
    ComPtr<IUnknown> enumOwner = ComPtr<IUnknown>::Attach(e->GetControllingUnknown());
    EXPECT_EQ(static_cast<IUnknown*>(e->GetIEnumVARIANT()), enumOwner.get());
    ComPtr<IDispatch> disp;
    ASSERT_EQ(S_OK, enumOwner->QueryInterface(IID_IDispatch, disp.put_void()));
    EXPECT_EQ(2, e->RefCount());
    for (const wchar_t* n : {L"Next", L"Reset", L"Count", L"_NewEnum", L"VendorInfo"}) {
        LPOLESTR name = const_cast<LPOLESTR>(n);
        DISPID id = 0;
        EXPECT_TRUE(FAILED(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id)));
        EXPECT_EQ(DISPID_UNKNOWN, id);
    }
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    for (DISPID id : {0, 1, DISPID_NEWENUM, DISPID_VALUE})
        EXPECT_TRUE(FAILED(disp->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr))) << id;
    UINT n = 7;
    EXPECT_EQ(S_OK, disp->GetTypeInfoCount(&n));
    EXPECT_EQ(0u, n);
    ITypeInfo* ti = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_TRUE(FAILED(disp->GetTypeInfo(0, 0, &ti)));
    EXPECT_EQ(nullptr, ti);
    ComPtr<IEnumVARIANT> back;
    EXPECT_EQ(S_OK, disp->QueryInterface(IID_IEnumVARIANT, back.put_void()));
}

// The last release runs the teardown: the object ends and gives back its
// connection; nothing else is asked of the OPC server without groups.
TEST_F(ServerFrameTest, LastReleaseEndsObjectAndConnection) {
    Make(talvorn::ModuleClassId());
    const long live = TalvornLiveObjectCount();
    talvorn::test::FakeOpcServer& fake = reg.LastServer();
    ComPtr<IDispatch> disp;
    ASSERT_EQ(S_OK, owner->QueryInterface(IID_IDispatch, disp.put_void()));
    EXPECT_EQ(1u, owner.detach()->Release());
    EXPECT_TRUE(fake.Alive());
    fake.Log().Clear();
    EXPECT_EQ(0u, disp.detach()->Release());
    EXPECT_EQ(live - 1, TalvornLiveObjectCount());
    EXPECT_FALSE(fake.Alive());
    EXPECT_EQ(0u, fake.Log().Size()) << fake.Log().Dump();
}

// Every member, on every way out (success, early E_FAIL, refusal), makes the
// object's context current for the call and gives the caller's back.
TEST_F(ServerFrameTest, EveryWayOutRestoresTheCallersContext) {
    talvorn::ModuleState* seen = nullptr;
    int seenCalls = 0;
    reg.Hook("IOPCServer::GetStatus", [&](const FakeCall&) {
        seen = talvorn::CurrentModuleState();
        ++seenCalls;
    });
    reg.Hook("IOPCServer::QueryInterface(IOPCBrowseServerAddressSpace)", [&](const FakeCall&) {
        seen = talvorn::CurrentModuleState();
        ++seenCalls;
    });
    Make(talvorn::ModuleClassId());
    OPCServer* connected = server;
    ComPtr<IUnknown> keep = std::move(owner);
    Make(kNowhereClsid);
    OPCServer* unconnected = server;

    talvorn::ModuleState outerState;
    for (talvorn::ModuleState* outer : {static_cast<talvorn::ModuleState*>(nullptr), &outerState}) {
        talvorn::AutoModuleContext callersContext(outer);
        for (OPCServer* s : {connected, unconnected}) {
            const std::string which = s == connected ? "connected" : "unconnected";
            DATE d = 0;
            short sh = 0;
            BSTR b = nullptr;
            LONG l = 0;
            UINT u = 0;
            ITypeInfo* ti = nullptr;
            void* p = nullptr;
            DISPID id = 0;
            LPOLESTR bogus = const_cast<LPOLESTR>(L"NoSuchMember");
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            VARIANT v;
            VariantInit(&v);
            const std::vector<std::pair<const char*, std::function<void()>>> calls = {
                {"QueryInterface", [&] { s->BrowsePart().QueryInterface(IID_IDispatch, &p); }},
                {"AddRef", [&] { s->PublicGroupsPart().AddRef(); }},
                {"Release", [&] { s->GroupEnumPart().Release(); }},
                {"QueryInterface refused", [&] { s->ServerPart().QueryInterface(IID_IClassFactory, &p); }},
                {"QueryInterface through the hook",
                 [&] {
                     if (SUCCEEDED(s->ServerPart().QueryInterface(IID_IOPCServer, &p)))
                         static_cast<IUnknown*>(p)->Release();
                 }},
                {"GetTypeInfoCount", [&] { s->ServerPart().GetTypeInfoCount(&u); }},
                {"GetTypeInfo bad index", [&] { s->BrowsePart().GetTypeInfo(1, 0, &ti); }},
                {"GetTypeInfo", [&] { if (SUCCEEDED(s->ServerPart().GetTypeInfo(0, 0, &ti))) ti->Release(); }},
                {"GetIDsOfNames unknown", [&] { s->ServerPart().GetIDsOfNames(IID_NULL, &bogus, 1, 0, &id); }},
                {"Invoke unknown id", [&] { s->ServerPart().Invoke(999, IID_NULL, 0, DISPATCH_METHOD, &none, &v, nullptr, nullptr); }},
                {"Invoke VendorInfo",
                 [&] {
                     s->ServerPart().Invoke(8, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
                     VariantClear(&v);
                 }},
                {"StartTime", [&] { s->ServerPart().get_StartTime(&d); }},
                {"CurrentTime", [&] { s->ServerPart().get_CurrentTime(&d); }},
                {"LastUpdateTime", [&] { s->ServerPart().get_LastUpdateTime(&d); }},
                {"MajorVersion", [&] { s->ServerPart().get_MajorVersion(&sh); }},
                {"VendorInfo", [&] { if (SUCCEEDED(s->ServerPart().get_VendorInfo(&b))) SysFreeString(b); }},
                {"GetErrorString", [&] { if (SUCCEEDED(s->ServerPart().GetErrorString(E_FAIL, 0, &b))) SysFreeString(b); }},
                {"Reserved1", [&] { s->ServerPart().Reserved1(0); }},
                {"Reserved2", [&] { s->ServerPart().Reserved2(0); }},
                {"Reserved3", [&] { s->ServerPart().Reserved3(0, 0); }},
                {"Count", [&] { s->ServerPart().get_Count(&l); }},
                {"QueryOrganization", [&] { s->BrowsePart().QueryOrganization(&l); }},
            };
            for (const auto& c : calls) {
                seen = reinterpret_cast<talvorn::ModuleState*>(1);
                seenCalls = 0;
                c.second();
                EXPECT_EQ(outer, talvorn::CurrentModuleState()) << which << ": " << c.first;
                if (seenCalls) {
                    EXPECT_EQ(s->ModuleContext(), seen) << which << ": " << c.first << " (inside)";
                }
                // AddRef and Release follow each other, so the count is even.
                if (std::string(c.first) == "QueryInterface" && p) static_cast<IUnknown*>(p)->Release();
                p = nullptr;
            }
        }
    }
    EXPECT_EQ(nullptr, talvorn::CurrentModuleState());
}

}  // namespace
