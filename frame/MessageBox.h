// The message box of the frame: modal on the calling thread, OK button only,
// no help context. Used only for set-up failures and failed client
// callbacks, never as the result of an automation call's own failure.
//
// At most one of these boxes is open at a time in the process. A box's modal
// loop dispatches messages, and so can run further notifications whose
// callbacks fail in turn; each would open a box inside the last, one level
// deeper per failure. A failure that comes while a box is open is counted
// instead of shown; the open box keeps its own text.
// Threading: any thread.
#pragma once

namespace talvorn {

void ShowMessageBox(const wchar_t* text);

// The failures that were not shown because a box was open, since the module
// was loaded.
long MessageBoxesNotShown();

}  // namespace talvorn
