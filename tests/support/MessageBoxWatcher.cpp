/*
 * Runs a polling thread that enumerates top-level windows, picks out this process's visible
 * dialogs, records each one's caption and text, and posts an OK click to it. The polling thread
 * and the readers share m_boxes under m_lock. m_dismissed remembers handled windows between scans,
 * because a dialog can outlive the scan that posted its click.
 */
#include "support/MessageBoxWatcher.h"

#include <algorithm>
#include <chrono>

namespace talvorn::test {
namespace {

std::wstring WindowText(HWND hwnd) {
    int n = GetWindowTextLengthW(hwnd);
    // One extra character makes room for the terminator, which the resize below drops again.
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(hwnd, &s[0], n + 1);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

struct StaticSearch {
    std::wstring longest;
};

BOOL CALLBACK OnChild(HWND child, LPARAM param) {
    auto* search = reinterpret_cast<StaticSearch*>(param);
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (lstrcmpiW(cls, L"Static") == 0) {
        std::wstring t = WindowText(child);
        if (t.size() > search->longest.size()) search->longest = t;
    }
    return TRUE;
}

}  // namespace

MessageBoxWatcher& MessageBoxWatcher::Global() {
    static MessageBoxWatcher* watcher = new MessageBoxWatcher();  // lives for the process
    return *watcher;
}

void MessageBoxWatcher::Start() {
    // The exchange lets one caller through: a second Start must not assign over a joinable
    // std::thread, which would terminate the process.
    if (m_running.exchange(true)) return;
    m_thread = std::thread([this] { Run(); });
}

void MessageBoxWatcher::Stop() {
    if (!m_running.exchange(false)) return;
    // Waits for the scan in progress, so Run no longer uses this object once the join returns.
    if (m_thread.joinable()) m_thread.join();
}

void MessageBoxWatcher::Run() {
    while (m_running) {
        Scan();
        Sleep(5);
    }
}

void MessageBoxWatcher::Scan() {
    EnumWindows(&MessageBoxWatcher::OnWindow, reinterpret_cast<LPARAM>(this));
    std::lock_guard<std::mutex> hold(m_lock);
    // Windows reuses handle values, so an entry kept after its window is gone could hide a later
    // dialog with the same handle.
    m_dismissed.erase(std::remove_if(m_dismissed.begin(), m_dismissed.end(), [](HWND h) { return !IsWindow(h); }),
                      m_dismissed.end());
}

BOOL CALLBACK MessageBoxWatcher::OnWindow(HWND hwnd, LPARAM self) {
    reinterpret_cast<MessageBoxWatcher*>(self)->Consider(hwnd);
    return TRUE;
}

void MessageBoxWatcher::Consider(HWND hwnd) {
    DWORD pid = 0;
    DWORD thread = GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId()) return;
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    if (lstrcmpW(cls, L"#32770") != 0) return;
    // The dialog becomes visible only after WM_INITDIALOG has put its text in.
    if (!IsWindowVisible(hwnd)) return;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (std::find(m_dismissed.begin(), m_dismissed.end(), hwnd) != m_dismissed.end()) return;
    }
    ShownMessageBox box;
    // Read with m_lock free: GetWindowTextW sends a message to the dialog's thread and waits for
    // its answer.
    box.caption = WindowText(hwnd);
    box.thread = thread;
    // The message text's static control has id 0xFFFF in the system's
    // message-box template; look for the longest static text otherwise.
    if (HWND text = GetDlgItem(hwnd, 0xFFFF)) box.text = WindowText(text);
    if (box.text.empty()) {
        StaticSearch search;
        EnumChildWindows(hwnd, &OnChild, reinterpret_cast<LPARAM>(&search));
        box.text = search.longest;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_boxes.push_back(box);
        m_dismissed.push_back(hwnd);
    }
    // Posting returns at once, where sending would hold up the scan until the dialog's thread had
    // handled the click.
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
}

std::vector<std::wstring> MessageBoxWatcher::Texts() const {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::wstring> out;
    for (const ShownMessageBox& b : m_boxes) out.push_back(b.text);
    return out;
}

std::vector<ShownMessageBox> MessageBoxWatcher::Boxes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_boxes;
}

std::vector<std::wstring> MessageBoxWatcher::TakeTexts() {
    std::vector<std::wstring> out = Texts();
    Clear();
    return out;
}

void MessageBoxWatcher::Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    // m_dismissed stays as it is, so a dialog that is still closing is not recorded a second time.
    m_boxes.clear();
}

bool MessageBoxWatcher::WaitForCount(size_t count, DWORD timeoutMs) const {
    DWORD start = GetTickCount();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_boxes.size() >= count) return true;
        }
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 32
        // ms.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(5);
    }
}

}  // namespace talvorn::test
