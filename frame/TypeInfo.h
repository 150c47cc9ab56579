// Loading the type information of an object's dual interfaces from the
// registered type library (the module's type-library identifier, version
// 1.0, LCID 9). A library that cannot be loaded is reported with the message
// box "Can´t find type library!" and leaves the object without type
// information; a missing interface is not reported.
// Threading: the calling (constructing) thread.
#pragma once
#include <oaidl.h>

#include <initializer_list>
#include <utility>

namespace talvorn {

struct TypeInfoSlot {
    const IID* piid;
    ITypeInfo** slot;   // receives one reference, or stays null
};

// S_OK when the library loaded (whatever became of each interface), else
// the LoadRegTypeLib failure after the message box was shown.
HRESULT LoadTypeInfos(std::initializer_list<TypeInfoSlot> slots);

// Releases and clears each cached type information.
void ReleaseTypeInfos(std::initializer_list<ITypeInfo**> slots);

}  // namespace talvorn
