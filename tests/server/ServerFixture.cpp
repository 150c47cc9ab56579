/*
 * Connects a server object to a fake registered for the test, adds groups and items to it, and
 * takes everything down again. Connect or ConnectNowhere has to come first, since the other
 * members work through m_server. AddNamedGroup goes through AddGroup, which calls the server part
 * directly; the references stay in m_groups, and the plain OPCGroup pointers given to tests are
 * borrowed.
 */
#include "ServerFixture.h"

#include "frame/Scoped.h"
#include "module/Module.h"
#include "support/GroupItems.h"

namespace talvorn::test {

namespace {

// The class the fake server is registered under for these tests.
const CLSID kServerFakeClsid = {0x2f1c6a57, 0x83d4, 0x4b0e, {0xa1, 0x6b, 0x3e, 0x95, 0x0c, 0x7d, 0x42, 0xb8}};
// A class registered nowhere.
const CLSID kNowhereClsid = {0x2f1c6a58, 0x83d4, 0x4b0e, {0xa1, 0x6b, 0x3e, 0x95, 0x0c, 0x7d, 0x42, 0xb8}};

}  // namespace

ServerTest::~ServerTest() {
    // Groups and items go before the server reference, and messages still queued are dispatched
    // while the fake registration exists; m_reg therefore goes last.
    m_items.clear();
    m_groups.clear();
    DropServer();
    PumpPendingMessages();
    m_reg.reset();
}

void ServerTest::Connect(std::function<void(FakeOpcServer&)> onCreate) {
    m_reg = std::make_unique<FakeOpcRegistration>(kServerFakeClsid);
    ASSERT_EQ(m_reg->RegisterResult(), S_OK);
    // Set before the server object is built, because its construction already connects to the
    // fake.
    m_reg->onCreate = std::move(onCreate);
    g_clsidRequested = kServerFakeClsid;
    m_server = new OPCServer(g_clsidRequested);
    m_serverDisp = ComPtr<IDispatch>::Attach(m_server->GetIDispatch());
    ASSERT_NE(m_server->ServerInterface(), nullptr) << "the server object did not connect to the fake";
}

void ServerTest::ConnectNowhere() {
    g_clsidRequested = kNowhereClsid;
    m_server = new OPCServer(g_clsidRequested);
    m_serverDisp = ComPtr<IDispatch>::Attach(m_server->GetIDispatch());
    ASSERT_EQ(m_server->ServerInterface(), nullptr);
}

HRESULT ServerTest::AddGroup(const GroupArgs& a, IDispatch** group, LONG* hServer) {
    ScopedBstr name;
    if (a.name) name.reset(SysAllocString(a.name));
    LONG handle = 0, revised = 0;
    IDispatch* g = nullptr;
    HRESULT hr = Server().AddGroup(name.get(), a.active, a.updateRate, a.clientHandle, a.deadband, a.lcid, &handle,
                                   &revised, a.timeBias, &g);
    // The call hands over one reference in g and m_groups takes a second. A caller that passed
    // group receives the first and must release it; otherwise it is released below.
    if (g) m_groups.push_back(ComPtr<IDispatch>(g));
    if (group) {
        *group = g;
    } else if (g) {
        g->Release();
    }
    if (hServer) *hServer = handle;
    return hr;
}

OPCGroup* ServerTest::AddNamedGroup(const wchar_t* name) {
    GroupArgs args;
    args.name = name;
    IDispatch* g = nullptr;
    HRESULT hr = AddGroup(args, &g);
    EXPECT_EQ(hr, S_OK) << "AddGroup of " << std::string(name, name + wcslen(name));
    if (!g) return nullptr;
    g->Release();   // m_groups keeps the client's reference
    return GroupOf(g);
}

void ServerTest::AddItems(OPCGroup* group, int n, const std::wstring& prefix) {
    OwnedVariant omitted;
    AddActiveItems(group, n, prefix, 100, *omitted.get(), &m_items);
}

std::vector<OPCGroup*> ServerTest::Listed() const {
    std::vector<OPCGroup*> listed;
    for (const ListedGroup& group : m_server->Groups()) listed.push_back(group.get());
    return listed;
}

// The cast is unchecked, so a non-null pointer must come from a group; null gives null.
OPCGroup* GroupOf(IDispatch* dispatch) {
    // The dispatch interface of a group is its item-management part.
    return dispatch ? static_cast<OPCGroup::XItemMgt*>(dispatch)->Group() : nullptr;
}

std::wstring GroupNameOf(const VARIANT& v) {
    if (v.vt != VT_DISPATCH || !v.pdispVal) return L"<not a group>";
    return GroupOf(v.pdispVal)->Name();
}

}  // namespace talvorn::test
