// ErrorText: the OPC server's own description of one of its codes, as a
// sentence the error information can carry.
//
// Ownership: the returned BSTR is the caller's; the OPC server's task-memory
// text is freed here. Threading: the caller's, for one call.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "opcda.h"

namespace talvorn {

// "<the server's text> (0x........)" from IOPCServer::GetErrorString(hr,
// lcid); null when the server gives no text (or there is no server).
BSTR OpcServerErrorText(IOPCServer* server, HRESULT hr, LCID lcid);

}  // namespace talvorn
