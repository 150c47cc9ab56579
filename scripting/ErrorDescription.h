// Error descriptions of the script companion's own failures, handed to the
// script through the thread's error object (SetErrorInfo): DispInvoke puts
// it into the EXCEPINFO a script engine shows as the error's description.
// A failure that comes from a TALVORN or OPC call is returned as it is, so
// the error object its callee set stays the one the script sees.
//
// Texts for per-item results come from the OPC server first (its
// GetErrorString), then from the system's message table.
// Threading: the caller's; nothing is kept.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <string>

#include "talvorn.h"

namespace talvorn_script {

// Sets the error object (source "TALVORN.ScriptCompanion") and returns hr.
HRESULT Fail(HRESULT hr, const std::wstring& description);

// A text for an item's or a call's result: the OPC server's, else the
// system's, else "0xHHHHHHHH". Empty for S_OK.
std::wstring DescribeResult(IOPCServerDisp* server, HRESULT hr);

}  // namespace talvorn_script
