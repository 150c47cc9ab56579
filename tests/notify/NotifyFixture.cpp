/*
 * Brings up a real server object against a registered fake OPC server, gives it one group and
 * optional items, and carries byte streams from the fake to the registered callbacks. AddGroup
 * connects first when needed; AddItems, Register and the lookups then work on the group it stored.
 * Deliver hands the bytes over and pumps the message queue, because the stream has no effect on
 * the group until its message is dispatched.
 */
#include "NotifyFixture.h"

#include "frame/Scoped.h"
#include "module/Module.h"
#include "support/OwnedVariant.h"
#include "support/GroupItems.h"

namespace talvorn::test {

namespace {

// The class the fake server is registered under for these tests.
const CLSID kNotifyFakeClsid = {0x5e7d1c40, 0x2b9a, 0x4f36, {0x9c, 0x51, 0x7a, 0x20, 0xe4, 0x83, 0x19, 0x6d}};

}  // namespace

NotifyTest::NotifyTest() = default;

NotifyTest::~NotifyTest() {
    m_items.clear();
    DropGroup();
    DropServer();
    // Whatever the server object still had queued for its window is handed
    // out (and freed) before the fake registration goes.
    Pump();
    m_reg.reset();
}

void NotifyTest::Connect() {
    // A connected server is kept, so AddGroup can call this without checking.
    if (m_server) return;
    m_reg = std::make_unique<FakeOpcRegistration>(kNotifyFakeClsid);
    ASSERT_EQ(m_reg->RegisterResult(), S_OK);
    g_clsidRequested = kNotifyFakeClsid;
    m_server = new OPCServer(g_clsidRequested);
    // m_server owns nothing and is usable only while m_serverDisp holds the object, which is why
    // DropServer clears both.
    m_serverDisp = ComPtr<IDispatch>::Attach(m_server->GetIDispatch());
    ASSERT_NE(m_server->ServerInterface(), nullptr) << "the server object did not connect to the fake";
}

void NotifyTest::AddGroup(bool active, LONG clientGroupHandle) {
    Connect();
    // A failed ASSERT inside Connect only returns from Connect, so its outcome is checked again
    // here.
    ASSERT_NE(m_server, nullptr);
    ScopedBstr name(L"NotifyGroup");
    float deadband = 0.0f;
    LONG hServer = 0, revised = 0;
    IDispatch* group = nullptr;
    HRESULT hr = m_server->ServerPart().AddGroup(name.get(), active ? VARIANT_TRUE : VARIANT_FALSE, 1000,
                                              clientGroupHandle, &deadband, 0, &hServer, &revised, nullptr, &group);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(group, nullptr);
    m_groupDisp = ComPtr<IDispatch>::Attach(group);
    ASSERT_FALSE(m_server->Groups().empty());
    // The newest group is last in the list; the next check proves it is the object behind the
    // returned pointer.
    m_group = m_server->Groups().back().get();
    ASSERT_EQ(m_group->GetIDispatch(), group);
    ASSERT_NE(m_server->NotifyWindow(), nullptr);
}

void NotifyTest::AddItems(int n, LONG clientBase) {
    OwnedVariant omitted;
    ASSERT_NO_FATAL_FAILURE(AddActiveItems(m_group, n, L"Tag", clientBase, *omitted.get(), &m_items));
    // This counts the whole group, so only a first call passes: AddItems(2) followed by
    // AddItems(3) would find 5, not 3.
    ASSERT_EQ(m_group->Items().size(), static_cast<size_t>(n));
}

OPCItem* NotifyTest::ItemByServerHandle(DWORD h) const {
    if (!m_group) return nullptr;
    auto it = m_group->Items().find(h);
    return it == m_group->Items().end() ? nullptr : it->second.get();
}

FakeOpcGroup& NotifyTest::Fake() { return m_reg->LastServer().LastGroup(); }

DWORD NotifyTest::Register(RecordingCallback* cb, LONG kind) {
    LONG cookie = 0;
    EXPECT_EQ(m_group->AsyncIOPart().RegisterCallback(kind, cb, &cookie), S_OK);
    return static_cast<DWORD>(cookie);
}

CallbackPtr NotifyTest::NewCallback(RecordingCallback::Names names) {
    return CallbackPtr(new RecordingCallback(names));
}

void NotifyTest::Deliver(UINT cf, const std::vector<BYTE>& bytes) {
    EXPECT_EQ(Fake().DeliverStream(cf, bytes), S_OK);
    Pump();
}

}  // namespace talvorn::test
