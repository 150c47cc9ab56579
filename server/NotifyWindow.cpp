// The hidden notification window: a top-level window of the system "edit"
// class, made by the first AddGroup on that call's thread and subclassed so
// that the two stream messages reach the server object's handlers; every
// other message goes on to the edit class's own procedure.
//
// Ownership: the window keeps a pointer to its server object (no reference)
// in GWLP_USERDATA; the server object destroys the window at its final
// release, before it is itself destroyed. Stream copies still queued for the
// window when it goes are freed undecoded: a destroyed window's posted
// messages are never delivered, and each copy belongs to its message; so do
// the copies waiting in the server object's own queue.
// Threading: the messages run on the thread that created the window, when
// it dispatches. Only that thread can destroy the window: a final release on
// any other thread cuts the window loose from the object (it then passes
// everything to the edit control and drops stream copies) and asks it to
// close on its own thread.
#include "frame/MessageBox.h"
#include "frame/ModuleContext.h"
#include "notify/Notices.h"
#include "server/OPCServer.h"

namespace talvorn {

namespace {

// The window is never shown; it only needs a size of its own.
constexpr int kNotifyWindowSize = 100;

OPCServer* ServerOfWindow(HWND hwnd) {
    return reinterpret_cast<OPCServer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void FreeQueuedStreams(HWND hwnd) {
    MSG msg;
    while (PeekMessageW(&msg, hwnd, kMsgDataStream, kMsgWriteComplete, PM_REMOVE | PM_NOYIELD))
        FreePostedStream(reinterpret_cast<PostedStream*>(msg.lParam));
}

}  // namespace

void OPCServer::EnsureNotifyWindow() {
    if (m_hWndNotify) return;
    HWND hwnd = CreateWindowExW(0, L"edit", nullptr, 0, 0, 0, kNotifyWindowSize, kNotifyWindowSize, nullptr, nullptr,
                                GetModuleState()->hInstance, nullptr);
    m_hWndNotify = hwnd;
    if (!hwnd) {
        // The next AddGroup tries again.
        ShowMessageBox(L"Cannot create window! Async operations will not work!");
        return;
    }
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetLastError(0);
    LONG_PTR previous =
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&OPCServer::NotifyWndProc));
    if (!previous && GetLastError() != 0) {
        // The window stays as it is (and is not tried again): the streams
        // posted to it are then lost.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        ShowMessageBox(L"Cannot subclass! Async operations will not work!");
        return;
    }
    m_pfnSuperWndProc = reinterpret_cast<WNDPROC>(previous);
}

void OPCServer::DestroyNotifyWindow() {
    HWND hwnd = m_hWndNotify;
    if (!hwnd) return;
    m_hWndNotify = nullptr;
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId()) {
        DestroyWindow(hwnd);
        return;
    }
    if (ServerOfWindow(hwnd) == this) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// The window of a server object that ended on another thread: the edit
// control answers, and the stream copies it still receives are freed.
LRESULT OPCServer::OrphanWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case kMsgDataStream:
    case kMsgWriteComplete:
        FreePostedStream(reinterpret_cast<PostedStream*>(lParam));
        return 0;
    case WM_NCDESTROY:
        FreeQueuedStreams(hwnd);
        break;
    default:
        break;
    }
    // The procedure this window was subclassed from is its class's.
    auto edit = reinterpret_cast<WNDPROC>(GetClassLongPtrW(hwnd, GCLP_WNDPROC));
    return edit ? CallWindowProcW(edit, hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK OPCServer::NotifyWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    OPCServer* server = ServerOfWindow(hwnd);
    if (!server) return OrphanWndProc(hwnd, msg, wParam, lParam);
    WNDPROC super = server->m_pfnSuperWndProc;
    switch (msg) {
    case kMsgDataStream: {
        AutoModuleContext ctx(server->ModuleContext());
        return server->OnDataStreamMessage(wParam, lParam);
    }
    case kMsgWriteComplete: {
        AutoModuleContext ctx(server->ModuleContext());
        return server->OnWriteCompleteMessage(wParam, lParam);
    }
    case kMsgDeliverWaiting: {
        AutoModuleContext ctx(server->ModuleContext());
        return server->OnDeliverWaitingMessage();
    }
    case WM_NCDESTROY:
        // The last message of the window: nothing queued for it will ever
        // be delivered, and the server object lets go of it.
        FreeQueuedStreams(hwnd);
        server->FreeWaitingStreams();
        SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(super));
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        server->m_pfnSuperWndProc = nullptr;
        break;
    default:
        break;
    }
    return super ? CallWindowProcW(super, hwnd, msg, wParam, lParam) : DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace talvorn
