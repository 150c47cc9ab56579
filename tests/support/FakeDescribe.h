// Text forms of the values the fake OPC server logs: interface names,
// HRESULTs, wide strings, VARIANTs, FILETIMEs, clipboard formats and handle
// lists. Call-log arguments are compared as these strings, so each form is
// stable and unambiguous ("<null>" stands for a null pointer).
// Threading: pure functions; any thread.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>

#include "support/Narrowing.h"

namespace talvorn::test {

// "IOPCServer", "IDataObject", ... or the braced GUID for unknown ones.
std::string IidName(REFIID iid);
// "0x80004005".
std::string HrText(HRESULT hr);
// "VT_I4:42", "VT_BSTR:\"abc\"", "VT_ARRAY|VT_I2:[1,2]", "VT_EMPTY".
std::string VariantText(const VARIANT& v);
// "VT_I4", "VT_ARRAY|VT_I2", "VT_BYREF|VT_VARIANT", or the number.
std::string VarTypeText(VARTYPE vt);
// "0x01D9A1B2:0x3C4D5E6F" (high:low).
std::string FiletimeText(const FILETIME& ft);
// The registered name ("OPCSTMFORMATDATATIME") or "cf:<number>".
std::string ClipboardFormatText(UINT cf);
// "[1000,1001]"; a null array gives "<null>".
std::string HandleList(const DWORD* handles, DWORD count);
// "<null>" or "ptr": for out-parameters whose address is all that matters.
std::string PtrText(const void* p);

}  // namespace talvorn::test
