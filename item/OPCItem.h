// OPCItem: the automation object of one item of an OPC group, and the
// system's cache for that item.
//
// Ownership: created with one reference, which belongs to the group's
// m_mapItems once the OPC server accepted the item; every reference a client
// holds was handed out by AddItems, Item or the group's enumerator. The item
// holds one reference on m_pItemMgt while attached and one on m_pTypeInfo
// for its whole life. The table's reference is not the item's either. The item
// ID and access path of an item made by Make live in the same allocation,
// right after the object; one made with new and given its strings by Init
// owns a block of its own for them.
//
// Threading: used on its group's thread; the stream decoder writes the cached
// members on that same thread.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstddef>
#include <new>
#include <string_view>

#include "frame/CmdTarget.h"
#include "frame/ComPtr.h"
#include "frame/DateTime.h"
#include "frame/DualPart.h"
#include "frame/EmbeddedPart.h"
#include "frame/Scoped.h"
#include "opcda.h"
#include "talvorn.h"

namespace talvorn {

class OPCItem : public CmdTarget {
public:
    OPCItem();
    ~OPCItem() override;

    // An item object whose item ID and access path are kept in the one
    // allocation that holds the object: a group that adds thousands of
    // items pays one allocation for each. Null without memory. The object
    // is constructed as by new (which may show the box that reports a
    // missing type library); the other Init gives it the rest.
    static OPCItem* Make(std::wstring_view accessPath, std::wstring_view itemID);

    // S_OK; E_OUTOFMEMORY, with nothing else initialised, when its strings
    // cannot be copied.
    HRESULT Init(IOPCItemMgt* pItemMgt, BSTR accessPath, BSTR itemID, BOOL active, VARTYPE requestedType,
                 LONG clientHandle);
    // Init for an object from Make, whose strings it already holds.
    void Init(IOPCItemMgt* pItemMgt, BOOL active, VARTYPE requestedType, LONG clientHandle);
    // szItemID and szAccessPath become new BSTRs the caller frees.
    void BuildItemDef(OPCITEMDEF* def) const;
    // The same definition with szItemID and szAccessPath pointing at the
    // item's own terminated strings, which are never to be freed and stay
    // valid as long as the item does: a call that holds its items until
    // the OPC server has answered (AddItems) needs no copy of them, and a
    // call of thousands of items would otherwise spend as much on copying
    // the strings as on the item itself.
    void BuildItemDefInPlace(OPCITEMDEF* def) const;
    void Disconnect();
    // E_FAIL for a member that needs the OPC group, with the reason.
    HRESULT NotConnected(REFIID iid);
    BSTR DescribeFailure(HRESULT hr) override;

    // The item's own dual interface (the part IDispatch answers with).
    IDispatch* GetIDispatch() { return &m_xItem; }

    // The definition, as the group's item management set it; the views are
    // valid as long as the item is, each followed by a terminating null.
    std::wstring_view ItemID() const { return {m_pszStrings, m_cchItemID}; }
    std::wstring_view AccessPath() const { return {m_pszStrings + m_cchItemID + 1, m_cchAccessPath}; }
    OPCHANDLE ServerHandle() const { return m_hServer; }
    void SetServerHandle(OPCHANDLE hServer) { m_hServer = hServer; }
    LONG ClientHandle() const { return m_hClient; }
    void SetClientHandle(LONG hClient) { m_hClient = hClient; }
    BOOL Active() const { return m_bActive; }
    void SetActive(BOOL active) { m_bActive = active; }
    // Only the VARTYPE's 16 bits are kept.
    DWORD RequestedType() const { return m_vtRequested; }
    void SetRequestedType(DWORD vt) { m_vtRequested = static_cast<VARTYPE>(vt); }
    DWORD AccessRights() const { return m_dwAccessRights; }
    void SetAccessRights(DWORD rights) { m_dwAccessRights = rights; }
    IOPCItemMgt* ItemMgt() const { return m_pItemMgt.get(); }
    // The type information of the item's dual interface; null without the
    // type library.
    ITypeInfo* TypeInfo() const { return m_pTypeInfo.get(); }

    // The cache, written by the group's synchronous I/O and stream decoding.
    const VARIANT& Value() const { return *m_vValue.get(); }
    WORD Quality() const { return m_wQuality; }
    const DateTime& TimeStamp() const { return m_dtTimeStamp; }
    // Replaces value, quality and timestamp together, so that no reader sees
    // a value with another one's quality or time; takes over *value, which
    // is left empty.
    void UpdateCache(VARIANT* value, WORD quality, const DateTime& stamp);
    // As UpdateCache with a string of count UTF-16 units, written over the
    // cached string where that is one of the same length: no string is made
    // or freed. False, with nothing changed, where it is not; image: the
    // record's first 8 bytes (vt and the reserved words).
    bool RewriteCachedString(const BYTE* image, const BYTE* chars, UINT count, WORD quality, const DateTime& stamp);
    // As UpdateCache with a copy of a value the caller keeps, written into the
    // cached string's or array's storage where it fits (ReplaceWithCopy),
    // so that a read whose caller takes the server's value allocates
    // nothing more. On failure (E_OUTOFMEMORY, or the copy's refusal of a
    // kind of value) the cache is unchanged.
    HRESULT CopyToCache(const VARIANT& value, WORD quality, const DateTime& stamp);
    HRESULT ReadError() const { return m_hrRead; }
    void SetReadError(HRESULT hr) { m_hrRead = hr; }
    HRESULT WriteError() const { return m_hrWrite; }
    void SetWriteError(HRESULT hr) { m_hrWrite = hr; }

    // What the group hands out for the item (Item, the enumerator): its own
    // dispatch part once the group has taken it in, null before (it then is
    // in no table). The table's reference is held by the table's entry.
    // Kept as a flag: dispatch is the item's own part or null.
    IDispatch* Dispatch() const { return m_bListed ? const_cast<XItem*>(&m_xItem) : nullptr; }
    void SetDispatch(IDispatch* dispatch) { m_bListed = dispatch != nullptr; }

    // An object from Make ends with the bytes after it; the placement form
    // is Make's, the others stand in for the global forms they hide.
    static void* operator new(size_t size, size_t extra, const std::nothrow_t&) noexcept;
    static void operator delete(void* p, size_t extra, const std::nothrow_t&) noexcept;
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

protected:
    void OnFinalRelease() override;
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override;

private:
    // The item's one part keeps nothing but its vtable: its object and the
    // type information are found from its place in the item.
    class XItemLinks : public EmbeddedPart<IOPCItemDisp, XItemLinks> {
    public:
        CmdTarget* Owner() const;
        const ComPtr<ITypeInfo>* TypeInfoSlot() const;
        const ComPtr<ITypeInfo>* InvokeTypeInfoSlot() const { return TypeInfoSlot(); }
    };

    class XItem : public DualDispatch<IOPCItemDisp, XItemLinks> {
    public:
        STDMETHODIMP get_AccessPath(BSTR* AccessPath) override;
        STDMETHODIMP get_AccessRights(LONG* AccessRights) override;
        STDMETHODIMP get_Active(VARIANT_BOOL* Active) override;
        STDMETHODIMP put_Active(VARIANT_BOOL Active) override;
        STDMETHODIMP Reserved1(LONG Unused) override;
        STDMETHODIMP get_ClientHandle(LONG* ClientHandle) override;
        STDMETHODIMP put_ClientHandle(LONG ClientHandle) override;
        STDMETHODIMP get_ItemID(BSTR* ItemID) override;
        STDMETHODIMP get_ServerHandle(LONG* ServerHandle) override;
        STDMETHODIMP get_RequestedDataType(short* RequestedDataType) override;
        STDMETHODIMP put_RequestedDataType(short RequestedDataType) override;
        STDMETHODIMP get_Value(VARIANT* Value) override;
        STDMETHODIMP put_Value(VARIANT Value) override;
        STDMETHODIMP get_Quality(short* Quality) override;
        STDMETHODIMP get_TimeStamp(DATE* TimeStamp) override;
        STDMETHODIMP get_ReadError(LONG* ReadError) override;
        STDMETHODIMP get_WriteError(LONG* WriteError) override;
        STDMETHODIMP Reserved2(LONG Unused) override;
        STDMETHODIMP Reserved3(LONG Unused) override;
        STDMETHODIMP Read(short Source, VARIANT* Value, VARIANT* Quality, VARIANT* TimeStamp) override;
        STDMETHODIMP Write(VARIANT Value) override;

    private:
        OPCItem* Item() const { return static_cast<OPCItem*>(Owner()); }
    };
    friend class XItem;
    friend class XItemLinks;

    // An item group holds by the hundred thousand, so the members are in
    // the order that leaves no padding in a 32-bit build: the part right
    // after the frame, the 8-byte aligned value and timestamp next (the
    // members after the timestamp take the room its status leaves), the
    // pointers last.
    XItem m_xItem;
    ScopedVariant m_vValue;
    [[no_unique_address]] DateTime m_dtTimeStamp;
    WORD m_wQuality = 0;
    VARTYPE m_vtRequested = VT_EMPTY;
    HRESULT m_hrRead = S_OK;
    HRESULT m_hrWrite = S_OK;
    DWORD m_dwAccessRights = 0;
    LONG m_hClient = -1;
    BOOL m_bActive = 1;
    OPCHANDLE m_hServer = 0;
    UINT m_cchItemID = 0;
    UINT m_cchAccessPath = 0;
    // Whether m_pszStrings is a block of the item's own (Init with
    // strings) rather than the room after the object or the empty pair.
    bool m_bOwnsStrings = false;
    // Whether the group has taken the item in (Dispatch).
    bool m_bListed = false;
    // The item ID and the access path, each terminated, one after the
    // other.
    const wchar_t* m_pszStrings;
    ComPtr<IOPCItemMgt> m_pItemMgt;
    ComPtr<ITypeInfo> m_pTypeInfo;
};

}  // namespace talvorn
