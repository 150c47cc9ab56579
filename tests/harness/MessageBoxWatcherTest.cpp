// Message boxes are seen and closed: MessageBoxW returns instead of waiting
// for a click, on the test thread and on any other thread of the process.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/LeakCheckedTest.h"
#include "support/MessageBoxWatcher.h"

namespace {

using talvorn::test::MessageBoxWatcher;

// The tests open real message boxes and rely on the process-wide watcher to close them, then
// compare what it recorded. Without a running watcher MessageBoxW would block the test, which is
// why the first test asserts Running before it opens a box.
class MessageBoxWatcherTest : public talvorn::test::LeakCheckedTest {};

TEST_F(MessageBoxWatcherTest, BoxOnTheTestThreadIsRecordedAndDismissed) {
    ASSERT_TRUE(MessageBoxWatcher::Global().Running());
    EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty()) << "the fixture clears the list";
    EXPECT_EQ(IDOK, MessageBoxW(nullptr, L"Can\u00b4t find type library!", L"TALVORN", MB_OK));
    EXPECT_EQ(IDOK, MessageBoxW(GetActiveWindow(), L"second", L"TALVORN", MB_OK));
    std::vector<talvorn::test::ShownMessageBox> boxes = MessageBoxWatcher::Global().Boxes();
    ASSERT_EQ(2u, boxes.size());
    EXPECT_EQ(L"Can\u00b4t find type library!", boxes[0].text);
    EXPECT_EQ(L"TALVORN", boxes[0].caption);
    // The recorded thread is the one that called MessageBoxW, not one of the watcher's own.
    EXPECT_EQ(GetCurrentThreadId(), boxes[0].thread);
    // TakeTexts returns the texts in the order shown and empties the list; Boxes above left it
    // filled.
    EXPECT_EQ((std::vector<std::wstring>{L"Can\u00b4t find type library!", L"second"}),
              MessageBoxWatcher::Global().TakeTexts());
    EXPECT_TRUE(MessageBoxWatcher::Global().Texts().empty());
}

TEST_F(MessageBoxWatcherTest, BoxOnAnotherThread) {
    int result = 0;
    std::thread t([&] { result = MessageBoxW(nullptr, L"from a worker", L"X", MB_OK); });
    // The worker writes result by reference, so it may be read only after the join.
    t.join();
    EXPECT_EQ(IDOK, result);
    EXPECT_EQ(std::vector<std::wstring>{L"from a worker"}, MessageBoxWatcher::Global().Texts());
}

}  // namespace
