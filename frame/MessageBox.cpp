#include "frame/MessageBox.h"

#include <windows.h>

#include "frame/ModuleContext.h"

namespace talvorn {

void ShowMessageBox(const wchar_t* text) {
    // Owner: the thread's active window, as an application-wide box would
    // take; the caption names the module.
    MessageBoxW(GetActiveWindow(), text, L"TALVORN", MB_OK);
}

}  // namespace talvorn
