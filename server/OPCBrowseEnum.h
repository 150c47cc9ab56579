// OPCBrowseEnum: an IEnumVARIANT over a browse result (an IEnumString of
// the OPC server). It adds no state of its own: position, order and end are
// those of the wrapped enumeration, which every enumerator made on it shares.
//
// Ownership: one reference on m_pEnum until the client's last release;
// the BSTRs it puts into the client's VARIANTs belong to the client.
// Construction raises the module's in-use count (never lowered again).
// Threading: the client's calling thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include "frame/CmdTarget.h"
#include "frame/ComPtr.h"

namespace talvorn {

class OPCBrowseEnum : public CmdTarget {
public:
    OPCBrowseEnum();
    explicit OPCBrowseEnum(IEnumString* pEnum);
    ~OPCBrowseEnum() override;

    // The object's enumerator part; its creation reference is the object's.
    IEnumVARIANT* GetIEnumVARIANT() { return &m_xEnum; }

protected:
    void OnFinalRelease() override;
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override;

private:
    ComPtr<IEnumString> m_pEnum;

    class XEnum : public PartBase<IEnumVARIANT> {
    public:
        explicit XEnum(OPCBrowseEnum* owner) : PartBase(owner) {}
        STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
        STDMETHODIMP Skip(ULONG celt) override;
        STDMETHODIMP Reset() override;
        STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override;
        OPCBrowseEnum* Enum() const { return static_cast<OPCBrowseEnum*>(m_pOwner); }
    };
    XEnum m_xEnum;
};

}  // namespace talvorn
