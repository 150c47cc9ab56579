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

// A stretch of construction that makes many objects at once (the items of
// one AddItems call). Inside it the registered library is loaded once, at
// the first object, and every object takes its type information from that
// load as it would from a load of its own; when the load failed, every
// object still shows the message box and stays without type information.
// Loading the registered library walks the registry and looks the file up
// every time (hundreds of microseconds under Wine), which made adding items
// many times slower than the OPC call that adds them.
// Ownership: the batch holds one reference on the library it loaded until
// it ends. Batches nest; the innermost serves. Threading: per thread; a
// batch lives within one call on the thread that made it.
class TypeLibraryBatch {
public:
    TypeLibraryBatch();
    ~TypeLibraryBatch();
    TypeLibraryBatch(const TypeLibraryBatch&) = delete;
    TypeLibraryBatch& operator=(const TypeLibraryBatch&) = delete;

    // The batch of this thread, or null.
    static TypeLibraryBatch* Current();
    // The library with a new reference, loading it on first use; the
    // result of that one load.
    HRESULT Library(ITypeLib** lib);

private:
    TypeLibraryBatch* m_pOuter;
    ITypeLib* m_pLib = nullptr;
    HRESULT m_hrLoad = S_OK;
    bool m_bLoaded = false;
};

}  // namespace talvorn
