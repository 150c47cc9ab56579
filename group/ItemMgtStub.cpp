// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"

namespace talvorn {

// Answers calls on the group's item management and enumerator parts with E_NOTIMPL, a failure
// HRESULT. The parameters are unnamed, so no body can read an argument or write a result: callers
// must test the HRESULT before they use an output.
STDMETHODIMP OPCGroup::XItemMgt::get_Count(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::get__NewEnum(IUnknown**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::Item(VARIANT, IDispatch**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// The refusal covers the whole call: the per-item output VARIANTs keep whatever the caller put in
// them.
STDMETHODIMP OPCGroup::XItemMgt::AddItems(LONG, VARIANT, VARIANT, VARIANT, VARIANT*, VARIANT*, VARIANT*, VARIANT, VARIANT, LONG, VARIANT*, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::ValidateItems(LONG, VARIANT, VARIANT*, VARIANT, VARIANT, VARIANT, LONG, VARIANT*, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// Group teardown doesn't come through here; RemoveAllItems empties the table itself and calls
// RemoveItems on m_pItemMgt.
STDMETHODIMP OPCGroup::XItemMgt::RemoveItems(LONG, VARIANT, VARIANT*, short) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::SetActiveState(LONG, VARIANT, VARIANT_BOOL, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::SetClientHandles(LONG, VARIANT, VARIANT, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XItemMgt::SetDatatypes(LONG, VARIANT, VARIANT, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// E_NOTIMPL is neither S_OK nor S_FALSE, so a loop that stops only on S_FALSE would not end here.
STDMETHODIMP OPCGroup::XEnum::Next(ULONG, VARIANT*, ULONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XEnum::Skip(ULONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XEnum::Reset() {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XEnum::Clone(IEnumVARIANT**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
