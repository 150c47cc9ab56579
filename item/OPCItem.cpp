// OPCItem construction, definition, detachment and teardown.
#include "item/OPCItem.h"

#include "frame/ErrorInfo.h"
#include "frame/RequestedType.h"
#include "frame/TypeInfo.h"
#include "typelib/LayerTypeLibrary.h"

namespace talvorn {

namespace {
const InterfaceEntry kItemInterfaces[] = {
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCItem*>(p)->GetIDispatch(); }},
    {&IID_IOPCItemDisp, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCItem*>(p)->GetIDispatch(); }},
};
}  // namespace

OPCItem::OPCItem() : m_xItem(this) {
    LoadTypeInfos(LayerTypeLibrary(), {{&IID_IOPCItemDisp, &m_pTypeInfo}});
}

OPCItem::~OPCItem() {
    // Final release has detached the item already; an object destroyed any
    // other way must not keep the OPC group's interface.
    Disconnect();
}

const InterfaceEntry* OPCItem::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kItemInterfaces) / sizeof(kItemInterfaces[0]);
    return kItemInterfaces;
}

HRESULT OPCItem::Init(IOPCItemMgt* pItemMgt, BSTR accessPath, BSTR itemID, BOOL active, VARTYPE requestedType,
                      LONG clientHandle) {
    // The copies are made first: without memory for them nothing is
    // initialised, and no exception leaves for the COM member that called.
    try {
        m_strItemID.assign(itemID ? itemID : L"", itemID ? SysStringLen(itemID) : 0);
        m_strAccessPath.assign(accessPath ? accessPath : L"", accessPath ? SysStringLen(accessPath) : 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    m_bActive = active;
    m_vtRequested = requestedType;
    m_hClient = clientHandle;
    m_pItemMgt = ComPtr<IOPCItemMgt>(pItemMgt);
    m_vValue.put();   // the cache starts empty
    return S_OK;
}

void OPCItem::BuildItemDef(OPCITEMDEF* def, DefinitionStrings* strings) const {
    if (strings) {
        def->szItemID = strings->Copy(m_strItemID.data(), m_strItemID.size());
        def->szAccessPath = strings->Copy(m_strAccessPath.data(), m_strAccessPath.size());
    } else {
        def->szItemID = SysAllocStringLen(m_strItemID.data(), static_cast<UINT>(m_strItemID.size()));
        def->szAccessPath = SysAllocStringLen(m_strAccessPath.data(), static_cast<UINT>(m_strAccessPath.size()));
    }
    def->bActive = m_bActive;
    def->hClient = static_cast<OPCHANDLE>(m_hClient);
    def->dwBlobSize = 0;
    def->pBlob = nullptr;
    def->vtRequestedDataType = RequestedVartype(m_vtRequested);
}

void OPCItem::UpdateCache(VARIANT* value, WORD quality, const DateTime& stamp) {
    *m_vValue.put() = *value;
    VariantInit(value);
    m_wQuality = quality;
    m_dtTimeStamp = stamp;
}

void OPCItem::Disconnect() {
    m_pItemMgt.reset();
}

void OPCItem::OnFinalRelease() {
    Disconnect();
    CmdTarget::OnFinalRelease();
}

HRESULT OPCItem::NotConnected(REFIID iid) { return ReportError(E_FAIL, kTextItemRemoved, iid); }

BSTR OPCItem::DescribeFailure(HRESULT hr) {
    if (!m_pItemMgt && hr == E_FAIL) return SysAllocString(kTextItemRemoved);
    return CmdTarget::DescribeFailure(hr);
}

}  // namespace talvorn
