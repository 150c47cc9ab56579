// Released fakes kept as zombies (FakeZombieScope): a fake object whose last
// reference goes ends as it would (a group gives back its advise sinks) and
// leaves the live count, but stays in memory, and every later call on it is
// a recorded violation that fails instead of running in freed memory.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <memory>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeOpcServer.h"
#include "support/FakeOpcWorld.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"

namespace {

using talvorn::ComPtr;
using talvorn::test::FakeOpcServer;
using talvorn::test::FakeOpcWorld;

// An advise sink that counts its references.
class CountingSink : public IAdviseSink {
public:
    // Starts at 1 for the test's own reference. The sink lives on the stack and Release never
    // deletes it, so the count can still be read after others have let go.
    ULONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAdviseSink)) {
            *ppv = this;
            // The pointer handed out carries a reference of its own, which the caller has to
            // release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        // The out pointer is cleared before the refusal, as COM requires.
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP_(void) OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    STDMETHODIMP_(void) OnViewChange(DWORD, LONG) override {}
    STDMETHODIMP_(void) OnRename(IMoniker*) override {}
    STDMETHODIMP_(void) OnSave() override {}
    STDMETHODIMP_(void) OnClose() override {}
};

class ZombieTest : public talvorn::test::LeakCheckedTest {
protected:
    // The violation list lives outside the fixture. Emptying it here, even after a failed ASSERT
    // has cut a test short, keeps one test's entries out of the next.
    ~ZombieTest() override { talvorn::test::TakeFakeZombieViolations(); }
    std::shared_ptr<FakeOpcWorld> m_world = FakeOpcWorld::Create();
};

TEST_F(ZombieTest, CallsOnAReleasedFakeAreViolationsNotCrashes) {
    // Later compared with the count after the final release, so the test does not assume that it
    // starts from zero.
    const long liveBefore = talvorn::test::FakeLiveObjectCount();
    {
        // Has to be open before the last Release. The raw server pointer is used only inside this
        // block, because the zombie's memory goes when the scope closes.
        talvorn::test::FakeZombieScope scope;
        IUnknown* unknown = nullptr;
        // A separate handle on the fake's state; it does not keep the COM object alive, so Alive
        // can be asked after the object has ended.
        std::shared_ptr<FakeOpcServer> state = FakeOpcServer::Create(m_world, &unknown);
        IOPCServer* server = nullptr;
        ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&server)));
        unknown->Release();
        // QueryInterface added a second reference and the line above dropped the first, so this
        // one is the last: the count reaches 0 and the object becomes a zombie.
        EXPECT_EQ(0u, server->Release());

        EXPECT_FALSE(state->Alive()) << "the state learns that the object ended";
        EXPECT_EQ(liveBefore, talvorn::test::FakeLiveObjectCount()) << "a zombie is not a live object";
        EXPECT_EQ(1, talvorn::test::FakeZombieCount());
        EXPECT_TRUE(talvorn::test::FakeZombieViolations().empty());

        OPCSERVERSTATUS* status = nullptr;
        EXPECT_EQ(talvorn::test::kServerDied, server->GetStatus(&status));
        // The failed call must leave no status block behind for the caller to free.
        EXPECT_EQ(nullptr, status);
        // AddRef does not revive a zombie: it and the Release after it are each recorded, and the
        // QueryInterface below still fails.
        server->AddRef();
        server->Release();
        void* p = nullptr;
        EXPECT_EQ(talvorn::test::kServerDied, server->QueryInterface(IID_IOPCServer, &p));
        // Takes the list and empties it. The entries stand in call order: GetStatus, AddRef,
        // Release, QueryInterface. ASSERT on the size guards the four index accesses.
        const std::vector<std::string> v = talvorn::test::TakeFakeZombieViolations();
        ASSERT_EQ(4u, v.size());
        EXPECT_EQ("server1: IOPCServer::GetStatus after its final release", v[0]);
        EXPECT_EQ("server1: AddRef after its final release", v[1]);
        EXPECT_EQ("server1: Release after its final release", v[2]);
        EXPECT_EQ("server1: IOPCServer::QueryInterface(IOPCServer) after its final release", v[3]);
    }
    EXPECT_EQ(0, talvorn::test::FakeZombieCount()) << "the zombies go with the last scope";
}

TEST_F(ZombieTest, AGroupBuriedGivesBackItsAdviseSinks) {
    // Declared first and so destroyed last: server, group and data drop whatever they still hold
    // while the scope is open.
    talvorn::test::FakeZombieScope scope;
    IUnknown* unknown = nullptr;
    std::shared_ptr<FakeOpcServer> state = FakeOpcServer::Create(m_world, &unknown);
    ComPtr<IOPCServer> server;
    ASSERT_EQ(S_OK, unknown->QueryInterface(IID_IOPCServer, server.put_void()));
    // From here the ComPtr alone keeps the server object alive.
    unknown->Release();
    LONG bias = 0;
    float deadband = 0;
    OPCHANDLE hGroup = 0;
    DWORD revised = 0;
    ComPtr<IUnknown> group;
    ASSERT_EQ(S_OK, server->AddGroup(L"G", TRUE, 500, 1, &bias, &deadband, 0x409, &hGroup, &revised,
                                     IID_IOPCItemMgt, group.put()));
    ComPtr<IDataObject> data;
    ASSERT_EQ(S_OK, group->QueryInterface(IID_IDataObject, data.put_void()));
    CountingSink sink;
    FORMATETC fe{static_cast<CLIPFORMAT>(talvorn::test::CfDataTime()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    DWORD connection = 0;
    ASSERT_EQ(S_OK, data->DAdvise(&fe, 0, &sink, &connection));
    // One reference is the test's, the other was taken by the group in DAdvise.
    EXPECT_EQ(2u, sink.refs);

    // data and group are two interfaces of one group object, so both must go before its last
    // reference does.
    data.reset();
    group.reset();
    EXPECT_EQ(1u, sink.refs) << "the sink a buried group held is released as by a deleted one";
    // Giving back the sink while being buried must not itself count as a late call.
    EXPECT_TRUE(talvorn::test::FakeZombieViolations().empty());
}

}  // namespace
