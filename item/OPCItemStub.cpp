// Placeholder members, replaced as each part is written.
#include "item/OPCItem.h"

namespace talvorn {

// E_NOTIMPL is a failure code, so FAILED() holds for the caller. The BSTR pointer is neither
// checked nor written: a null one gets the same answer, and there is no string to free.
STDMETHODIMP OPCItem::XItem::get_AccessPath(BSTR*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_AccessRights(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_Active(VARIANT_BOOL*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// The new state is dropped, not stored; the returned failure code is how the caller learns of it.
STDMETHODIMP OPCItem::XItem::put_Active(VARIANT_BOOL) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// Needs a body although it does no work: a virtual method that is declared but left undefined
// fails at link time.
STDMETHODIMP OPCItem::XItem::Reserved1(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_ClientHandle(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::put_ClientHandle(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_ItemID(BSTR*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_ServerHandle(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_RequestedDataType(short*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::put_RequestedDataType(short) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// The VARIANT is not initialised here, so the caller may clear it afterwards only if it ran
// VariantInit first.
STDMETHODIMP OPCItem::XItem::get_Value(VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// By COM's rule for in-parameters, the VARIANT stays the caller's to clear.
STDMETHODIMP OPCItem::XItem::put_Value(VARIANT) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_Quality(short*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_TimeStamp(DATE*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_ReadError(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::get_WriteError(LONG*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::Reserved2(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::Reserved3(LONG) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
// The three VARIANTs come back as they were passed in; none is set to VT_EMPTY.
STDMETHODIMP OPCItem::XItem::Read(short, VARIANT*, VARIANT*, VARIANT*) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}
STDMETHODIMP OPCItem::XItem::Write(VARIANT) {
    TALVORN_PART_ENTRY();
    return E_NOTIMPL;
}

}  // namespace talvorn
