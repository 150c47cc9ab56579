// The OPC quality the layer gives a value itself: one it could not build
// or copy is passed on empty, and bad.
// Ownership: none. Threading: none.
#pragma once
#include <windows.h>

namespace talvorn {

inline constexpr WORD kQualityBad = 0x00;

}  // namespace talvorn
