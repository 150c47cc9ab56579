// The data type a client requests for an item travels as a 32-bit number
// (a LONG in the automation arrays, a DWORD in the item), but is a VARTYPE:
// only its low 16 bits are the type, and the rest is ignored.
// Ownership: none. Threading: none.
#pragma once
#include <windows.h>
#include <wtypes.h>

namespace talvorn {

inline constexpr DWORD kVartypeBits = 0xFFFF;

inline VARTYPE RequestedVartype(DWORD requested) { return static_cast<VARTYPE>(requested & kVartypeBits); }

}  // namespace talvorn
