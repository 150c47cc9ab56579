// Dismisses every message box of this process so that a headless run never
// waits on one. With Wine's null graphics driver MessageBoxW blocks forever;
// a thread that finds the dialog (window class "#32770") of any of our
// threads, prints "[messagebox] <text>" on standard output and posts
// WM_COMMAND IDOK to it ends the box as if OK was pressed. A box that does
// not go (no OK button) gets IDCANCEL, then WM_CLOSE.
// Ownership: owns its thread; the destructor stops and joins it.
// Threading: the watcher thread only reads windows and posts messages.
#pragma once
#include <windows.h>

namespace talvorn::tools {

class MessageBoxWatcher {
public:
    MessageBoxWatcher();
    ~MessageBoxWatcher();
    MessageBoxWatcher(const MessageBoxWatcher&) = delete;
    MessageBoxWatcher& operator=(const MessageBoxWatcher&) = delete;

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Watch();

    HANDLE m_stop;
    HANDLE m_thread;
};

}  // namespace talvorn::tools
