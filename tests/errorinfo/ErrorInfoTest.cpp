// The descriptions that go with failing members. A late-bound caller reads
// them from the exception information Invoke fills; an early-bound caller
// asks ISupportErrorInfo and then GetErrorInfo. Both must get the reason the
// member failed, never a text left over from an earlier call, and the
// member's HRESULT stays what it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GroupFixture.h"
#include "frame/Scoped.h"
#include "module/Module.h"
#include "support/Narrowing.h"

namespace talvorn::test {

namespace {

std::wstring Str(BSTR b) { return b ? std::wstring(b, SysStringLen(b)) : std::wstring(); }

// One late-bound call with the exception information kept.
struct Excepted {
    HRESULT hr = E_UNEXPECTED;
    HRESULT scode = S_OK;
    std::wstring source;
    std::wstring description;
};

Excepted Invoke(IDispatch* target, const wchar_t* name, WORD flags, std::vector<VARIANT> args = {}) {
    Excepted out;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    DISPID dispid = DISPID_UNKNOWN;
    out.hr = target->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &dispid);
    EXPECT_EQ(S_OK, out.hr) << LowBytes(name);
    if (FAILED(out.hr)) return out;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags & DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    EXCEPINFO excep{};
    UINT argErr = 0;
    OwnedVariant result;
    out.hr = target->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result.put(), &excep, &argErr);
    out.scode = excep.scode;
    out.source = Str(excep.bstrSource);
    out.description = Str(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return out;
}

// What an early-bound caller finds after a failed call on `object` through
// interface iid: ISupportErrorInfo's answer and the error object's fields.
struct Found {
    HRESULT supports = E_UNEXPECTED;
    HRESULT got = E_UNEXPECTED;   // GetErrorInfo: S_OK or S_FALSE (nothing there)
    std::wstring description, source;
    GUID guid = GUID_NULL;
};

Found ErrorInfoAfter(IUnknown* object, REFIID iid) {
    Found f;
    ComPtr<ISupportErrorInfo> support;
    if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, support.put_void())) && support)
        f.supports = support->InterfaceSupportsErrorInfo(iid);
    ComPtr<IErrorInfo> info;
    f.got = GetErrorInfo(0, info.put());
    if (f.got == S_OK && info) {
        ScopedBstr d, s;
        info->GetDescription(d.put());
        info->GetSource(s.put());
        info->GetGUID(&f.guid);
        f.description = Str(d.get());
        f.source = Str(s.get());
    }
    return f;
}

OwnedVariant I4(LONG v) { return OwnedVariant::I4(v); }

class ErrorInfoTest : public GroupTest {
protected:
    void SetUp() override { SetErrorInfo(0, nullptr); }
    IDispatch* GroupPart(const IID& iid) {
        IDispatch* p = nullptr;
        EXPECT_EQ(S_OK, m_group->GetIDispatch()->QueryInterface(iid, reinterpret_cast<void**>(&p)));
        if (p) p->Release();   // the fixture's reference keeps the part alive
        return p;
    }
};

// A group removed from its server, still held by the client: every member
// that needs the OPC group says so, through any of the group's interfaces,
// late-bound; the HRESULT stays E_FAIL.
TEST_F(ErrorInfoTest, RemovedGroupMembersSayTheGroupHasBeenRemoved) {
    AddGroup();
    AddItems(1);
    RemoveGroup(m_group);
    OwnedVariant handle = I4(1000);
    OwnedVariant one = I4(1);
    struct Row {
        const char* label;
        const IID* iid;
        const wchar_t* name;
        WORD flags;
        std::vector<VARIANT> args;
    } rows[] = {
        {"Name get", &IID_IOPCGroupStateMgtDisp, L"Name", DISPATCH_PROPERTYGET, {}},
        {"UpdateRate put", &IID_IOPCGroupStateMgtDisp, L"UpdateRate", DISPATCH_PROPERTYPUT, {*one.get()}},
        {"Count of items", &IID_IOPCItemMgtDisp, L"Count", DISPATCH_PROPERTYGET, {}},
        {"Item", &IID_IOPCItemMgtDisp, L"Item", DISPATCH_METHOD, {*handle.get()}},
        {"Refresh", &IID_IOPCAsyncIODisp, L"Refresh", DISPATCH_METHOD, {*one.get()}},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.label);
        Excepted e = Invoke(GroupPart(*r.iid), r.name, r.flags, r.args);
        EXPECT_EQ(DISP_E_EXCEPTION, e.hr);
        EXPECT_EQ(E_FAIL, e.scode);
        EXPECT_EQ(L"the group has been removed", e.description);
        EXPECT_EQ(L"OPC.Corvalinte", e.source);
    }
}

// Early-bound: the same member through its vtable slot leaves the
// description in the thread's error slot, named for its interface, and the
// object says it supports error information for that interface only.
TEST_F(ErrorInfoTest, EarlyBoundCallerFindsTheDescription) {
    AddGroup();
    RemoveGroup(m_group);
    BSTR name = nullptr;
    ASSERT_EQ(E_FAIL, m_group->GroupStatePart().get_Name(&name));
    Found f = ErrorInfoAfter(&m_group->GroupStatePart(), IID_IOPCGroupStateMgtDisp);
    EXPECT_EQ(S_OK, f.supports);
    ASSERT_EQ(S_OK, f.got);
    EXPECT_EQ(L"the group has been removed", f.description);
    EXPECT_EQ(L"OPC.Corvalinte", f.source);
    EXPECT_TRUE(IsEqualGUID(IID_IOPCGroupStateMgtDisp, f.guid));

    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, m_group->GetIDispatch()->QueryInterface(IID_ISupportErrorInfo, support.put_void()));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IOPCSyncIODisp));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IOPCItemDisp));
}

// A report nobody read must not be found after a later member that failed
// without one; nor may a foreign error object left in the slot reach the
// exception information of a later late-bound call.
TEST_F(ErrorInfoTest, StaleDescriptionsNeverReachALaterCall) {
    AddGroup();
    OPCGroup* removed = AddGroup(L"Removed");
    RemoveGroup(removed);
    BSTR name = nullptr;
    ASSERT_EQ(E_FAIL, removed->GroupStatePart().get_Name(&name));   // reported, never read
    // A member that fails with a code of its own and no report.
    ASSERT_EQ(E_NOTIMPL, m_group->GroupStatePart().put_TimeBias(0));
    Found f = ErrorInfoAfter(&m_group->GroupStatePart(), IID_IOPCGroupStateMgtDisp);
    EXPECT_EQ(S_FALSE, f.got) << "found: " << LowBytes(f.description);

    // A foreign error object in the slot, then late-bound failures without
    // a report: one the fallback describes (E_FAIL for an Item argument of
    // the wrong type: the system's text, whatever it says here, then the
    // code) and one left to the script engine (E_NOTIMPL).
    OwnedVariant text = OwnedVariant::Str(L"not a handle");
    OwnedVariant zero = I4(0);
    struct Row {
        const char* label;
        const IID* iid;
        const wchar_t* name;
        WORD flags;
        VARIANT arg;
        HRESULT scode;
        const wchar_t* description;
        const wchar_t* source;
    } rows[] = {
        {"E_FAIL, described", &IID_IOPCItemMgtDisp, L"Item", DISPATCH_METHOD, *text.get(), E_FAIL,
         L" (0x80004005)", L"OPC.Corvalinte"},
        {"E_NOTIMPL, left to the engine", &IID_IOPCGroupStateMgtDisp, L"TimeBias", DISPATCH_PROPERTYPUT,
         *zero.get(), E_NOTIMPL, L"", L""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        ComPtr<ICreateErrorInfo> create;
        ASSERT_EQ(S_OK, CreateErrorInfo(create.put()));
        create->SetDescription(const_cast<LPOLESTR>(L"foreign text"));
        ComPtr<IErrorInfo> foreign;
        ASSERT_EQ(S_OK, create.query(IID_IErrorInfo, &foreign));
        SetErrorInfo(0, foreign.get());
        Excepted e = Invoke(GroupPart(*r.iid), r.name, r.flags, {r.arg});
        EXPECT_EQ(DISP_E_EXCEPTION, e.hr);
        EXPECT_EQ(r.scode, e.scode);
        const std::wstring tail = r.description;
        EXPECT_GE(e.description.size(), tail.size()) << LowBytes(e.description);
        if (e.description.size() >= tail.size()) {
            EXPECT_EQ(tail, e.description.substr(e.description.size() - tail.size())) << LowBytes(e.description);
        }
        EXPECT_EQ(std::wstring::npos, e.description.find(L"foreign")) << LowBytes(e.description);
        if (!tail.empty()) {
            EXPECT_GT(e.description.size(), tail.size()) << "no text before the code";
        }
        EXPECT_EQ(r.source, e.source);
        SetErrorInfo(0, nullptr);
    }
}

// An OPC code forwarded from the OPC server is described with the server's
// own text, asked in the group's locale.
TEST_F(ErrorInfoTest, OpcCodesCarryTheOpcServersText) {
    const HRESULT kDuplicateName = static_cast<HRESULT>(0xC004000C);
    AddGroup();
    FakeServer().getErrorString.texts[kDuplicateName] = std::wstring(L"The name is already in use.");
    m_group->SetCachedLCID(0x407);
    Fake().setName.hr = kDuplicateName;
    OwnedVariant name = OwnedVariant::Str(L"Other");
    Excepted e = Invoke(GroupPart(IID_IOPCGroupStateMgtDisp), L"Name", DISPATCH_PROPERTYPUT, {*name.get()});
    EXPECT_EQ(DISP_E_EXCEPTION, e.hr);
    EXPECT_EQ(kDuplicateName, e.scode);
    EXPECT_EQ(L"The name is already in use. (0xC004000C)", e.description);
    ASSERT_TRUE(Log().Count("IOPCServer::GetErrorString"));
    EXPECT_EQ("1031", Log().Last("IOPCServer::GetErrorString").Arg("dwLocale"));
}

// A refused array argument says which rule it broke.
TEST_F(ErrorInfoTest, ArrayRefusalsSayWhy) {
    AddGroup();
    AddItems(2);
    OwnedVariant two = OwnedVariant::I4Array({1000, 1001});
    OwnedVariant strings = OwnedVariant::StrArray({L"a", L"b"});
    OwnedVariant values = VariantArray({I4(1), I4(2)});
    struct Row {
        const char* label;
        LONG count;
        const OwnedVariant* handles;
        const wchar_t* text;
    } rows[] = {
        {"Count beyond the array", 3, &two, L"Count is larger than the array"},
        {"negative Count", -1, &two, L"Count is negative"},
        {"wrong element type", 2, &strings, L"an array argument must be an array of 32-bit integers"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        OwnedVariant errors;
        EXPECT_EQ(E_INVALIDARG, m_group->SyncIOPart().Write(r.count, r.handles->get(), *values.get(), errors.put()));
        Found f = ErrorInfoAfter(&m_group->SyncIOPart(), IID_IOPCSyncIODisp);
        ASSERT_EQ(S_OK, f.got);
        EXPECT_EQ(r.text, f.description);
        EXPECT_TRUE(IsEqualGUID(IID_IOPCSyncIODisp, f.guid));
    }
}

// A success after a reported failure leaves nothing to find, and the
// member's results are what they were.
TEST_F(ErrorInfoTest, SuccessAfterAFailureLeavesNothing) {
    AddGroup();
    OPCGroup* removed = AddGroup(L"Removed");
    RemoveGroup(removed);
    BSTR name = nullptr;
    ASSERT_EQ(E_FAIL, removed->GroupStatePart().get_Name(&name));
    ASSERT_EQ(S_OK, m_group->GroupStatePart().get_Name(&name));
    EXPECT_EQ(L"IoGroup", Str(name));
    SysFreeString(name);
    ComPtr<IErrorInfo> info;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, info.put()));
}

// Early-bound callers get descriptions for what the OPC server refused
// (its own text) and for our own refusals on a connected object.
TEST_F(ErrorInfoTest, EarlyBoundForwardedAndOwnFailures) {
    const HRESULT kUnknownItemId = static_cast<HRESULT>(0xC0040007);
    AddGroup();
    FakeServer().getItemID.hr = kUnknownItemId;
    FakeServer().getErrorString.texts[kUnknownItemId] = std::wstring(L"Unknown item ID.\r\n");
    ScopedBstr id;
    ASSERT_EQ(kUnknownItemId, m_server->BrowsePart().GetItemID(nullptr, id.put()));
    Found f = ErrorInfoAfter(&m_server->BrowsePart(), IID_IOPCBrowseServerAddressSpaceDisp);
    ASSERT_EQ(S_OK, f.got);
    EXPECT_EQ(L"Unknown item ID. (0xC0040007)", f.description);
    EXPECT_TRUE(IsEqualGUID(IID_IOPCBrowseServerAddressSpaceDisp, f.guid));

    struct Row {
        const char* label;
        std::function<HRESULT()> call;
        const IID* iid;
        const wchar_t* text;
    } rows[] = {
        {"Cancel of no pending transaction", [&] { return m_group->AsyncIOPart().Cancel(12345); }, &IID_IOPCAsyncIODisp,
         L"no transaction with that identifier is pending"},
        {"UnregisterCallback of an unknown cookie", [&] { return m_group->AsyncIOPart().UnregisterCallback(999); },
         &IID_IOPCAsyncIODisp, L"no callback is registered with that cookie"},
        {"GetGroupByHandle of an unknown handle",
         [&] {
             OwnedVariant h = I4(4242);
             IDispatch* g = nullptr;
             return m_server->ServerPart().GetGroupByHandle(*h.get(), &g);
         },
         &IID_IOPCServerDisp, L"no group of this server has that server handle"},
        {"browse _NewEnum before any browse",
         [&] {
             IUnknown* e = nullptr;
             return m_server->BrowsePart().get__NewEnum(&e);
         },
         &IID_IOPCBrowseServerAddressSpaceDisp, L"nothing has been browsed yet"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(E_FAIL, r.call());
        Found found = ErrorInfoAfter(m_group->GetIDispatch(), *r.iid);
        ASSERT_EQ(S_OK, found.got);
        EXPECT_EQ(r.text, found.description);
        EXPECT_TRUE(IsEqualGUID(*r.iid, found.guid));
    }
}

// The removed item, late-bound.
TEST_F(ErrorInfoTest, RemovedItemSaysSo) {
    AddGroup();
    AddItems(1);
    ComPtr<IDispatch> item(Item(1000)->GetIDispatch());
    RemoveGroup(m_group);
    OwnedVariant on = OwnedVariant::Bool(true);
    Excepted e = Invoke(item.get(), L"Active", DISPATCH_PROPERTYPUT, {*on.get()});
    EXPECT_EQ(DISP_E_EXCEPTION, e.hr);
    EXPECT_EQ(E_FAIL, e.scode);
    EXPECT_EQ(L"the item has been removed", e.description);
}

// A server object whose OPC server cannot be started: still made, every
// member that needs the connection answers E_FAIL, and each names the
// activation's own failure and code, early- and late-bound.
TEST_F(ErrorInfoTest, UnconnectedServerNamesTheActivationFailure) {
    const CLSID kNowhere = {0x5d2e7c01, 0x4a9b, 0x4f3e, {0x9c, 0x11, 0x70, 0x2a, 0x5b, 0x3e, 0x61, 0xd4}};
    const CLSID saved = g_clsidRequested;
    g_clsidRequested = kNowhere;
    OPCServer* server = new OPCServer(g_clsidRequested);
    g_clsidRequested = saved;
    ComPtr<IDispatch> disp = ComPtr<IDispatch>::Attach(server->GetIDispatch());
    ASSERT_FALSE(server->ServerInterface());
    const std::wstring want = L"cannot start the OPC server: class not registered (0x80040154)";

    OPCServer::XServer& s = server->ServerPart();
    DATE d = 0;
    short n = 0;
    BSTR b = nullptr;
    IDispatch* g = nullptr;
    LONG h = 0, rate = 0;
    OwnedVariant handle = I4(1);
    struct Row {
        const char* label;
        std::function<HRESULT()> call;
    } rows[] = {
        {"StartTime", [&] { return s.get_StartTime(&d); }},
        {"CurrentTime", [&] { return s.get_CurrentTime(&d); }},
        {"LastUpdateTime", [&] { return s.get_LastUpdateTime(&d); }},
        {"MajorVersion", [&] { return s.get_MajorVersion(&n); }},
        {"VendorInfo", [&] { return s.get_VendorInfo(&b); }},
        {"GetErrorString", [&] { return s.GetErrorString(E_FAIL, 0, &b); }},
        {"AddGroup", [&] { return s.AddGroup(nullptr, VARIANT_TRUE, 100, 1, nullptr, 0, &h, &rate, nullptr, &g); }},
        {"GetGroupByName", [&] { return s.GetGroupByName(nullptr, &g); }},
        {"GetGroupByHandle", [&] { return s.GetGroupByHandle(*handle.get(), &g); }},
        {"RemoveGroup", [&] { return s.RemoveGroup(1, VARIANT_TRUE); }},
        {"QueryOrganization", [&] { return server->BrowsePart().QueryOrganization(&h); }},
        {"browse _NewEnum", [&] {
             IUnknown* e = nullptr;
             return server->BrowsePart().get__NewEnum(&e);
         }},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(E_FAIL, r.call());
        Found f = ErrorInfoAfter(&s, IID_IOPCServerDisp);
        ASSERT_EQ(S_OK, f.got);
        EXPECT_EQ(want, f.description);
    }
    Excepted e = Invoke(disp.get(), L"VendorInfo", DISPATCH_PROPERTYGET);
    EXPECT_EQ(DISP_E_EXCEPTION, e.hr);
    EXPECT_EQ(E_FAIL, e.scode);
    EXPECT_EQ(want, e.description);
}

}  // namespace

}  // namespace talvorn::test
