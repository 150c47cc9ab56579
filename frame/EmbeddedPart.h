// EmbeddedPart<Iface, Derived>: IUnknown of an interface part that keeps no
// pointer back to its object. The part is a member at a place its class
// fixes, and Derived::Owner() finds the object from the part's own address
// (OwnerAtOffset); the part then costs its object one vtable pointer. For
// objects made by the hundred thousand (the items of a group); the others
// use PartBase.
//
// Ownership and threading: as PartBase; the part holds nothing.
#pragma once
#include "frame/CmdTarget.h"

namespace talvorn {

template <class Iface, class Derived>
class EmbeddedPart : public Iface {
public:
    EmbeddedPart() = default;
    EmbeddedPart(const EmbeddedPart&) = delete;
    EmbeddedPart& operator=(const EmbeddedPart&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override try {
        AutoModuleContext ctx(Self()->Owner()->ModuleContext());
        return Self()->Owner()->InternalQueryInterface(riid, ppv);
    } TALVORN_CATCH_ALL
    STDMETHODIMP_(ULONG) AddRef() override try {
        AutoModuleContext ctx(Self()->Owner()->ModuleContext());
        return Self()->Owner()->InternalAddRef();
    } TALVORN_CATCH_ALL_COUNT
    STDMETHODIMP_(ULONG) Release() override try {
        AutoModuleContext ctx(Self()->Owner()->ModuleContext());
        return Self()->Owner()->InternalRelease();
    } TALVORN_CATCH_ALL_COUNT

private:
    const Derived* Self() const { return static_cast<const Derived*>(this); }
};

}  // namespace talvorn
