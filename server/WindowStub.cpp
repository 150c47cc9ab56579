// Placeholder members, replaced as each part is written.
#include "server/OPCServer.h"

namespace talvorn {

void OPCServer::EnsureNotifyWindow() {}
LRESULT CALLBACK OPCServer::NotifyWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace talvorn
