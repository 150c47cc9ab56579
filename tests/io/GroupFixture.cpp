/*
 * Builds the scene the group tests run in and supplies the late-bound calls and callback records
 * they check. Connecting registers a fake server and creates the real server object; adding a
 * group connects first if needed, and adding items needs a group. Raw pointers to the server and
 * groups sit beside the dispatch references taken for them, so teardown drops both together, items
 * first and the registration last. The array helpers turn VARIANT results into vectors that tests
 * can compare.
 */
#include "GroupFixture.h"

#include "frame/Scoped.h"
#include "module/Module.h"
#include "support/GroupItems.h"

namespace talvorn::test {

namespace {

// The class the fake server is registered under for these tests.
const CLSID kGroupFakeClsid = {0x8c3f52a1, 0x6d04, 0x4e7b, {0xa1, 0x93, 0x2f, 0x5e, 0x60, 0x7c, 0xd4, 0x18}};

}  // namespace

// ---- TestCallback ----

size_t TestCallback::CountOf(const wchar_t* method) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.method == method;
    return n;
}

HRESULT TestCallback::OnCall(DISPID dispid, WORD, DISPPARAMS* params) {
    // A null params or an unknown dispid returns before the push, so neither shows up in calls.
    if (!params) return E_INVALIDARG;
    Call c;
    if (dispid == kDispOnDataChange) {
        c.method = L"OnDataChange";
    } else if (dispid == kDispOnAsyncWriteComplete) {
        c.method = L"OnAsyncWriteComplete";
    } else {
        return DISP_E_MEMBERNOTFOUND;
    }
    c.args = params->cArgs;
    // Arguments arrive last first: the group handle is the last element,
    // the client handles the third from the end.
    if (params->cArgs >= 3) {
        const VARIANT& group = params->rgvarg[params->cArgs - 1];
        // An argument of another type leaves the field at its default, 0 or an empty list, and the
        // call is still recorded.
        if (group.vt == VT_I4) c.groupHandle = group.lVal;
        const VARIANT& handles = params->rgvarg[params->cArgs - 3];
        if (handles.vt == (VT_ARRAY | VT_I4)) c.clientHandles = Elements<LONG>(handles);
    }
    calls.push_back(std::move(c));
    return S_OK;
}

// ---- arrays ----

VARIANT ByRef(VARIANT* target, bool asVariant) {
    VARIANT v;
    VariantInit(&v);
    if (asVariant) {
        v.vt = VT_BYREF | VT_VARIANT;
        v.pvarVal = target;
    } else {
        // A VT_I4 target gives VT_BYREF | VT_I4. The result only points into target, which must
        // outlive it.
        v.vt = static_cast<VARTYPE>(VT_BYREF | target->vt);
        v.byref = &target->lVal;   // the value field, whatever its type
    }
    return v;
}

// Elements does not check the element type, so v must hold an array of 4-byte integers.
std::vector<LONG> I4s(const OwnedVariant& v) { return Elements<LONG>(v.get()); }

std::vector<std::string> VariantTexts(const OwnedVariant& v) {
    std::vector<std::string> out;
    for (const VARIANT& e : Elements<VARIANT>(v.get())) out.push_back(OwnedVariant(e).Text());
    return out;
}

// ---- late-bound calls ----

LateCall CallByName(IDispatch* target, const wchar_t* name, WORD flags, std::vector<VARIANT> args,
                    ITypeInfo* names) {
    LateCall call;
    LPOLESTR n = const_cast<LPOLESTR>(name);
    call.hr = names ? names->GetIDsOfNames(&n, 1, &call.dispid)
                    : target->GetIDsOfNames(IID_NULL, &n, 1, LOCALE_USER_DEFAULT, &call.dispid);
    if (FAILED(call.hr)) {
        // A failed lookup never reaches Invoke, so both codes carry the lookup's result.
        call.member = call.hr;
        return call;
    }
    // Invoke wants the last argument first: {a, b, c} becomes {c, b, a}. These are shallow copies,
    // so strings and arrays still belong to the caller.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()),
                      0};
    // For a put the new value must come last in args; reversing moves it to rgvarg[0], the slot
    // that the single named argument describes.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        params.rgdispidNamedArgs = &put;
        params.cNamedArgs = 1;
    }
    EXCEPINFO excep{};
    UINT argErr = 0;
    call.hr = target->Invoke(call.dispid, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, call.result.put(), &excep,
                             &argErr);
    call.member = call.hr == DISP_E_EXCEPTION ? excep.scode : call.hr;
    // The caller of Invoke frees these strings. Zero initialization leaves unset ones null, which
    // SysFreeString ignores.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return call;
}

// ---- the fixture ----

GroupTest::~GroupTest() {
    m_items.clear();
    m_groups.clear();
    m_group = nullptr;
    m_groupDisps.clear();
    m_server = nullptr;
    m_serverDisp.reset();
    // Whatever the server object still had queued for its window is handed
    // out (and freed) before the fake registration goes.
    Pump();
    m_reg.reset();
}

void GroupTest::Connect() {
    if (m_server) return;
    m_reg = std::make_unique<FakeOpcRegistration>(kGroupFakeClsid);
    // A failed assertion leaves only this function, with m_server still null; AddGroup tests for
    // that.
    ASSERT_EQ(m_reg->RegisterResult(), S_OK);
    g_clsidRequested = kGroupFakeClsid;
    m_server = new OPCServer(g_clsidRequested);
    m_serverDisp = ComPtr<IDispatch>::Attach(m_server->GetIDispatch());
    ASSERT_NE(m_server->ServerInterface(), nullptr) << "the server object did not connect to the fake";
}

OPCGroup* GroupTest::AddGroup(const wchar_t* name, bool active, LONG clientGroupHandle, LONG updateRate) {
    Connect();
    if (!m_server) return nullptr;
    ScopedBstr bname(name);
    float deadband = 2.5f;
    LONG hServer = 0, revised = 0;
    VARIANT bias;
    VariantInit(&bias);
    bias.vt = VT_I4;
    bias.lVal = 60;
    IDispatch* group = nullptr;
    HRESULT hr = m_server->ServerPart().AddGroup(bname.get(), active ? VARIANT_TRUE : VARIANT_FALSE, updateRate,
                                              clientGroupHandle, &deadband, 0x409, &hServer, &revised, &bias, &group);
    EXPECT_EQ(hr, S_OK);
    if (!group) return nullptr;
    m_groupDisps.push_back(ComPtr<IDispatch>::Attach(group));
    // Relies on the server appending new groups at the back; the next check confirms it is the
    // same object.
    OPCGroup* g = m_server->Groups().back().get();
    EXPECT_EQ(g->GetIDispatch(), group);
    m_groups.push_back(g);
    if (!m_group) m_group = g;
    return g;
}

void GroupTest::AddItems(int n, LONG clientBase, OPCGroup* group) {
    OPCGroup* g = group ? group : m_group;
    ASSERT_NE(g, nullptr);
    // Counting from the present size allows repeated calls: 3 items held and n = 2 must give 5.
    const size_t before = g->Items().size();
    ASSERT_NO_FATAL_FAILURE(AddActiveItems(g, n, L"Tag", clientBase, *Omitted().get(), &m_items));
    ASSERT_EQ(g->Items().size(), before + static_cast<size_t>(n));
}

OPCItem* GroupTest::Item(DWORD serverHandle, OPCGroup* group) const {
    const OPCGroup* g = group ? group : m_group;
    if (!g) return nullptr;
    auto it = g->Items().find(serverHandle);
    return it == g->Items().end() ? nullptr : it->second.get();
}

FakeOpcGroup& GroupTest::Fake(size_t i) {
    FakeOpcGroup* g = FakeServer().FindGroup(m_groups.at(i)->ServerGroupHandle());
    EXPECT_NE(g, nullptr);
    // A reference must be returned even after the failed check, so the last group stands in.
    return g ? *g : FakeServer().LastGroup();
}

void GroupTest::RemoveGroup(OPCGroup* group) {
    ASSERT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(group->ServerGroupHandle()), VARIANT_TRUE), S_OK);
    // The group can still be queried here because m_groupDisps keeps the client's reference.
    ASSERT_FALSE(group->IsConnected());
}

}  // namespace talvorn::test
