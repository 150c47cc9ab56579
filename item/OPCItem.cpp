// OPCItem construction, definition, detachment and teardown.
#include "item/OPCItem.h"

#include <cstdint>
#include <cstring>

#include "frame/ConnectionState.h"
#include "frame/ErrorInfo.h"
#include "frame/PlainVariant.h"
#include "frame/ReplaceWithCopy.h"
#include "frame/RequestedType.h"
#include "frame/TypeInfo.h"
#include "typelib/LayerTypeLibrary.h"

namespace talvorn {

namespace {
const InterfaceEntry kItemInterfaces[] = {
    {&IID_IDispatch, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCItem*>(p)->GetIDispatch(); }},
    {&IID_IOPCItemDisp, [](CmdTarget* p) -> IUnknown* { return static_cast<OPCItem*>(p)->GetIDispatch(); }},
};

// The strings of an item that has none: an empty item ID and an empty
// access path, each terminated.
const wchar_t kNoStrings[2] = {L'\0', L'\0'};

// Writes the item ID and the access path, each terminated, to dst, which
// has room for both.
void StoreStrings(wchar_t* dst, std::wstring_view accessPath, std::wstring_view itemID) {
    if (!itemID.empty()) std::memcpy(dst, itemID.data(), itemID.size() * sizeof(wchar_t));
    dst[itemID.size()] = L'\0';
    wchar_t* path = dst + itemID.size() + 1;
    if (!accessPath.empty()) std::memcpy(path, accessPath.data(), accessPath.size() * sizeof(wchar_t));
    path[accessPath.size()] = L'\0';
}

// The characters both strings need, terminators included; 0 when that
// many bytes would not fit in a size_t beside the object.
size_t StringChars(std::wstring_view accessPath, std::wstring_view itemID) {
    const size_t most = (SIZE_MAX - sizeof(OPCItem)) / sizeof(wchar_t);
    if (itemID.size() > most - 2 || accessPath.size() > most - 2 - itemID.size()) return 0;
    return itemID.size() + accessPath.size() + 2;
}

std::wstring_view View(BSTR s) { return s ? std::wstring_view(s, SysStringLen(s)) : std::wstring_view(); }

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
CmdTarget* OPCItem::XItemLinks::Owner() const {
    return OwnerAtOffset<OPCItem>(static_cast<const XItem*>(this), offsetof(OPCItem, m_xItem));
}
#pragma GCC diagnostic pop

const ComPtr<ITypeInfo>* OPCItem::XItemLinks::TypeInfoSlot() const {
    return &static_cast<const OPCItem*>(Owner())->m_pTypeInfo;
}

void* OPCItem::operator new(size_t size, size_t extra, const std::nothrow_t&) noexcept {
    if (extra > SIZE_MAX - size) return nullptr;
    return ::operator new(size + extra, std::nothrow);
}
void OPCItem::operator delete(void* p, size_t, const std::nothrow_t&) noexcept { ::operator delete(p); }
void* OPCItem::operator new(size_t size) { return ::operator new(size); }
void* OPCItem::operator new(size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
void OPCItem::operator delete(void* p) noexcept { ::operator delete(p); }
void OPCItem::operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

OPCItem::OPCItem() : m_pszStrings(kNoStrings) {
    LoadTypeInfos(LayerTypeLibrary(), {{&IID_IOPCItemDisp, &m_pTypeInfo}});
}

OPCItem* OPCItem::Make(std::wstring_view accessPath, std::wstring_view itemID) {
    const size_t chars = StringChars(accessPath, itemID);
    if (chars == 0) return nullptr;
    OPCItem* item = new (chars * sizeof(wchar_t), std::nothrow) OPCItem();
    if (!item) return nullptr;
    wchar_t* room = reinterpret_cast<wchar_t*>(item + 1);
    StoreStrings(room, accessPath, itemID);
    item->m_pszStrings = room;
    item->m_cchItemID = static_cast<UINT>(itemID.size());
    item->m_cchAccessPath = static_cast<UINT>(accessPath.size());
    return item;
}

OPCItem::~OPCItem() {
    // Final release has detached the item already; an object destroyed any
    // other way must not keep the OPC group's interface.
    Disconnect();
    if (m_bOwnsStrings) delete[] m_pszStrings;
}

const InterfaceEntry* OPCItem::GetInterfaceMap(size_t* count) const {
    *count = sizeof(kItemInterfaces) / sizeof(kItemInterfaces[0]);
    return kItemInterfaces;
}

HRESULT OPCItem::Init(IOPCItemMgt* pItemMgt, BSTR accessPath, BSTR itemID, BOOL active, VARTYPE requestedType,
                      LONG clientHandle) {
    // The copies are made first: without memory for them nothing is
    // initialised.
    const size_t chars = StringChars(View(accessPath), View(itemID));
    wchar_t* block = chars ? new (std::nothrow) wchar_t[chars] : nullptr;
    if (!block) return E_OUTOFMEMORY;
    StoreStrings(block, View(accessPath), View(itemID));
    if (m_bOwnsStrings) delete[] m_pszStrings;
    m_pszStrings = block;
    m_bOwnsStrings = true;
    m_cchItemID = SysStringLen(itemID);
    m_cchAccessPath = SysStringLen(accessPath);
    Init(pItemMgt, active, requestedType, clientHandle);
    return S_OK;
}

void OPCItem::Init(IOPCItemMgt* pItemMgt, BOOL active, VARTYPE requestedType, LONG clientHandle) {
    m_bActive = active;
    m_vtRequested = requestedType;
    m_hClient = clientHandle;
    m_pItemMgt = ComPtr<IOPCItemMgt>(pItemMgt);
    m_vValue.put();   // the cache starts empty
}

void OPCItem::BuildItemDef(OPCITEMDEF* def) const {
    BuildItemDefInPlace(def);
    const std::wstring_view itemID = ItemID(), accessPath = AccessPath();
    def->szItemID = SysAllocStringLen(itemID.data(), static_cast<UINT>(itemID.size()));
    def->szAccessPath = SysAllocStringLen(accessPath.data(), static_cast<UINT>(accessPath.size()));
}

void OPCItem::BuildItemDefInPlace(OPCITEMDEF* def) const {
    // The OPC server only reads the strings of a definition.
    def->szItemID = const_cast<LPWSTR>(m_pszStrings);
    def->szAccessPath = const_cast<LPWSTR>(m_pszStrings + m_cchItemID + 1);
    def->bActive = m_bActive;
    def->hClient = static_cast<OPCHANDLE>(m_hClient);
    def->dwBlobSize = 0;
    def->pBlob = nullptr;
    def->vtRequestedDataType = RequestedVartype(m_vtRequested);
}

void OPCItem::UpdateCache(VARIANT* value, WORD quality, const DateTime& stamp) {
    // The stream decoder calls this for every record: a cached value that
    // owns nothing is simply overwritten.
    VARIANT* cached = OwnsNoMemory(m_vValue.get()->vt) ? m_vValue.get() : m_vValue.put();
    *cached = *value;
    value->vt = VT_EMPTY;
    m_wQuality = quality;
    m_dtTimeStamp = stamp;
}

bool OPCItem::RewriteCachedString(const BYTE* image, const BYTE* chars, UINT count, WORD quality,
                                  const DateTime& stamp) {
    // Every value handed out of the cache is a copy, so its string is this
    // item's alone.
    VARIANT* cached = m_vValue.get();
    if (cached->vt != VT_BSTR || !cached->bstrVal || SysStringLen(cached->bstrVal) != count) return false;
    std::memcpy(cached, image, 8);
    if (count) std::memcpy(cached->bstrVal, chars, static_cast<size_t>(count) * sizeof(WCHAR));
    m_wQuality = quality;
    m_dtTimeStamp = stamp;
    return true;
}

HRESULT OPCItem::CopyToCache(const VARIANT& value, WORD quality, const DateTime& stamp) {
    const HRESULT hr = ReplaceWithCopy(m_vValue.get(), &value);
    if (FAILED(hr)) return hr;
    m_wQuality = quality;
    m_dtTimeStamp = stamp;
    return S_OK;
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
    if (BSTR text = DescribeDeadConnection(m_pItemMgt.get(), hr)) return text;
    if (!m_pItemMgt && hr == E_FAIL) return SysAllocString(kTextItemRemoved);
    return CmdTarget::DescribeFailure(hr);
}

}  // namespace talvorn
