// The message box of the frame: modal on the calling thread, OK button only,
// no help context. Used only for set-up failures and failed client
// callbacks, never as the result of an automation call's own failure.
#pragma once

namespace talvorn {
void ShowMessageBox(const wchar_t* text);
}
