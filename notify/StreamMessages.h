// The window messages that carry a posted stream copy from a group's advise
// sink to the notification window: wParam names the posting group (a value
// the window's handler checks against its live groups before use), lParam
// is the PostedStream*, which belongs to the message once posted.
#pragma once
#include <windows.h>

namespace talvorn {

const UINT kMsgDataStream = WM_USER + 1;       // wParam group, lParam PostedStream*
const UINT kMsgWriteComplete = WM_USER + 2;    // wParam group, lParam PostedStream*

}  // namespace talvorn
