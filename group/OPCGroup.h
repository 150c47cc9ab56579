// OPCGroup: the automation object of one OPC group.
//
// Ownership:
// - holds one reference on m_pOPCServer, m_pItemMgt, m_pDataObject and
//   m_pAdviseSink, and one on each type information it obtained;
// - each OPCItem in m_mapItems carries one reference that belongs to the
//   group, held by the entry's ItemTableRef and released when the entry
//   goes;
// - CallbackEntry records belong to m_mapCallbacks, and each holds its own
//   reference on the client's callback object (released when unregistered,
//   when the group is disconnected, after which the entry stays empty, or
//   when the group is destroyed), so a client that drops its callback
//   without unregistering cannot leave a dangling entry;
// - m_pOwner and m_pDispatch carry no reference of the group's own.
// While advised, the OPC server holds references on the group's advise sink
// object (m_pAdviseSink), which holds none on the group: removal through the
// server object (or its teardown) calls Disconnect directly, and that cuts
// the OPC server's connections to the sink object only.
//
// Threading: no locks. The maps and cached state are used on the thread that
// makes the automation calls and owns the server object's window, where the
// posted data streams are decoded. The advise sink may run on another thread;
// it reads only the module-wide formats and the owner's window handle.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "frame/CmdTarget.h"
#include "frame/ComPtr.h"
#include "frame/DualPart.h"
#include "group/ItemEnumPosition.h"
#include "group/ItemNodePool.h"
#include "group/ItemTableRef.h"
#include "notify/UpdateMailbox.h"
#include "opcda.h"
#include "talvorn.h"

namespace talvorn {

class GroupOwner;
class NoticeArrays;
class OPCItem;
class GroupAdviseSink;
struct GroupTestAccess;

// A number no group of this process had before (see m_dwNotifyTag).
DWORD NewGroupNotifyTag();

// The callback kind that receives write completions; a callback of any
// other kind receives data changes (and read and refresh completions).
constexpr LONG kWriteCompleteKind = 3;

struct CallbackEntry {
    ComPtr<IDispatch> pCallback;   // the registration's own reference; null once disconnected
    LONG lKind = 0;                // kWriteCompleteKind, or any other: data changes
};
using CallbackMap = std::unordered_map<DWORD, std::unique_ptr<CallbackEntry>>;
using ItemMap = std::unordered_map<DWORD, ItemTableRef, std::hash<DWORD>, std::equal_to<DWORD>,
                                   ItemNodeAllocator<std::pair<const DWORD, ItemTableRef>>>;

class OPCGroup : public CmdTarget {
public:
    // Unconnected group with the default member values.
    OPCGroup();
    // The creation constructor; does not talk to the OPC server. A null or
    // empty name gives the default name "_" + the object's address.
    OPCGroup(IOPCServer* pOPCServer, VARIANT_BOOL active, DWORD requestedUpdateRate, OPCHANDLE hClientGroup,
             const wchar_t* name, GroupOwner* owner);
    ~OPCGroup() override;

    void Disconnect();

    // Advise set-up (1 on success, 0 on failure).
    int AttachOPCGroup(IOPCItemMgt* pItemMgt, DWORD hServerGroup, DWORD dwUpdateRate, float fPercentDeadband,
                       LONG lTimeBias, DWORD dwLCID);

    // Decoders of the posted stream copies; size is the copy's length, and
    // nothing is read beyond it.
    void ProcessDataStream(const BYTE* stream, size_t size);
    void ProcessWriteCompleteStream(const BYTE* stream, size_t size);

    // Callback fan-out over the items of one decoded stream, in stream order.
    LONG FireDataChange(OPCItem** items, LONG count);
    LONG FireWriteComplete(OPCItem** items, LONG count);

    // The group's dispatch interface (its item-management part).
    IDispatch* GetIDispatch() { return &m_xItemMgt; }
    bool IsConnected() const { return static_cast<bool>(m_pItemMgt); }
    // E_FAIL for a member that needs the OPC group, with the reason.
    HRESULT NotConnected(REFIID iid);
    // Removed group: our sentence; an OPC code: the OPC server's own text in
    // the group's locale.
    BSTR DescribeFailure(HRESULT hr) override;

    // Item enumeration shared by the group's own IEnumVARIANT and its clones.
    void ResetEnum(ItemEnumPosition* pos) const;
    HRESULT NextEnum(ItemEnumPosition* pos, ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched);
    HRESULT SkipEnum(ItemEnumPosition* pos, ULONG celt);

    // The item table, by server handle; each entry holds the item's
    // construction reference.
    const ItemMap& Items() const { return m_mapItems; }
    // Enters item under hServer, the table taking over its construction
    // reference; false when the handle is taken. May throw std::bad_alloc.
    // Unless it returns true the reference stays the caller's.
    bool EnterItem(OPCHANDLE hServer, OPCItem* item) {
        // The entry takes the reference only once it is in the table: an
        // insertion that throws (its node, or the table growing) destroys
        // an empty entry, so the caller still owns the item and frees it.
        auto entry = m_mapItems.try_emplace(hServer);
        if (!entry.second) return false;
        entry.first->second = ItemTableRef(item);
        return true;
    }
    // Room for n entries in the table. May throw std::bad_alloc. A table
    // that must grow at least doubles: one sized to the exact count at each
    // of many small AddItems calls would be rebuilt every few calls, each
    // time over all the items it holds.
    void ReserveItems(size_t n) {
        if (n <= static_cast<size_t>(static_cast<float>(m_mapItems.bucket_count()) * m_mapItems.max_load_factor()))
            return;
        m_mapItems.reserve(n > 2 * m_mapItems.size() ? n : 2 * m_mapItems.size());
    }
    const CallbackMap& Callbacks() const { return m_mapCallbacks; }
    DWORD NextCookie() const { return m_dwNextCookie; }
    // The identifiers of asynchronous reads and refreshes, and of writes,
    // whose completion is awaited: a completion stream is delivered only
    // while its identifier is here, and takes it out.
    const std::unordered_set<DWORD>& ReadTransactions() const { return m_mapReadTransactions; }
    const std::unordered_set<DWORD>& WriteTransactions() const { return m_mapWriteTransactions; }

    // The group's state as last set or reported by the OPC group.
    DWORD UpdateRate() const { return m_dwUpdateRate; }
    VARIANT_BOOL Active() const { return m_bActive; }
    OPCHANDLE ClientGroupHandle() const { return m_hClientGroup; }
    const std::wstring& Name() const { return m_strName; }
    float PercentDeadband() const { return m_fPercentDeadband; }
    DWORD LCID() const { return m_dwLCID; }
    LONG TimeBias() const { return m_lTimeBias; }
    OPCHANDLE ServerGroupHandle() const { return m_hServerGroup; }
    // The cached flag and locale alone, without asking the OPC group (the
    // stream decoder and the error texts go by them).
    void SetCachedActive(VARIANT_BOOL active) { m_bActive = active; }
    void SetCachedLCID(DWORD lcid) { m_dwLCID = lcid; }

    // The connection: the wrapped OPC server, the OPC group's interfaces and
    // the two advise connections; all null (0) once disconnected.
    IOPCServer* ServerInterface() const { return m_pOPCServer.get(); }
    IOPCItemMgt* ItemMgt() const { return m_pItemMgt.get(); }
    IDataObject* DataObject() const { return m_pDataObject.get(); }
    GroupAdviseSink* AdviseSink() const { return m_pAdviseSink.get(); }
    DWORD DataTimeConnection() const { return m_dwConnDataTime; }
    DWORD WriteCompleteConnection() const { return m_dwConnWriteComplete; }

    // The owner, null once it let go of the group; it clears the pointer
    // when the group leaves its list.
    GroupOwner* Owner() const { return m_pOwner; }
    void ClearOwner() { m_pOwner = nullptr; }
    // The reference the owner's list holds: the group's dispatch interface,
    // set once the group is listed.
    IDispatch* Dispatch() const { return m_pDispatch; }
    void SetDispatch(IDispatch* dispatch) { m_pDispatch = dispatch; }
    // What the advise sink tags and merges this group's streams with.
    DWORD NotifyTag() const { return m_dwNotifyTag; }
    const std::shared_ptr<UpdateMailbox>& Mailbox() const { return m_pMailbox; }
    // The group's own enumerator's position.
    const ItemEnumPosition& EnumPosition() const { return m_posEnum; }

    // The type information of the parts; null without the type library.
    ITypeInfo* ItemMgtTypeInfo() const { return m_pTypeInfoItemMgt.get(); }
    ITypeInfo* GroupStateTypeInfo() const { return m_pTypeInfoGroupState.get(); }
    ITypeInfo* SyncIOTypeInfo() const { return m_pTypeInfoSyncIO.get(); }
    ITypeInfo* AsyncIOTypeInfo() const { return m_pTypeInfoAsyncIO.get(); }
    ITypeInfo* PublicGroupStateTypeInfo() const { return m_pTypeInfoPublicGroupState.get(); }

protected:
    void OnFinalRelease() override;
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override;

public:
    class XItemMgt : public DualPart<IOPCItemMgtDisp> {
    public:
        explicit XItemMgt(OPCGroup* owner) : DualPart(owner, &owner->m_pTypeInfoItemMgt) {}
        STDMETHODIMP get_Count(LONG* Count) override;
        STDMETHODIMP get__NewEnum(IUnknown** Enum) override;
        STDMETHODIMP Item(VARIANT ServerHandle, IDispatch** ItemObject) override;
        STDMETHODIMP AddItems(LONG Count, VARIANT ItemIDs, VARIANT ActiveStates, VARIANT ClientHandles,
                              VARIANT* ServerHandles, VARIANT* Errors, VARIANT* ItemObjects, VARIANT AccessPaths,
                              VARIANT RequestedDataTypes, LONG Reserved, VARIANT* CanonicalDataTypes,
                              VARIANT* AccessRights) override;
        STDMETHODIMP ValidateItems(LONG Count, VARIANT ItemIDs, VARIANT* Errors, VARIANT AccessPaths,
                                   VARIANT RequestedDataTypes, VARIANT BlobUpdate, LONG Reserved,
                                   VARIANT* CanonicalDataTypes, VARIANT* AccessRights) override;
        STDMETHODIMP RemoveItems(LONG Count, VARIANT ServerHandles, VARIANT* Errors, short Force) override;
        STDMETHODIMP SetActiveState(LONG Count, VARIANT ServerHandles, VARIANT_BOOL Active, VARIANT* Errors) override;
        STDMETHODIMP SetClientHandles(LONG Count, VARIANT ServerHandles, VARIANT ClientHandles,
                                      VARIANT* Errors) override;
        STDMETHODIMP SetDatatypes(LONG Count, VARIANT ServerHandles, VARIANT RequestedDataTypes,
                                  VARIANT* Errors) override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    class XGroupState : public DualPart<IOPCGroupStateMgtDisp> {
    public:
        explicit XGroupState(OPCGroup* owner) : DualPart(owner, &owner->m_pTypeInfoGroupState) {}
        STDMETHODIMP get_Active(VARIANT_BOOL* Active) override;
        STDMETHODIMP put_Active(VARIANT_BOOL Active) override;
        STDMETHODIMP get_ClientHandle(LONG* ClientHandle) override;
        STDMETHODIMP put_ClientHandle(LONG ClientHandle) override;
        STDMETHODIMP get_ServerHandle(LONG* ServerHandle) override;
        STDMETHODIMP get_Name(BSTR* Name) override;
        STDMETHODIMP put_Name(BSTR Name) override;
        STDMETHODIMP get_UpdateRate(LONG* UpdateRate) override;
        STDMETHODIMP put_UpdateRate(LONG UpdateRate) override;
        STDMETHODIMP get_TimeBias(LONG* TimeBias) override;
        STDMETHODIMP put_TimeBias(LONG TimeBias) override;
        STDMETHODIMP get_PercentDeadband(float* PercentDeadband) override;
        STDMETHODIMP put_PercentDeadband(float PercentDeadband) override;
        STDMETHODIMP get_LCID(LONG* LCID) override;
        STDMETHODIMP put_LCID(LONG LCID) override;
        STDMETHODIMP CloneGroup(VARIANT Name, IDispatch** Clone) override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    class XPublicGroupState : public DualPart<IOPCPublicGroupStateMgtDisp> {
    public:
        explicit XPublicGroupState(OPCGroup* owner)
            : DualPart(owner, &owner->m_pTypeInfoGroupState, &owner->m_pTypeInfoPublicGroupState) {}
        STDMETHODIMP GetState(LONG Unused) override;
        STDMETHODIMP MoveToPublic() override;
    };

    class XSyncIO : public DualPart<IOPCSyncIODisp> {
    public:
        explicit XSyncIO(OPCGroup* owner) : DualPart(owner, &owner->m_pTypeInfoSyncIO) {}
        STDMETHODIMP Read(short Source, LONG Count, VARIANT ServerHandles, VARIANT* Values, VARIANT* Qualities,
                          VARIANT* TimeStamps, VARIANT* Errors) override;
        STDMETHODIMP Write(LONG Count, VARIANT ServerHandles, VARIANT Values, VARIANT* Errors) override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    class XAsyncIO : public DualPart<IOPCAsyncIODisp> {
    public:
        explicit XAsyncIO(OPCGroup* owner) : DualPart(owner, &owner->m_pTypeInfoAsyncIO) {}
        STDMETHODIMP RegisterCallback(LONG Kind, IDispatch* Callback, LONG* Cookie) override;
        STDMETHODIMP UnregisterCallback(LONG Cookie) override;
        STDMETHODIMP Read(short Source, LONG Count, VARIANT ServerHandles, VARIANT* Errors,
                          LONG* TransactionID) override;
        STDMETHODIMP Write(LONG Count, VARIANT ServerHandles, VARIANT Values, VARIANT* Errors,
                           LONG* TransactionID) override;
        STDMETHODIMP Cancel(LONG TransactionID) override;
        STDMETHODIMP Refresh(short Source, LONG* TransactionID) override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    class XAdviseSink : public PartBase<IAdviseSink> {
    public:
        explicit XAdviseSink(OPCGroup* owner) : PartBase(owner) {}
        STDMETHODIMP_(void) OnDataChange(FORMATETC* pFormatetc, STGMEDIUM* pStgmed) override;
        STDMETHODIMP_(void) OnViewChange(DWORD dwAspect, LONG lindex) override;
        STDMETHODIMP_(void) OnRename(IMoniker* pmk) override;
        STDMETHODIMP_(void) OnSave() override;
        STDMETHODIMP_(void) OnClose() override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    class XEnum : public PartBase<IEnumVARIANT> {
    public:
        explicit XEnum(OPCGroup* owner) : PartBase(owner) {}
        STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
        STDMETHODIMP Skip(ULONG celt) override;
        STDMETHODIMP Reset() override;
        STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override;
        OPCGroup* Group() const { return static_cast<OPCGroup*>(m_pOwner); }
    };

    XItemMgt& ItemMgtPart() { return m_xItemMgt; }
    XGroupState& GroupStatePart() { return m_xGroupState; }
    XPublicGroupState& PublicGroupStatePart() { return m_xPublicGroupState; }
    XSyncIO& SyncIOPart() { return m_xSyncIO; }
    XAsyncIO& AsyncIOPart() { return m_xAsyncIO; }
    XAdviseSink& AdviseSinkPart() { return m_xAdviseSink; }
    XEnum& EnumPart() { return m_xEnum; }

private:
    // Tests stage awaited transactions and an adopted connection through it
    // (tests/support/GroupTestAccess.h); nothing else reaches these members.
    friend struct GroupTestAccess;

    void InitDefaults();
    // Disconnect's first and last steps.
    void RemoveAllItems();
    void DropCallbackReferences();

    // The memory of m_mapItems' entries; declared first, so it outlives
    // the table.
    ItemNodePool m_itemNodes;
    ItemMap m_mapItems{0, std::hash<DWORD>(), std::equal_to<DWORD>(), ItemMap::allocator_type(&m_itemNodes)};
    CallbackMap m_mapCallbacks;
    std::unordered_set<DWORD> m_mapReadTransactions;
    std::unordered_set<DWORD> m_mapWriteTransactions;
    DWORD m_dwNextCookie = 1;
    DWORD m_dwUpdateRate = 0;
    VARIANT_BOOL m_bActive = 0;
    OPCHANDLE m_hClientGroup = 0;
    std::wstring m_strName;
    float m_fPercentDeadband = 0.0f;
    DWORD m_dwLCID = 0;
    LONG m_lTimeBias = 0;
    ComPtr<IOPCServer> m_pOPCServer;
    GroupOwner* m_pOwner = nullptr;
    ComPtr<IOPCItemMgt> m_pItemMgt;
    OPCHANDLE m_hServerGroup = 0;
    DWORD m_dwConnDataTime = 0;
    DWORD m_dwConnWriteComplete = 0;
    ComPtr<IDataObject> m_pDataObject;
    // The object both advises are made with; one reference, held while the
    // group is connected (see group/AdviseSink.h).
    ComPtr<GroupAdviseSink> m_pAdviseSink;
    IDispatch* m_pDispatch = nullptr;
    ItemEnumPosition m_posEnum;
    // Carried by every stream copy the advise sink posts; the window's
    // handler decodes a copy only for the live group with this same tag.
    DWORD m_dwNotifyTag = NewGroupNotifyTag();
    // Subscription updates merged by the advise sink while an earlier one
    // of this group waits to be delivered; shared with the sink object,
    // which may outlive the group, and guarded by a lock of its own.
    std::shared_ptr<UpdateMailbox> m_pMailbox = std::make_shared<UpdateMailbox>();
    // The arrays of the data-change notices, kept between deliveries; made
    // by the first fan-out.
    std::shared_ptr<NoticeArrays> m_pNoticeArrays;
    ComPtr<ITypeInfo> m_pTypeInfoGroupState;
    ComPtr<ITypeInfo> m_pTypeInfoItemMgt;
    ComPtr<ITypeInfo> m_pTypeInfoSyncIO;
    ComPtr<ITypeInfo> m_pTypeInfoAsyncIO;
    // Invoke of the public-group-state part dispatches through this one, so
    // no dispatch identifier can reach a member that interface lacks; its
    // lookups answer with m_pTypeInfoGroupState.
    ComPtr<ITypeInfo> m_pTypeInfoPublicGroupState;

    XEnum m_xEnum;
    XAdviseSink m_xAdviseSink;
    XItemMgt m_xItemMgt;
    XGroupState m_xGroupState;
    XPublicGroupState m_xPublicGroupState;
    XSyncIO m_xSyncIO;
    XAsyncIO m_xAsyncIO;
};

}  // namespace talvorn
