// Short fixed sequences, one per fault the torture runs found, each the
// smallest road to it through the dual interfaces, against the fake OPC
// server under the leak fixture and with released fakes kept as zombies.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "Torture.h"
#include "frame/ComPtr.h"
#include "frame/Scoped.h"
#include "module/Module.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/FakeOpcWorld.h"
#include "support/LeakCheckedTest.h"

namespace talvorn::torture {
namespace {

using talvorn::test::FakeOpcRegistration;

const CLSID kRegressionFakeClsid = {0x7d20c4e6, 0x91ab, 0x4f3d, {0x8e, 0x55, 0x0c, 0x6b, 0x12, 0xf9, 0xa3, 0x27}};

class LifetimeRegressionTest : public talvorn::test::LeakCheckedTest {
protected:
    LifetimeRegressionTest() : m_link(std::make_shared<EngineLink>()) {
        m_reg = std::make_unique<FakeOpcRegistration>(kRegressionFakeClsid);
        g_clsidRequested = kRegressionFakeClsid;
        auto* s = new OPCServer(g_clsidRequested);
        ComPtr<IDispatch> first = ComPtr<IDispatch>::Attach(s->GetIDispatch());
        first->QueryInterface(IID_IOPCServerDisp, m_server.put_void());
        m_liveCallbacks = TortureCallback::Live();
    }
    ~LifetimeRegressionTest() override {
        m_server.reset();
        talvorn::test::PumpPendingMessages();
        m_reg.reset();
        EXPECT_TRUE(talvorn::test::TakeFakeZombieViolations().empty());
    }

    ComPtr<IDispatch> AddGroup(LONG* hServerGroup) {
        ScopedBstr name(L"Held");
        float deadband = 0.0f;
        LONG revised = 0;
        VARIANT bias;
        VariantInit(&bias);
        IDispatch* group = nullptr;
        EXPECT_EQ(m_server->AddGroup(name.get(), VARIANT_TRUE, 1000, 41, &deadband, 0x409, hServerGroup, &revised,
                                     &bias, &group),
                  S_OK);
        return ComPtr<IDispatch>::Attach(group);
    }

    long CallbacksAlive() const { return TortureCallback::Live() - m_liveCallbacks; }

    talvorn::test::FakeZombieScope m_zombies;
    std::unique_ptr<FakeOpcRegistration> m_reg;
    std::shared_ptr<EngineLink> m_link;   // no engine: the callback records nothing
    ComPtr<IOPCServerDisp> m_server;
    long m_liveCallbacks = 0;
};

// A callback object that keeps its group in a member (as a script class
// does that talks to its group from its handler) and is never unregistered:
// the registration's reference and the member form a cycle that only the
// layer can break once the group is disconnected, since UnregisterCallback
// then refuses. Rows: how the group is disconnected.
struct CycleRow {
    const char* label;
    bool removeGroup;   // RemoveGroup with force; else the server object ends
};

void PrintTo(const CycleRow& row, std::ostream* os) { *os << row.label; }

class CallbackKeepsGroup : public LifetimeRegressionTest, public ::testing::WithParamInterface<CycleRow> {};

TEST_P(CallbackKeepsGroup, IsReleasedOnceTheGroupIsDisconnected) {
    LONG hServerGroup = 0;
    ComPtr<IDispatch> group = AddGroup(&hServerGroup);
    ASSERT_TRUE(group);
    ComPtr<IOPCAsyncIODisp> async;
    ASSERT_EQ(group->QueryInterface(IID_IOPCAsyncIODisp, async.put_void()), S_OK);

    auto* cb = new TortureCallback(1, m_link);
    ComPtr<IUnknown> member;
    group->QueryInterface(IID_IUnknown, member.put_void());
    cb->Hold(1, member);
    member.reset();
    LONG cookie = 0;
    ASSERT_EQ(async->RegisterCallback(0, cb, &cookie), S_OK);
    cb->Release();   // the client's own reference
    EXPECT_EQ(CallbacksAlive(), 1);

    if (GetParam().removeGroup) {
        EXPECT_EQ(m_server->RemoveGroup(hServerGroup, 1), S_OK);
        EXPECT_EQ(async->UnregisterCallback(cookie), E_FAIL) << "a removed group refuses to unregister";
        async.reset();
        group.reset();
    } else {
        async.reset();
        group.reset();
        m_server.reset();
    }
    talvorn::test::PumpPendingMessages();
    EXPECT_EQ(CallbacksAlive(), 0) << "the registration still holds the callback that holds the group";
}

const CycleRow kCycleRows[] = {
    {"RemovedGroup", true},
    {"ServerObjectEnded", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, CallbackKeepsGroup, ::testing::ValuesIn(kCycleRows),
                         [](const ::testing::TestParamInfo<CycleRow>& info) { return std::string(info.param.label); });

// A client callback that the thread's modal loop dispatches while one of
// AddItems' OPC calls waits (as a single-threaded apartment does during a
// call to another process) removes the group: AddItems must notice and not
// go on through the group's released OPC interface. The hook stands for
// that callback. Rows: the call during which it runs.
struct WaitRow {
    const char* label;
    const char* call;
};

void PrintTo(const WaitRow& row, std::ostream* os) { *os << row.label; }

class GroupRemovedWhileAddItemsWaits : public LifetimeRegressionTest,
                                       public ::testing::WithParamInterface<WaitRow> {};

TEST_P(GroupRemovedWhileAddItemsWaits, FailsWithoutTouchingTheGroupAgain) {
    LONG hServerGroup = 0;
    ComPtr<IDispatch> group = AddGroup(&hServerGroup);
    ASSERT_TRUE(group);
    ComPtr<IOPCItemMgtDisp> mgt;
    ASSERT_EQ(group->QueryInterface(IID_IOPCItemMgtDisp, mgt.put_void()), S_OK);
    bool removed = false;
    m_reg->Hook(GetParam().call, [&](const talvorn::test::FakeCall&) {
        if (removed) return;
        removed = true;
        EXPECT_EQ(m_server->RemoveGroup(hServerGroup, VARIANT_TRUE), S_OK);
    });

    const LONG n = 2;
    VARIANT ids, actives, clients, serverHandles, errors, objects, omitted;
    ids.vt = VT_ARRAY | VT_BSTR;
    ids.parray = SafeArrayCreateVector(VT_BSTR, 0, n);
    actives.vt = VT_ARRAY | VT_BOOL;
    actives.parray = SafeArrayCreateVector(VT_BOOL, 0, n);
    clients.vt = VT_ARRAY | VT_I4;
    clients.parray = SafeArrayCreateVector(VT_I4, 0, n);
    serverHandles.vt = VT_ARRAY | VT_I4;
    serverHandles.parray = SafeArrayCreateVector(VT_I4, 0, n);
    errors.vt = VT_ARRAY | VT_I4;
    errors.parray = SafeArrayCreateVector(VT_I4, 0, n);
    objects.vt = VT_ARRAY | VT_DISPATCH;
    objects.parray = SafeArrayCreateVector(VT_DISPATCH, 0, n);
    VariantInit(&omitted);
    omitted.vt = VT_ERROR;
    omitted.scode = DISP_E_PARAMNOTFOUND;
    for (LONG i = 0; i < n; ++i) {
        ScopedBstr id(i ? L"Tag1" : L"Tag0");
        SafeArrayPutElement(ids.parray, &i, id.get());
        VARIANT_BOOL on = VARIANT_TRUE;
        SafeArrayPutElement(actives.parray, &i, &on);
        LONG client = 10 + i;
        SafeArrayPutElement(clients.parray, &i, &client);
    }

    EXPECT_EQ(mgt->AddItems(n, ids, actives, clients, &serverHandles, &errors, &objects, omitted, omitted, 0,
                            nullptr, nullptr),
              E_FAIL);
    EXPECT_TRUE(removed);
    for (LONG i = 0; i < n; ++i) {
        IDispatch* item = nullptr;
        SafeArrayGetElement(objects.parray, &i, &item);
        EXPECT_EQ(item, nullptr) << "item " << i << " was handed out for a group that is gone";
        if (item) item->Release();
    }
    LONG count = 0;
    EXPECT_EQ(mgt->get_Count(&count), E_FAIL);
    m_reg->Hook(GetParam().call, nullptr);
    for (VARIANT* v : {&ids, &actives, &clients, &serverHandles, &errors, &objects}) VariantClear(v);
}

const WaitRow kWaitRows[] = {
    {"AddItems", "IOPCItemMgt::AddItems"},
    {"SetClientHandles", "IOPCItemMgt::SetClientHandles"},
};

INSTANTIATE_TEST_SUITE_P(Rows, GroupRemovedWhileAddItemsWaits, ::testing::ValuesIn(kWaitRows),
                         [](const ::testing::TestParamInfo<WaitRow>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace talvorn::torture
