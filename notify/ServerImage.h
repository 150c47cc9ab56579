// The writer layout the registered executable of an OPC server's class
// would write its streams in: the machine of its PE image, found through the
// class's LocalServer32 in the registry view this process sees (the view a
// CLSCTX_LOCAL_SERVER activation of it starts from).
//
// It tells what the next start of the server will be, not what a running
// connection talks to, so it is only the last fallback for streams whose
// payloads decide nothing (notify/StreamLayout.h).
//
// Threading: any thread; it reads the registry and the file's first bytes.
#pragma once
#include <windows.h>

#include <cstddef>

#include "notify/StreamTypes.h"

namespace talvorn {

// The layout a process of a PE image for machine (IMAGE_FILE_HEADER's
// Machine) writes: Win32 for x86 or 32-bit ARM, Win64 for x64, ARM64 or
// IA-64, Unknown for anything else.
StreamLayout LayoutOfPeMachine(WORD machine);

// The layout of the image LocalServer32 of clsid names (quoted or not,
// with or without arguments, environment strings expanded), or Unknown when
// there is none or it cannot be read.
StreamLayout RegisteredServerLayout(REFCLSID clsid);

}  // namespace talvorn
