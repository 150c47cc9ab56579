// Every member of the nine dual interfaces, called the way an automation
// client calls it: the dispatch identifier looked up by name, then
// IDispatch::Invoke with the arguments a late-bound caller passes. One test
// per member of the member table the type library is checked against; each
// checks that the member itself ran (the result it must give, or the OPC call
// it makes), on a connected server, group and item against the fake OPC
// server.
//
// The two public-group interfaces answer GetIDsOfNames with another
// interface's type information by design, so their dispatch identifiers come
// from their own type information in the registered library.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "GroupFixture.h"
#include "frame/DateTime.h"
#include "frame/Scoped.h"
#include "module/ModuleIds.h"
#include "typelib/expected_members.h"
#include "support/Narrowing.h"

namespace talvorn::test {

namespace {

namespace ex = ::talvorn::expected;

struct MemberRef {
    int iface;
    int member;
};

const char* KindText(int invkind) {
    return invkind == ex::INVOKE_PROPERTYGET ? "get" : invkind == ex::INVOKE_PROPERTYPUT ? "put" : "call";
}

std::wstring Key(const wchar_t* iface, const wchar_t* member, int invkind) {
    std::wstring k = std::wstring(iface) + L"." + member + L".";
    for (const char* c = KindText(invkind); *c; ++c) k += static_cast<wchar_t>(*c);
    return k;
}

WORD Flags(int invkind) {
    return invkind == ex::INVOKE_PROPERTYGET   ? DISPATCH_PROPERTYGET
           : invkind == ex::INVOKE_PROPERTYPUT ? DISPATCH_PROPERTYPUT
                                               : DISPATCH_METHOD;
}

const IID* IidOf(const std::wstring& iface) {
    static const std::map<std::wstring, const IID*> iids = {
        {L"IOPCServerDisp", &IID_IOPCServerDisp},
        {L"IOPCServerPublicGroupsDisp", &IID_IOPCServerPublicGroupsDisp},
        {L"IOPCBrowseServerAddressSpaceDisp", &IID_IOPCBrowseServerAddressSpaceDisp},
        {L"IOPCItemMgtDisp", &IID_IOPCItemMgtDisp},
        {L"IOPCGroupStateMgtDisp", &IID_IOPCGroupStateMgtDisp},
        {L"IOPCSyncIODisp", &IID_IOPCSyncIODisp},
        {L"IOPCAsyncIODisp", &IID_IOPCAsyncIODisp},
        {L"IOPCPublicGroupStateMgtDisp", &IID_IOPCPublicGroupStateMgtDisp},
        {L"IOPCItemDisp", &IID_IOPCItemDisp},
    };
    auto it = iids.find(iface);
    return it == iids.end() ? nullptr : it->second;
}

class InvokeTest : public GroupTest, public ::testing::WithParamInterface<MemberRef> {
public:
    // A connected server with one active group "IoGroup" (server handle 1,
    // client handle 77) holding items 1000 ("Tag0", value VT_I4 10 at the
    // fake) and 1001; item 1000 caches VT_I4 10 with quality 0xC0.
    void SetUpObjects() {
        AddGroup();
        Fake().itemRules[L"Tag0"].value = OwnedVariant::I4(10);
        AddItems(2);
        OPCItem* item = Item(1000);
        VariantClear(&item->m_vValue);
        item->m_vValue.vt = VT_I4;
        item->m_vValue.lVal = 10;
        item->m_wQuality = 0xC0;
        m_callback.reset(new TestCallback);
        Log().Clear();
    }

    // ---- arguments; the fixture owns what they point to ----
    VARIANT V(OwnedVariant v) {
        m_keep.push_back(std::move(v));
        return *m_keep.back().get();
    }
    VARIANT I4(LONG v) { return V(OwnedVariant::I4(v)); }
    VARIANT I2(SHORT v) { return V(OwnedVariant::I2(v)); }
    VARIANT Bool(bool v) { return V(OwnedVariant::Bool(v)); }
    VARIANT Str(const wchar_t* s) { return V(OwnedVariant::Str(s)); }
    // A VARIANT passed by reference, as a script passes its variable; the
    // holder is Kept(i) afterwards.
    VARIANT Ref(OwnedVariant v) {
        m_keep.push_back(std::move(v));
        return ByRef(m_keep.back().get(), true);
    }
    const OwnedVariant& Kept(size_t i) const { return m_keep.at(i); }
    // An [out] long, read back with Out(i).
    VARIANT OutI4() {
        m_outs.push_back(-1);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_I4;
        v.plVal = &m_outs.back();
        return v;
    }
    LONG Out(size_t i) const { return m_outs.at(i); }
    VARIANT R4Ref(float f) {
        m_floats.push_back(f);
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BYREF | VT_R4;
        v.pfltVal = &m_floats.back();
        return v;
    }
    VARIANT Handles(std::initializer_list<LONG> h) { return V(OwnedVariant::I4Array(h)); }
    VARIANT Callback() {
        OwnedVariant v;
        v.get()->vt = VT_DISPATCH;
        v.get()->pdispVal = m_callback.get();
        m_callback->AddRef();
        return V(std::move(v));
    }

    // ---- checks ----
    void ExpectOPCCall(const char* name, size_t count = 1) {
        EXPECT_EQ(Log().Count(name), count) << name << "\n" << Log().Dump();
    }
    IDispatch* GroupDisp() const { return m_groupDisps.at(0).get(); }
    IDispatch* ItemDisp() const { return m_items.at(0).get(); }
    OPCGroup* Group() const { return m_group; }
    OPCServer* Server() const { return m_server; }
    TestCallback* Cb() const { return m_callback.get(); }
    FakeOpcGroup& FakeGroup() { return Fake(); }
    FakeCallLog& CallLog() { return Log(); }

    // The interface as a client gets it: QueryInterface on the object.
    ComPtr<IDispatch> Target(const wchar_t* iface) {
        const std::wstring name = iface;
        IUnknown* object = name == L"IOPCItemDisp" ? static_cast<IUnknown*>(ItemDisp())
                           : name.rfind(L"IOPCServer", 0) == 0 || name == L"IOPCBrowseServerAddressSpaceDisp"
                               ? static_cast<IUnknown*>(m_serverDisp.get())
                               : static_cast<IUnknown*>(GroupDisp());
        ComPtr<IDispatch> d;
        const IID* iid = IidOf(iface);
        EXPECT_NE(iid, nullptr) << LowBytes(iface);
        if (iid) {
            EXPECT_EQ(object->QueryInterface(*iid, d.put_void()), S_OK) << LowBytes(iface);
        }
        return d;
    }

    ~InvokeTest() override {
        m_keep.clear();
        m_callback.reset();
    }

private:
    std::deque<OwnedVariant> m_keep;
    std::deque<LONG> m_outs;
    std::deque<float> m_floats;
    TestCallbackPtr m_callback;
};

struct Case {
    // Runs before the call (a browse before _NewEnum, a registration before
    // UnregisterCallback...).
    std::function<void(InvokeTest&)> setup;
    std::function<std::vector<VARIANT>(InvokeTest&)> args;
    std::function<void(InvokeTest&, const LateCall&)> check;
};

using T = InvokeTest;
using C = const LateCall;

void ExpectResult(C& c, const char* text) {
    EXPECT_EQ(c.member, S_OK);
    EXPECT_EQ(c.result.Text(), text);
}
void ExpectMember(C& c, HRESULT hr) { EXPECT_EQ(c.member, hr); }
std::vector<VARIANT> None(T&) { return {}; }
void Nothing(T&) {}

DATE LocalDate(const FILETIME& ft) {
    DATE d = 0;
    FileTimeToLocalDate(ft, &d);
    return d;
}

const std::map<std::wstring, Case>& Cases() {
    static const std::map<std::wstring, Case> cases = {
        // ---- IOPCServerDisp ----
        {Key(L"IOPCServerDisp", L"Count", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1"); }}},
        {Key(L"IOPCServerDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCServerDisp", L"StartTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DATE);
              EXPECT_EQ(c.result.get().date, LocalDate(t.Server()->m_pServerStatus->ftStartTime));
              EXPECT_EQ(t.CallLog().Count("IOPCServer::GetStatus"), 0u);
          }}},
        {Key(L"IOPCServerDisp", L"CurrentTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DATE);
              t.ExpectOPCCall("IOPCServer::GetStatus");
          }}},
        {Key(L"IOPCServerDisp", L"LastUpdateTime", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DATE);
              t.ExpectOPCCall("IOPCServer::GetStatus");
          }}},
        {Key(L"IOPCServerDisp", L"MajorVersion", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:2"); }}},
        {Key(L"IOPCServerDisp", L"MinorVersion", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:5"); }}},
        {Key(L"IOPCServerDisp", L"BuildNumber", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:117"); }}},
        {Key(L"IOPCServerDisp", L"VendorInfo", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"Fake OPC Server\""); }}},
        {Key(L"IOPCServerDisp", L"GetGroupByHandle", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              EXPECT_EQ(c.result.get().pdispVal, t.GroupDisp());
          }}},
        {Key(L"IOPCServerDisp", L"AddGroup", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.Str(L"Second"), t.Bool(true),   t.I4(500),   t.I4(5),
                                          t.R4Ref(1.5f),    t.I4(0x409),    t.OutI4(),   t.OutI4(),
                                          t.Ref(OwnedVariant::I4(60))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DISPATCH);
              t.ExpectOPCCall("IOPCServer::AddGroup");
              EXPECT_EQ(t.CallLog().Last("IOPCServer::AddGroup").Arg("szName"), "Second");
              EXPECT_EQ(t.Out(0), 2);     // the fake's second group handle
              EXPECT_EQ(t.Out(1), 500);   // the requested rate, granted
              EXPECT_EQ(t.Server()->m_listGroups.size(), 2u);
          }}},
        {Key(L"IOPCServerDisp", L"GetErrorString", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(E_FAIL), t.I4(0x409)}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_BSTR:\"Fake error text\"");
              t.ExpectOPCCall("IOPCServer::GetErrorString");
          }}},
        {Key(L"IOPCServerDisp", L"GetGroupByName", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"IoGroup")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              EXPECT_EQ(c.result.get().pdispVal, t.GroupDisp());
          }}},
        {Key(L"IOPCServerDisp", L"RemoveGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1), t.Bool(true)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCServer::RemoveGroup");
              EXPECT_FALSE(t.Group()->IsConnected());
          }}},
        {Key(L"IOPCServerDisp", L"Reserved1", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCServerDisp", L"Reserved2", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_FAIL); }}},   // connected: E_FAIL
        {Key(L"IOPCServerDisp", L"Reserved3", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, S_OK); }}},

        // ---- IOPCServerPublicGroupsDisp ----
        {Key(L"IOPCServerPublicGroupsDisp", L"GetPublicGroupByName", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCServerPublicGroupsDisp", L"RemovePublicGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0), t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},

        // ---- IOPCBrowseServerAddressSpaceDisp ----
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {[](T& t) {
              ScopedBstr filter(L"");
              OwnedVariant types = OwnedVariant::I2(VT_EMPTY);
              ASSERT_EQ(t.Server()->m_xBrowse.BrowseOPCItemIDs(OPC_FLAT, filter.get(), *types.get(), 0), S_OK);
          },
          None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"QueryOrganization", ex::INVOKE_FUNC),
         {Nothing, None,
          [](T& t, C& c) {
              ExpectResult(c, "VT_I4:1");
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::QueryOrganization");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"ChangeBrowsePosition", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(OPC_BROWSE_DOWN), t.Str(L"Area")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::ChangeBrowsePosition");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"BrowseOPCItemIDs", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) { return std::vector<VARIANT>{t.I4(OPC_FLAT), t.Str(L""), t.I2(VT_EMPTY), t.I4(0)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::BrowseOPCItemIDs");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"GetItemID", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Tag1")}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_BSTR:\"Tag1\"");
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::GetItemID");
          }}},
        {Key(L"IOPCBrowseServerAddressSpaceDisp", L"BrowseAccessPaths", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Tag1")}; },
          [](T& t, C& c) {
              EXPECT_TRUE(SUCCEEDED(c.member)) << std::hex << c.member;
              t.ExpectOPCCall("IOPCBrowseServerAddressSpace::BrowseAccessPaths");
          }}},

        // ---- IOPCItemMgtDisp ----
        {Key(L"IOPCItemMgtDisp", L"Count", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:2"); }}},
        {Key(L"IOPCItemMgtDisp", L"_NewEnum", ex::INVOKE_PROPERTYGET),
         {Nothing, None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_UNKNOWN);
          }}},
        {Key(L"IOPCItemMgtDisp", L"Item", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1000)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DISPATCH);
              EXPECT_EQ(c.result.get().pdispVal, t.ItemDisp());
          }}},
        {Key(L"IOPCItemMgtDisp", L"AddItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              VARIANT_BOOL on = VARIANT_TRUE;
              return std::vector<VARIANT>{t.I4(1),
                                          t.V(OwnedVariant::StrArray({L"Tag9"})),
                                          t.V(OwnedVariant::Array(VT_BOOL, &on, 1)),
                                          t.Handles({7}),
                                          t.Ref(NewArray(VT_I4, 1)),
                                          t.Ref(NewArray(VT_I4, 1)),
                                          t.Ref(NewArray(VT_DISPATCH, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::AddItems");
              EXPECT_EQ(t.Group()->m_mapItems.size(), 3u);
              EXPECT_EQ(I4s(t.Kept(4)), std::vector<LONG>{1002});
          }}},
        {Key(L"IOPCItemMgtDisp", L"ValidateItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.V(OwnedVariant::StrArray({L"Tag9"})), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::ValidateItems");
              EXPECT_EQ(t.Group()->m_mapItems.size(), 2u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"RemoveItems", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) { return std::vector<VARIANT>{t.I4(1), t.Handles({1001}), t.Ref(NewArray(VT_I4, 1)), t.I2(0)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::RemoveItems");
              EXPECT_EQ(t.Group()->m_mapItems.count(1001), 0u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetActiveState", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Bool(false), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetActiveState");
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_bActive, 0);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetClientHandles", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Handles({9}), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_hClient, 9);
              EXPECT_EQ(t.CallLog().Size(), 0u);
          }}},
        {Key(L"IOPCItemMgtDisp", L"SetDatatypes", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.Handles({VT_R8}), t.Ref(NewArray(VT_I4, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetDatatypes");
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_vtRequested, static_cast<DWORD>(VT_R8));
          }}},

        // ---- IOPCGroupStateMgtDisp ----
        {Key(L"IOPCGroupStateMgtDisp", L"Active", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BOOL:-1"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Active", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Bool(false)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pActive"), "0");
              EXPECT_EQ(t.Group()->m_bActive, VARIANT_FALSE);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ClientHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:77"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ClientHandle", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(99)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.Group()->m_hClientGroup, 99u);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"ServerHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Name", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"IoGroup\""); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"Name", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Renamed")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetName").Arg("szName"), "Renamed");
              EXPECT_EQ(t.Group()->m_strName, L"Renamed");
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"UpdateRate", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1000"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"UpdateRate", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(1500)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pRequestedUpdateRate"), "1500");
              EXPECT_EQ(t.Group()->m_dwUpdateRate, 1500u);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"TimeBias", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:60"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"TimeBias", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"PercentDeadband", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_R4:2.5"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"PercentDeadband", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.V(OwnedVariant::R4(7.5f))}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.CallLog().Last("IOPCGroupStateMgt::SetState").Arg("pPercentDeadband"), "7.5");
              EXPECT_EQ(t.Group()->m_fPercentDeadband, 7.5f);
          }}},
        {Key(L"IOPCGroupStateMgtDisp", L"LCID", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1033"); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"LCID", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCGroupStateMgtDisp", L"CloneGroup", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Str(L"Copy")}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(c.result.vt(), VT_DISPATCH);
              t.ExpectOPCCall("IOPCGroupStateMgt::CloneGroup");
              ASSERT_EQ(t.Server()->m_listGroups.size(), 2u);
              EXPECT_EQ(t.Server()->m_listGroups.back()->m_mapItems.size(), 2u);
          }}},

        // ---- IOPCSyncIODisp ----
        {Key(L"IOPCSyncIODisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE), t.I4(1), t.Handles({1000}),
                                          t.Ref(NewArray(VT_VARIANT, 1))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Read");
              EXPECT_EQ(VariantTexts(t.Kept(3)), std::vector<std::string>{"VT_I4:10"});
          }}},
        {Key(L"IOPCSyncIODisp", L"Write", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.V(VariantArray({OwnedVariant::I4(5)}))};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Write");
              EXPECT_EQ(t.FakeGroup().FindItem(1000)->value.Text(), "VT_I4:5");
          }}},

        // ---- IOPCAsyncIODisp ----
        {Key(L"IOPCAsyncIODisp", L"RegisterCallback", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(3), t.Callback()}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_I4:1");
              ASSERT_EQ(t.Group()->m_mapCallbacks.size(), 1u);
              EXPECT_EQ(t.Group()->m_mapCallbacks.at(1)->lKind, 3);
          }}},
        {Key(L"IOPCAsyncIODisp", L"UnregisterCallback", ex::INVOKE_FUNC),
         {[](T& t) {
              LONG cookie = 0;
              ASSERT_EQ(t.Group()->m_xAsyncIO.RegisterCallback(0, t.Cb(), &cookie), S_OK);
          },
          [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_TRUE(t.Group()->m_mapCallbacks.empty());
          }}},
        {Key(L"IOPCAsyncIODisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I2(OPC_DS_CACHE), t.I4(1), t.Handles({1000}), t.V(Omitted()), t.OutI4()};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Read");
              EXPECT_EQ(t.Group()->m_mapReadTransactions.count(static_cast<DWORD>(t.Out(0))), 1u);
          }}},
        {Key(L"IOPCAsyncIODisp", L"Write", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I4(1), t.Handles({1000}), t.V(VariantArray({OwnedVariant::I4(5)})),
                                          t.V(Omitted()), t.OutI4()};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Write");
              EXPECT_EQ(t.Group()->m_mapWriteTransactions.count(static_cast<DWORD>(t.Out(0))), 1u);
          }}},
        {Key(L"IOPCAsyncIODisp", L"Cancel", ex::INVOKE_FUNC),
         {[](T& t) {
              OwnedVariant h = OwnedVariant::I4Array({1000});
              LONG tid = 0;
              ASSERT_EQ(t.Group()->m_xAsyncIO.Read(1, 1, *h.get(), nullptr, &tid), S_OK);
              ASSERT_EQ(tid, 1);
              t.CallLog().Clear();
          },
          [](T& t) { return std::vector<VARIANT>{t.I4(1)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCAsyncIO::Cancel");
              EXPECT_TRUE(t.Group()->m_mapReadTransactions.empty());
          }}},
        {Key(L"IOPCAsyncIODisp", L"Refresh", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE)}; },
          [](T& t, C& c) {
              ExpectResult(c, "VT_I4:1");
              t.ExpectOPCCall("IOPCAsyncIO::Refresh");
              EXPECT_EQ(t.Group()->m_mapReadTransactions.count(1), 1u);
          }}},

        // ---- IOPCPublicGroupStateMgtDisp ----
        {Key(L"IOPCPublicGroupStateMgtDisp", L"GetState", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCPublicGroupStateMgtDisp", L"MoveToPublic", ex::INVOKE_FUNC),
         {Nothing, None, [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},

        // ---- IOPCItemDisp (item 1000) ----
        {Key(L"IOPCItemDisp", L"AccessPath", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"\""); }}},
        {Key(L"IOPCItemDisp", L"AccessRights", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:3"); }}},
        {Key(L"IOPCItemDisp", L"Active", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BOOL:-1"); }}},
        {Key(L"IOPCItemDisp", L"Active", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.Bool(false)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetActiveState");
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_bActive, 0);
          }}},
        {Key(L"IOPCItemDisp", L"Reserved1", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"ClientHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:500"); }}},
        {Key(L"IOPCItemDisp", L"ClientHandle", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(9)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_hClient, 9);
              EXPECT_EQ(t.CallLog().Size(), 0u);
          }}},
        {Key(L"IOPCItemDisp", L"ItemID", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_BSTR:\"Tag0\""); }}},
        {Key(L"IOPCItemDisp", L"ServerHandle", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:1000"); }}},
        {Key(L"IOPCItemDisp", L"RequestedDataType", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:0"); }}},
        {Key(L"IOPCItemDisp", L"RequestedDataType", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I2(VT_R8)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCItemMgt::SetDatatypes");
              EXPECT_EQ(t.Group()->m_mapItems.at(1000)->m_vtRequested, static_cast<DWORD>(VT_R8));
          }}},
        {Key(L"IOPCItemDisp", L"Value", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I4:10"); }}},
        {Key(L"IOPCItemDisp", L"Value", ex::INVOKE_PROPERTYPUT),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Quality", ex::INVOKE_PROPERTYGET),
         {Nothing, None, [](T&, C& c) { ExpectResult(c, "VT_I2:192"); }}},
        {Key(L"IOPCItemDisp", L"TimeStamp", ex::INVOKE_PROPERTYGET),
         {[](T& t) { t.Group()->m_mapItems.at(1000)->m_dtTimeStamp = DateTime(43831.5); }, None,
          [](T&, C& c) {
              EXPECT_EQ(c.member, S_OK);
              ASSERT_EQ(c.result.vt(), VT_DATE);
              EXPECT_EQ(c.result.get().date, 43831.5);
          }}},
        {Key(L"IOPCItemDisp", L"ReadError", ex::INVOKE_PROPERTYGET),
         {[](T& t) { t.Group()->m_mapItems.at(1000)->m_hrRead = OPC_E_BADRIGHTS; }, None,
          [](T&, C& c) { EXPECT_EQ(c.result.get().lVal, OPC_E_BADRIGHTS); }}},
        {Key(L"IOPCItemDisp", L"WriteError", ex::INVOKE_PROPERTYGET),
         {[](T& t) { t.Group()->m_mapItems.at(1000)->m_hrWrite = OPC_E_BADTYPE; }, None,
          [](T&, C& c) { EXPECT_EQ(c.result.get().lVal, OPC_E_BADTYPE); }}},
        {Key(L"IOPCItemDisp", L"Reserved2", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Reserved3", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(0)}; },
          [](T&, C& c) { ExpectMember(c, E_NOTIMPL); }}},
        {Key(L"IOPCItemDisp", L"Read", ex::INVOKE_FUNC),
         {Nothing,
          [](T& t) {
              return std::vector<VARIANT>{t.I2(OPC_DS_DEVICE), t.Ref(OwnedVariant()), t.Ref(OwnedVariant()),
                                          t.Ref(OwnedVariant())};
          },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Read");
              EXPECT_EQ(t.Kept(1).Text(), "VT_I4:10");
              EXPECT_EQ(t.Kept(2).Text(), "VT_I4:192");
              EXPECT_EQ(t.Kept(3).vt(), VT_DATE);
          }}},
        {Key(L"IOPCItemDisp", L"Write", ex::INVOKE_FUNC),
         {Nothing, [](T& t) { return std::vector<VARIANT>{t.I4(5)}; },
          [](T& t, C& c) {
              EXPECT_EQ(c.member, S_OK);
              t.ExpectOPCCall("IOPCSyncIO::Write");
              EXPECT_EQ(t.FakeGroup().FindItem(1000)->value.Text(), "VT_I4:5");
          }}},
    };
    return cases;
}

// The interface's own type information from the registered library.
ComPtr<ITypeInfo> OwnTypeInfo(REFIID iid) {
    ComPtr<ITypeLib> lib;
    ComPtr<ITypeInfo> info;
    if (FAILED(LoadRegTypeLib(ModuleClassId(), ex::kLibraryMajor, ex::kLibraryMinor, ex::kLibraryLcid, lib.put())))
        return info;
    lib->GetTypeInfoOfGuid(iid, info.put());
    return info;
}

TEST_P(InvokeTest, MemberRunsThroughInvokeByName) {
    const ex::ExpectedInterface& iface = ex::kInterfaces[GetParam().iface];
    const ex::ExpectedMember& member = iface.members[GetParam().member];
    auto it = Cases().find(Key(iface.name, member.name, member.invkind));
    ASSERT_NE(it, Cases().end()) << "no late-bound case for this member";
    const Case& c = it->second;

    SetUpObjects();
    ASSERT_NE(m_group, nullptr);
    ComPtr<IDispatch> target = Target(iface.name);
    ASSERT_TRUE(target);
    const std::wstring name = iface.name;
    ComPtr<ITypeInfo> names;
    if (name == L"IOPCServerPublicGroupsDisp" || name == L"IOPCPublicGroupStateMgtDisp") {
        names = OwnTypeInfo(*IidOf(name));
        ASSERT_TRUE(names);
    }
    c.setup(*this);
    std::vector<VARIANT> args = c.args(*this);
    LateCall call = CallByName(target.get(), member.name, Flags(member.invkind), args, names.get());
    EXPECT_EQ(call.dispid, member.memid);
    // A member that fails comes back as DISP_E_EXCEPTION carrying its result;
    // anything else from Invoke means the member was never reached.
    EXPECT_TRUE(call.hr == S_OK || call.hr == DISP_E_EXCEPTION) << std::hex << call.hr;
    c.check(*this, call);
}

std::vector<MemberRef> AllMembers() {
    std::vector<MemberRef> out;
    for (int i = 0; i < ex::kInterfaceCount; ++i)
        for (int m = 0; m < ex::kInterfaces[i].memberCount; ++m) out.push_back({i, m});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Members, InvokeTest, ::testing::ValuesIn(AllMembers()), [](const auto& info) {
    const ex::ExpectedInterface& iface = ex::kInterfaces[info.param.iface];
    const ex::ExpectedMember& member = iface.members[info.param.member];
    std::string m = LowBytes(member.name);
    if (m[0] == '_') m.erase(0, 1);   // _NewEnum
    return LowBytes(iface.name) + "_" + m + "_" + KindText(member.invkind);
});

}  // namespace

}  // namespace talvorn::test
