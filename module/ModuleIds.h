// The module's type-library identifier. The same GUID is the class
// identifier of the server object's factory, the identifier the type
// library is registered and loaded under, and the class the server object
// creates in the local-server context to reach the OPC server.
#pragma once
#include <windows.h>

#include "frame/TypeInfo.h"
#include "talvorn.h"   // LIBID_TALVORN and the nine dual interfaces

namespace talvorn {
inline const CLSID& ModuleClassId() { return LIBID_TALVORN; }
// The type library the objects take their type information from.
inline TypeLibraryId ModuleTypeLibrary() { return {&LIBID_TALVORN, 1, 0, 9}; }
}
