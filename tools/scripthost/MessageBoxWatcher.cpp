/*
 * Polls from a background thread for visible dialogs of this process, prints each one's text once
 * and keeps posting close requests until it is gone. The constructor starts the thread, Watch()
 * loops, and the destructor signals m_stop and waits for the loop to end. The count of attempts
 * per window is local to Watch(), so it needs no lock.
 */
#include "tools/scripthost/MessageBoxWatcher.h"

#include <map>
#include <string>
#include <vector>

#include "tools/common/ConsoleOut.h"

namespace talvorn::tools {
namespace {

const DWORD kPollMs = 50;

bool IsDialogOfThisProcess(HWND hwnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid != GetCurrentProcessId()) return false;
    wchar_t cls[16] = {};
    GetClassNameW(hwnd, cls, 16);
    return wcscmp(cls, L"#32770") == 0;
}

std::wstring WindowText(HWND hwnd) {
    int n = GetWindowTextLengthW(hwnd);
    if (n <= 0) return std::wstring();
    std::wstring text(static_cast<size_t>(n) + 1, L'\0');
    // The reported length can exceed the real one, so the string is cut to the number of
    // characters copied. The extra element above makes room for the terminator.
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, &text[0], n + 1)));
    return text;
}

BOOL CALLBACK CollectStaticText(HWND child, LPARAM lp) {
    wchar_t cls[16] = {};
    GetClassNameW(child, cls, 16);
    if (_wcsicmp(cls, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) {
        std::wstring t = WindowText(child);
        if (!t.empty()) reinterpret_cast<std::vector<std::wstring>*>(lp)->push_back(t);
    }
    // TRUE keeps the enumeration going; FALSE would end it at this child.
    return TRUE;
}

BOOL CALLBACK CollectDialogs(HWND hwnd, LPARAM lp) {
    if (IsDialogOfThisProcess(hwnd)) reinterpret_cast<std::vector<HWND>*>(lp)->push_back(hwnd);
    return TRUE;
}

// The message of a box: its static text controls that are not the icon.
std::wstring MessageText(HWND dialog) {
    std::vector<std::wstring> parts;
    EnumChildWindows(dialog, CollectStaticText, reinterpret_cast<LPARAM>(&parts));
    std::wstring text;
    for (const std::wstring& p : parts) text += (text.empty() ? L"" : L" ") + p;
    return text;
}

}  // namespace

// The event must exist before the thread starts, because Watch() waits on it at once. This relies
// on m_stop being declared before m_thread.
MessageBoxWatcher::MessageBoxWatcher()
    : m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_thread(CreateThread(nullptr, 0, &MessageBoxWatcher::ThreadMain, this, 0, nullptr)) {}

MessageBoxWatcher::~MessageBoxWatcher() {
    // The order matters: signal, join, then close the event, since the thread uses both the event
    // and this object until it returns.
    SetEvent(m_stop);
    if (m_thread) {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    CloseHandle(m_stop);
}

DWORD WINAPI MessageBoxWatcher::ThreadMain(void* self) {
    static_cast<MessageBoxWatcher*>(self)->Watch();
    return 0;
}

void MessageBoxWatcher::Watch() {
    // Boxes already handled, with how many times they were told to close.
    std::map<HWND, int> seen;
    // One wait serves as both the poll interval and the stop check, so a stop request ends the
    // pause early.
    while (WaitForSingleObject(m_stop, kPollMs) == WAIT_TIMEOUT) {
        std::vector<HWND> dialogs;
        EnumWindows(CollectDialogs, reinterpret_cast<LPARAM>(&dialogs));
        // Rebuilt on each poll, so closed windows drop out, and a later dialog that reuses a
        // handle is printed and counted afresh. A dialog that is not yet visible is left out and
        // looked at again next time.
        std::map<HWND, int> still;
        for (HWND dialog : dialogs) {
            auto it = seen.find(dialog);
            int tries = it == seen.end() ? 0 : it->second;
            if (tries == 0) {
                // The text is set while the dialog initialises; a box is shown
                // only after that.
                if (!IsWindowVisible(dialog)) continue;
                WriteLine(Stream::Out, L"[messagebox] " + MessageText(dialog));
            }
            // Every poll while it stays: OK first, then Cancel, then close.
            if (tries < 10) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
            else if (tries < 20) PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            else PostMessageW(dialog, WM_CLOSE, 0, 0);
            still[dialog] = tries + 1;
        }
        seen.swap(still);
    }
}

}  // namespace talvorn::tools
