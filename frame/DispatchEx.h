// The identity of the script engines' IDispatchEx, which this toolchain's
// import library does not carry. The layer only asks whether an object
// offers it (a script object does); the interface itself is <dispex.h>'s.
// Ownership: none. Threading: none.
#pragma once
#include <windows.h>

namespace talvorn {

inline constexpr IID kIID_IDispatchEx = {0xa6ef9860, 0xc720, 0x11d0, {0x93, 0x37, 0x00, 0xa0, 0xc9, 0x0d, 0xca, 0xa9}};

}  // namespace talvorn
