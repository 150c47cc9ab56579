// What a group's disconnection cuts: the OPC server's connections to the
// advise sink, and nothing a client holds. A client in another apartment
// that still holds a removed group reaches it through its proxy and gets
// the disconnected group's E_FAIL.
#include <gtest/gtest.h>

#include <objbase.h>

#include <cstring>
#include <thread>
#include <vector>

#include "NotifyFixture.h"
#include "frame/LiveObjects.h"
#include "group/AdviseSink.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {
namespace {

// Owner of one Win32 event.
class Event {
public:
    Event() : m_h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(m_h); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return m_h; }
    void Set() const { SetEvent(m_h); }

private:
    HANDLE m_h;
};

// Waits for h while dispatching this thread's messages, so that calls from
// other apartments into objects of this one are served; false on timeout.
bool WaitDispatching(HANDLE h, DWORD timeoutMs = 10000) {
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        const DWORD r = MsgWaitForMultipleObjects(1, &h, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return true;
        if (r != WAIT_OBJECT_0 + 1) return false;
        PumpPendingMessages();
    }
}

class DisconnectTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(2);
    }
};

// The group's IDispatch (its item-management part) travels through the
// platform's own IDispatch proxy; its "Count" needs the OPC group.
TEST_F(DisconnectTest, RemovedGroupStillAnswersAClientInAnotherApartment) {
    IStream* marshalled = nullptr;
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID_IDispatch, m_group->GetIDispatch(), &marshalled), S_OK);

    struct Answer {
        HRESULT hr = E_UNEXPECTED;
        SCODE scode = S_OK;
        LONG count = -1;
    };
    Event ready, removed, done;
    HRESULT unmarshal = E_UNEXPECTED;
    Answer before, after;
    std::thread other([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IDispatch> group;
            unmarshal = CoGetInterfaceAndReleaseStream(marshalled, IID_IDispatch, group.put_void());
            auto count = [&](Answer* a) {
                if (FAILED(unmarshal)) return;
                LPOLESTR name = const_cast<LPOLESTR>(L"Count");
                DISPID id = DISPID_UNKNOWN;
                a->hr = group->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_SYSTEM_DEFAULT, &id);
                if (FAILED(a->hr)) return;
                DISPPARAMS none = {nullptr, nullptr, 0, 0};
                OwnedVariant result;
                EXCEPINFO excep = {};
                a->hr = group->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYGET, &none, result.put(),
                                      &excep, nullptr);
                a->scode = excep.scode;
                SysFreeString(excep.bstrSource);
                SysFreeString(excep.bstrDescription);
                SysFreeString(excep.bstrHelpFile);
                if (SUCCEEDED(a->hr) && result.get()->vt == VT_I4) a->count = result.get()->lVal;
            };
            count(&before);
            ready.Set();
            WaitForSingleObject(removed.get(), 10000);
            count(&after);
        }
        CoUninitialize();
        done.Set();
    });

    const bool gotReady = WaitDispatching(ready.get());
    EXPECT_TRUE(gotReady);
    if (gotReady) {
        EXPECT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(m_group->ServerGroupHandle()), VARIANT_FALSE), S_OK);
        EXPECT_FALSE(m_group->IsConnected());
    }
    removed.Set();
    EXPECT_TRUE(WaitDispatching(done.get()));
    other.join();

    ASSERT_EQ(unmarshal, S_OK);
    EXPECT_EQ(before.hr, S_OK);
    EXPECT_EQ(before.count, 2);
    EXPECT_EQ(after.hr, DISP_E_EXCEPTION) << "a cut connection answers RPC_E_DISCONNECTED (0x80010108), or under Wine RPC_S_UNKNOWN_IF (0x800706B5)";
    EXPECT_EQ(after.scode, E_FAIL);
}

// An OPC server may keep its references on the advise sink after DUnadvise
// (and a dead one keeps them for good). They must hold neither the group
// nor the callbacks registered with it, and the sink posts nothing more.
TEST_F(DisconnectTest, SinkTheOpcServerStillHoldsKeepsNoGroupAliveAndPostsNothing) {
    auto cb = NewCallback();
    Register(cb.get(), 0);
    ASSERT_EQ(Fake().Advises().size(), 2u);
    ComPtr<IAdviseSink> held = Fake().Advises()[0].sink;
    const long live = TalvornLiveObjectCount();
    const long sinks = GroupAdviseSink::LiveCount();
    const HWND window = m_server->NotifyWindow();

    ASSERT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(m_group->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    DropItems();
    DropGroup();
    Pump();
    EXPECT_EQ(TalvornLiveObjectCount(), live - 3) << "the group and its two items are gone";
    EXPECT_EQ(cb->Refs(), 1u) << "the group let go of its callback";
    EXPECT_EQ(GroupAdviseSink::LiveCount(), sinks) << "the sink lives on while held";

    const std::vector<BYTE> bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).Build();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    FORMATETC fe{static_cast<CLIPFORMAT>(CfDataTime()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    held->OnDataChange(&fe, &medium);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, window, kMsgDataStream, kMsgWriteComplete, PM_NOREMOVE));
    GlobalFree(h);
    EXPECT_TRUE(cb->calls.empty());

    held.reset();
    EXPECT_EQ(GroupAdviseSink::LiveCount(), sinks - 1);
}

}  // namespace
}  // namespace talvorn::test
