// MessageBoxWatcher: sees every message box this process shows, records its
// text, and closes it, so that no test ever blocks on a modal box.
//
// With the null graphics driver (the test prefix sets it), MessageBoxW shows
// a real dialog and waits forever for a click. The watcher is a thread that
// polls the top-level windows every few milliseconds; a visible dialog
// (window class "#32770") owned by a thread of this process has its caption
// and message text read (the static control 0xFFFF, or failing that the
// longest static text) and is then dismissed by posting WM_COMMAND IDOK to
// it, after which MessageBoxW returns IDOK on the thread that showed it. The
// text is recorded before the box is dismissed, so a test that triggered a
// box synchronously finds it in Texts() as soon as its call returns.
//
// The automation layer knows nothing of this: it shows real boxes.
//
//   MessageBoxWatcher::Global().Clear();      // the leak fixture does this
//   ... call that should show a box ...
//   EXPECT_EQ(MessageBoxWatcher::Global().Texts(),
//             std::vector<std::wstring>{L"Can\u00b4t find type library!"});
//
// Ownership: Global() is started by the test main and lives for the process.
// Threading: the lists are locked; any thread may read or clear them.
#pragma once
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvorn::test {

struct ShownMessageBox {
    std::wstring caption;
    std::wstring text;
    DWORD thread = 0;  // the thread that showed it
};

class MessageBoxWatcher {
public:
    static MessageBoxWatcher& Global();

    void Start();
    void Stop();
    bool Running() const { return m_running; }

    // Texts of the boxes shown since the last Clear, in the order seen.
    std::vector<std::wstring> Texts() const;
    std::vector<ShownMessageBox> Boxes() const;
    // Returns and clears.
    std::vector<std::wstring> TakeTexts();
    void Clear();
    // Waits until at least `count` boxes were seen (for boxes shown on
    // another thread); false on timeout.
    bool WaitForCount(size_t count, DWORD timeoutMs = 5000) const;

    MessageBoxWatcher() = default;
    ~MessageBoxWatcher() { Stop(); }
    MessageBoxWatcher(const MessageBoxWatcher&) = delete;
    MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;

private:
    void Run();
    void Scan();
    static BOOL CALLBACK OnWindow(HWND hwnd, LPARAM self);
    void Consider(HWND hwnd);

    std::atomic<bool> m_running{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<ShownMessageBox> m_boxes;
    std::vector<HWND> m_dismissed;  // handled, until the window is gone
};

}  // namespace talvorn::test
