// The hidden notification window: the stream messages reach the server
// object's handlers, everything else the edit control's own procedure; a
// window that cannot be made is reported and tried again.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "item/OPCItem.h"
#include "support/GroupTestAccess.h"
#include "support/MessageBoxWatcher.h"
#include "support/StreamBuilder.h"

namespace talvorn::test {
namespace {

class NotifyWindowTest : public ServerTest {
protected:
    // A connected server with one active group holding one item (server
    // handle 1000 at the fake).
    OPCItem* OneItem() {
        Connect();
        m_group = AddNamedGroup(L"G");
        AddItems(m_group, 1);
        auto it = m_group->Items().find(1000);
        if (it == m_group->Items().end()) {
            ADD_FAILURE() << "the fake did not give server handle 1000";
            return nullptr;
        }
        return it->second;
    }
    OPCGroup* m_group = nullptr;
};

TEST_F(NotifyWindowTest, DataStreamMessagesReachTheDecoderWhenTheThreadDispatches) {
    OPCItem* item = OneItem();
    ASSERT_NE(item, nullptr);
    auto bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(42)).Build();
    ASSERT_EQ(Fake().LastGroup().DeliverStream(CfDataTime(), bytes), S_OK);
    EXPECT_EQ(item->Value().vt, VT_EMPTY) << "decoded before the thread dispatched";
    PumpPendingMessages();
    EXPECT_EQ(item->Value().vt, VT_I4);
    EXPECT_EQ(item->Value().lVal, 42);
}

TEST_F(NotifyWindowTest, WriteCompleteMessagesReachTheDecoder) {
    OPCItem* item = OneItem();
    ASSERT_NE(item, nullptr);
    GroupTestAccess::PendingWrites(m_group).insert(5);
    auto bytes = WriteCompleteStreamBuilder().Transaction(5).Item(1000, E_ACCESSDENIED).Build();
    ASSERT_EQ(Fake().LastGroup().DeliverStream(CfWriteComplete(), bytes), S_OK);
    PumpPendingMessages();
    EXPECT_EQ(item->WriteError(), E_ACCESSDENIED);
    EXPECT_TRUE(m_group->WriteTransactions().empty());
}

TEST_F(NotifyWindowTest, OtherMessagesGoToTheEditControl) {
    Connect();
    AddNamedGroup(L"G");
    HWND hwnd = m_server->NotifyWindow();
    ASSERT_NE(hwnd, nullptr);
    EXPECT_TRUE(SetWindowTextW(hwnd, L"kept by the edit control"));
    wchar_t text[64] = {};
    GetWindowTextW(hwnd, text, 64);
    EXPECT_STREQ(text, L"kept by the edit control");
    SendMessageW(hwnd, EM_SETSEL, 5, 7);
    DWORD start = 0, end = 0;
    SendMessageW(hwnd, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 5u);
    EXPECT_EQ(end, 7u);
}

TEST_F(NotifyWindowTest, AStreamStillQueuedWhenTheServerEndsIsNotDecoded) {
    OPCItem* item = OneItem();
    ASSERT_NE(item, nullptr);
    ComPtr<IDispatch> keptItem = m_items.front();
    auto bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(42)).Build();
    ASSERT_EQ(Fake().LastGroup().DeliverStream(CfDataTime(), bytes), S_OK);
    HWND hwnd = m_server->NotifyWindow();
    m_items.clear();
    m_groups.clear();
    DropServer();
    EXPECT_FALSE(IsWindow(hwnd));
    PumpPendingMessages();
    EXPECT_EQ(item->Value().vt, VT_EMPTY);
}

// A client that lets its last reference go on another thread than the one
// that made the window (only that thread may destroy it): the window must
// not keep pointing at the ended object, and goes once its own thread
// dispatches. The stream still queued for it is dropped, not decoded.
TEST_F(NotifyWindowTest, AServerReleasedOnAnotherThreadLeavesNoWindowPointingAtIt) {
    OPCItem* item = OneItem();
    ASSERT_NE(item, nullptr);
    ComPtr<IDispatch> keptItem = m_items.front();
    HWND hwnd = m_server->NotifyWindow();
    ASSERT_NE(hwnd, nullptr);
    auto bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(42)).Build();
    ASSERT_EQ(Fake().LastGroup().DeliverStream(CfDataTime(), bytes), S_OK);
    m_items.clear();
    m_groups.clear();
    IDispatch* last = m_serverDisp.detach();
    m_server = nullptr;
    ULONG left = 99;
    std::thread releaser([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        left = last->Release();
        CoUninitialize();
    });
    releaser.join();
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(!IsWindow(hwnd) || GetWindowLongPtrW(hwnd, GWLP_USERDATA) == 0)
        << "the window still points at the ended server object";
    // Messages the window gets before its thread has closed it reach the
    // edit control, not the ended object.
    if (IsWindow(hwnd)) {
        SetWindowTextW(hwnd, L"abc");
        EXPECT_EQ(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0), 3);
    }
    PumpPendingMessages();
    EXPECT_FALSE(IsWindow(hwnd)) << "the window outlives its server object";
    EXPECT_EQ(item->Value().vt, VT_EMPTY);
}

// Fails the creation of every "edit" window made on this thread while set.
class EditWindowRefusal {
public:
    EditWindowRefusal() { m_hook = SetWindowsHookExW(WH_CBT, &Refuse, nullptr, GetCurrentThreadId()); }
    ~EditWindowRefusal() { Remove(); }
    void Remove() {
        if (m_hook) UnhookWindowsHookEx(m_hook);
        m_hook = nullptr;
    }
    bool Installed() const { return m_hook != nullptr; }

private:
    static LRESULT CALLBACK Refuse(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HCBT_CREATEWND) {
            const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
            const ULONG_PTR cls = reinterpret_cast<ULONG_PTR>(cs->lpszClass);
            if (cls > 0xFFFF && lstrcmpiW(cs->lpszClass, L"edit") == 0) return 1;
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    HHOOK m_hook = nullptr;
};

TEST_F(NotifyWindowTest, AWindowThatCannotBeMadeIsReportedAndTriedAgain) {
    Connect();
    {
        EditWindowRefusal refusal;
        ASSERT_TRUE(refusal.Installed());
        IDispatch* g = nullptr;
        GroupArgs args;
        args.name = L"First";
        EXPECT_EQ(AddGroup(args, &g), S_OK) << "the group is made without a window";
        EXPECT_NE(g, nullptr);
        if (g) g->Release();
        EXPECT_EQ(m_server->NotifyWindow(), nullptr);
        EXPECT_EQ(MessageBoxWatcher::Global().TakeTexts(),
                  std::vector<std::wstring>{L"Cannot create window! Async operations will not work!"});
    }
    AddNamedGroup(L"Second");
    EXPECT_NE(m_server->NotifyWindow(), nullptr);
    EXPECT_TRUE(MessageBoxWatcher::Global().TakeTexts().empty());
    EXPECT_EQ(Listed().size(), 2u);
}

}  // namespace
}  // namespace talvorn::test
