// The clipboard formats the OPC server tags its two data streams with.
//
// Each is registered with the window system the first time it is asked for,
// not while the DLL loads: registering calls into user32, which loader-lock
// time is no place for, and a process that never advises never needs them.
// The registered number stays the same for the whole session, so the value
// is kept once registered.
//
// Threading: any thread (the advise sink asks from whatever thread COM
// delivers on); the first use is serialised by the function-local static.
#pragma once
#include <windows.h>

namespace talvorn {

UINT DataTimeFormat();        // "OPCSTMFORMATDATATIME"
UINT WriteCompleteFormat();   // "OPCSTMFORMATWRITECOMPLETE"

}  // namespace talvorn
