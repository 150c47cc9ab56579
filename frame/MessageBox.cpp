#include "frame/MessageBox.h"

#include <windows.h>

#include "frame/ModuleContext.h"

namespace talvorn {

namespace {

volatile LONG g_boxOpen = 0;
volatile LONG g_notShown = 0;

}  // namespace

void ShowMessageBox(const wchar_t* text) {
    if (InterlockedCompareExchange(&g_boxOpen, 1, 0) != 0) {
        InterlockedIncrement(&g_notShown);
        return;
    }
    // Owner: the thread's active window, as an application-wide box would
    // take; the caption names the module.
    MessageBoxW(GetActiveWindow(), text, L"TALVORN", MB_OK);
    InterlockedExchange(&g_boxOpen, 0);
}

long MessageBoxesNotShown() { return InterlockedCompareExchange(&g_notShown, 0, 0); }

}  // namespace talvorn
