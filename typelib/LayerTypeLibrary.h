// The automation type library the layer's objects take their type
// information from: its identifier, version and locale, as it is built
// from talvorn.idl and registered.
#pragma once
#include <windows.h>

#include "frame/TypeInfo.h"
#include "talvorn.h"   // LIBID_TALVORN and the nine dual interfaces

namespace talvorn {
constexpr WORD kTypeLibraryMajor = 1;
constexpr WORD kTypeLibraryMinor = 0;
// Registered under English (9); the library is also registered under the
// neutral locale 0, where the standard marshaller looks for it.
constexpr LCID kTypeLibraryLocale = 9;
inline TypeLibraryId LayerTypeLibrary() {
    return {&LIBID_TALVORN, kTypeLibraryMajor, kTypeLibraryMinor, kTypeLibraryLocale};
}
}  // namespace talvorn
