// The module's type-library identifier. The same GUID is the class
// identifier of the server object's factory, the identifier the type
// library is registered and loaded under, and the class the server object
// creates in the local-server context to reach the OPC server.
#pragma once
#include <windows.h>

#include "talvorn.h"   // LIBID_TALVORN and the nine dual interfaces
#include "typelib/LayerTypeLibrary.h"

namespace talvorn {
inline const CLSID& ModuleClassId() { return LIBID_TALVORN; }
}
