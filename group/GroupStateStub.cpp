// Placeholder members, replaced as each part is written.
#include "group/OPCGroup.h"

namespace talvorn {

// Answers the group's property calls and its clone call with E_NOTIMPL, a failure code, so
// FAILED() holds for each of them. The parameters are unnamed and the bodies neither read nor
// write them: a null pointer gets the same answer as a good one, and no call here depends on an
// earlier one.
STDMETHODIMP OPCGroup::XGroupState::get_Active(VARIANT_BOOL*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_Active(VARIANT_BOOL) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_ClientHandle(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_ClientHandle(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_ServerHandle(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// No BSTR is allocated, so the caller has no string to free and must check the HRESULT before
// reading its variable.
STDMETHODIMP OPCGroup::XGroupState::get_Name(BSTR*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_Name(BSTR) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_UpdateRate(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_UpdateRate(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_TimeBias(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_TimeBias(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_PercentDeadband(float*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_PercentDeadband(float) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::get_LCID(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCGroup::XGroupState::put_LCID(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// The IDispatch pointer is left as the caller set it, not nulled, so a variable that was
// uninitialised before the call still is afterwards.
STDMETHODIMP OPCGroup::XGroupState::CloneGroup(VARIANT, IDispatch**) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
