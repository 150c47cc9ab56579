// Loading the type information of an object's dual interfaces from a
// registered type library (the caller names it: identifier, version and
// locale). A library that cannot be loaded is reported with the message box
// "Can´t find type library!" and leaves the object without type
// information; a missing interface is not reported.
//
// The library and the type information of each interface are kept in one
// module-wide cache, filled by the first object that asks: loading the
// registered library walks the registry and looks the file up every time
// (about a millisecond under Wine), and adding a few items at a time paid
// that per call. The cache never answers for a library the registry no
// longer has: it watches the library's registry key and loads again after
// any change there, and it keeps nothing when a load fails, so a library
// registered later is found by the next object, as without the cache.
// What it holds goes when the last automation object ends (a program
// between uses of the layer holds no library, as before).
// Ownership: the cache holds one reference on each library and each type
// information in it; callers get references of their own, into owners
// (ComPtr slots) that give them back when the object ends.
// Threading: any thread; the cache is locked, and the message box is shown
// outside the lock.
#pragma once
#include <oaidl.h>

#include <initializer_list>
#include <utility>

#include "frame/ComPtr.h"

namespace talvorn {

struct TypeLibraryId {
    const GUID* libid;
    WORD wMajor;
    WORD wMinor;
    LCID lcid;
};

struct TypeInfoSlot {
    const IID* piid;
    ComPtr<ITypeInfo>* slot;   // receives one reference, or stays empty
};

// S_OK when the library loaded (whatever became of each interface), else
// the LoadRegTypeLib failure after the message box was shown.
HRESULT LoadTypeInfos(const TypeLibraryId& library, std::initializer_list<TypeInfoSlot> slots);

// Drops everything the module-wide cache holds (the last automation object
// ended, or the module unloads).
void DropTypeInfoCache();

// A stretch of construction that makes many objects at once (the items of
// one AddItems call). Inside it the library is checked against the registry
// once, at the first object, and every object takes its type information
// from that check as it would from a check of its own; when the load
// failed, every object still shows the message box and stays without type
// information.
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
    // The library with a new reference, checked and loaded on first use;
    // the result of that one load. A batch serves the first library it is
    // asked for; another is loaded as outside a batch.
    HRESULT Library(const TypeLibraryId& library, ITypeLib** lib);

private:
    TypeLibraryBatch* m_pOuter;
    TypeLibraryId m_id = {};
    ComPtr<ITypeLib> m_pLib;
    HRESULT m_hrLoad = S_OK;
    bool m_bLoaded = false;
};

}  // namespace talvorn
