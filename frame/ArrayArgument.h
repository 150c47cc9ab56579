// Array arguments of the list methods: a VARIANT holding a SAFEARRAY of one
// element type, directly (VT_ARRAY|T) or by reference (VT_ARRAY|VT_BYREF|T);
// optional ones may be omitted as VT_EMPTY or VT_ERROR. A script variable
// passed by reference (VT_BYREF|VT_VARIANT) stands for the VARIANT it points
// at, in any of these forms. Every other type tag is refused. The array is used as one flat block from its first stored
// element, whatever its bounds and dimensions. The tag is the caller's
// claim only: the SAFEARRAY itself must hold elements of the expected type
// (element size, recorded element type, resource flags), else it is refused.
//
// The count check: a method reads and writes Count elements, so a Count that
// is negative or larger than what the caller's array holds is refused with
// E_INVALIDARG before anything is done; nothing is ever read or written past
// the caller's storage. An array without a data block has no storage, so
// only Count 0 passes for it.
//
// Ownership: access locks the caller's array (SafeArrayAccessData) until the
// matching unaccess, exactly when it hands out a data pointer; an array with
// no data block is not left locked. ArrayArgumentSet unlocks every array it
// locked on every path out of a method. Threading: the calling thread, for
// one call.
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace talvorn {

// Width in bytes of one element of the kinds of list the system uses; 0 for
// any other type.
ULONG ArrayElementWidth(VARTYPE elementType);

HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, void** data);
// As above, and refuses a Count below zero or beyond the array's storage.
HRESULT AccessArrayArgument(const VARIANT* arg, VARTYPE elementType, BOOL omittable, LONG count,
                            void** data);
void UnaccessArrayArgument(const VARIANT* arg, void* data);

// Whether the array an accepted VT_DISPATCH argument holds says that its
// elements are interface pointers (a flag or a recorded type), so that what
// it held may be released when it is replaced. An array that says nothing
// is written only.
bool ArrayArgumentHoldsInterfaces(const VARIANT* arg);

// Accesses several array arguments of one call and releases each exactly
// once when it goes out of scope.
class ArrayArgumentSet {
public:
    ArrayArgumentSet() = default;
    // A refusal is reported as an error of the interface iid.
    explicit ArrayArgumentSet(REFIID iid) : m_piid(&iid) {}
    ~ArrayArgumentSet();
    ArrayArgumentSet(const ArrayArgumentSet&) = delete;
    ArrayArgumentSet& operator=(const ArrayArgumentSet&) = delete;

    template <class T>
    HRESULT Access(const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count, T** data) {
        void* p = nullptr;
        HRESULT hr = AccessOne(arg, elementType, omittable, count, &p);
        *data = static_cast<T*>(p);
        return hr;
    }

private:
    HRESULT AccessOne(const VARIANT* arg, VARTYPE elementType, bool omittable, LONG count, void** data);

    static const int kMax = 16;
    SAFEARRAY* m_locked[kMax];
    int m_count = 0;
    const IID* m_piid = &GUID_NULL;
};

}  // namespace talvorn
