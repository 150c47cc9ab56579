// OPCServer: the object a client gets from the class factory; one object
// per connection to an OPC Data Access server.
//
// Ownership:
// - m_pOPCServer: one reference to the wrapped OPC server, null when no
//   connection was made;
// - m_listGroups: one reference to each group's dispatch interface (its
//   m_pDispatch), owned by the group's entry (ListedGroup) and given back
//   when the group is removed or at final release, where every listed group
//   is disconnected and removed from the OPC server;
// - m_pServerStatus: the last status record, task memory owned here (record
//   and its szVendorInfo);
// - m_pEnumBrowse: one reference to the last browse result;
// - m_hWndNotify: the hidden notification window made by the first AddGroup,
//   destroyed at final release.
// The interface hook hands out the OPC server's own IOPCServer,
// IOPCServerPublicGroups and IOPCBrowseServerAddressSpace; those references
// are the wrapped server's, not this object's.
//
// Threading: no locks. Construction, the dual interfaces and final release
// run on the client's apartment thread; the window messages (posted stream
// copies) run on the thread that made the first AddGroup, whenever it
// dispatches messages, and so do all client callbacks.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <list>
#include <memory>
#include <vector>

#include "frame/CmdTarget.h"
#include "frame/ComPtr.h"
#include "frame/DualPart.h"
#include "group/GroupOwner.h"
#include "notify/StreamMessages.h"
#include "notify/StreamTypes.h"
#include "opcda.h"
#include "server/ListedGroup.h"
#include "talvorn.h"

namespace talvorn {

class OPCGroup;
struct DataChangeNotice;
struct WriteCompleteNotice;
struct PostedStream;

// Frees a status record of the OPC server and its vendor text, both task
// memory.
struct StatusRecordFree {
    void operator()(OPCSERVERSTATUS* record) const;
};
using StatusRecord = std::unique_ptr<OPCSERVERSTATUS, StatusRecordFree>;

// Window messages of the notification window.
// kMsgDataStream and kMsgWriteComplete: see notify/StreamMessages.h.
const UINT kMsgDeliverWaiting = WM_USER + 3;   // no parameters: deliver the next waiting stream

class OPCServer : public CmdTarget, public GroupOwner {
public:
    // Connects to the OPC server of class clsidRequested (the class the
    // module was asked for) in the local-server context; a failure leaves
    // an object without a connection, which says why when asked.
    explicit OPCServer(const CLSID& clsidRequested);
    ~OPCServer() override;

    // Appends a group at the tail of m_listGroups (AddGroup, CloneGroup),
    // the entry taking a reference of its own on the group; the caller then
    // sets the group's m_pDispatch.
    void AddGroupToList(OPCGroup* group) override;
    bool HoldsGroup(const OPCGroup* group) const;
    HWND NotifyWindow() const override { return m_hWndNotify; }
    StreamLayout RegisteredStreamLayout() const override { return m_streamLayoutRegistered; }
    IDispatch* GetIDispatch() override { return &m_xServer; }

    // Window-message handlers (the object's message map).
    LRESULT OnDataStreamMessage(WPARAM wParam, LPARAM lParam);
    LRESULT OnWriteCompleteMessage(WPARAM wParam, LPARAM lParam);
    LRESULT OnDeliverWaitingMessage();

    // A posted stream copy on its way to its group's decoder.
    struct WaitingStream {
        UINT message;          // kMsgDataStream or kMsgWriteComplete
        WPARAM group;          // as posted: checked against the group list before use
        PostedStream* copy;    // owned by the queue until delivered
    };
    // Takes over copy, queues it behind what waits, and delivers the next
    // stream unless a delivery is running.
    void AcceptStream(UINT message, WPARAM group, PostedStream* copy);
    void DeliverNextWaiting();
    void FreeWaitingStreams();

    // Invokers of the client callbacks; each takes over the notice.
    void InvokeOnDataChange(std::unique_ptr<DataChangeNotice> notice) override;
    void InvokeOnAsyncWriteComplete(std::unique_ptr<WriteCompleteNotice> notice) override;

    // Creates the notification window on first use and attaches it to this
    // object (a step of AddGroup); failures are reported by message box only.
    void EnsureNotifyWindow();
    // Destroys the notification window (final release), or, on a thread
    // other than the window's, detaches it and has its own thread close it.
    void DestroyNotifyWindow();

    // Every removal from m_listGroups goes through here: a cursor standing
    // on the removed node (m_posGroupEnum or a clone's) moves to the next
    // node first, so no cursor ever refers to a removed node. The entry's
    // reference comes back to the caller, who releases it when the group
    // may end.
    ComPtr<IDispatch> UnlinkGroup(GroupList::iterator it);
    // A clone's cursor takes part in UnlinkGroup from registration until it
    // is unregistered. Registering may throw std::bad_alloc, and then
    // registers nothing.
    void RegisterGroupCursor(GroupList::iterator* cursor);
    void UnregisterGroupCursor(GroupList::iterator* cursor);
    // The listed groups in list order, for enumerators, and a cursor on the
    // first of them.
    const GroupList& Groups() const { return m_listGroups; }
    GroupList::iterator FirstGroup() { return m_listGroups.begin(); }
    // The cursors of the group enumerator's clones, as registered.
    const std::vector<GroupList::iterator*>& GroupCursors() const { return m_vecGroupCursors; }
    // Streams that wait for the running delivery to return.
    const std::list<WaitingStream>& WaitingStreams() const { return m_queueWaiting; }

    // The wrapped OPC server, null without a connection; the last status
    // record it gave, null when none is held; the last browse result.
    IOPCServer* ServerInterface() const { return m_pOPCServer.get(); }
    const OPCSERVERSTATUS* Status() const { return m_pServerStatus.get(); }
    IEnumString* BrowseResult() const { return m_pEnumBrowse.get(); }
    // The type information of the parts; null without the type library.
    ITypeInfo* ServerTypeInfo() const { return m_pTypeInfoServer.get(); }
    ITypeInfo* BrowseTypeInfo() const { return m_pTypeInfoBrowse.get(); }
    ITypeInfo* PublicGroupsTypeInfo() const { return m_pTypeInfoPublicGroups.get(); }

    // Frees the held status record and fetches a new one; true when a
    // record is held afterwards. GetStatus's answer goes to *hrStatus when
    // asked for, so a status call that timed out is not taken for a
    // server that gave no record.
    bool RefetchStatus(HRESULT* hrStatus = nullptr);
    void FreeStatus();

    // E_FAIL for a member that needs the connection, with the reason.
    HRESULT NotConnected(REFIID iid);
    // E_FAIL for a status member: no connection, or no status record;
    // hrStatus (GetStatus's answer) RPC_E_TIMEOUT is passed on as it is.
    HRESULT NoStatus(REFIID iid, HRESULT hrStatus = S_OK);
    BSTR DescribeFailure(HRESULT hr) override;

    // Subclassed window procedure of the notification window.
    static LRESULT CALLBACK NotifyWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT OrphanWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

protected:
    void OnFinalRelease() override;
    HRESULT GetInterfaceHook(REFIID riid, void** ppv) override;
    const InterfaceEntry* GetInterfaceMap(size_t* count) const override;

public:
    class XServer : public DualPart<IOPCServerDisp> {
    public:
        explicit XServer(OPCServer* owner) : DualPart(owner, &owner->m_pTypeInfoServer) {}
        STDMETHODIMP get_Count(LONG* Count) override;
        STDMETHODIMP get__NewEnum(IUnknown** Enum) override;
        STDMETHODIMP get_StartTime(DATE* StartTime) override;
        STDMETHODIMP get_CurrentTime(DATE* CurrentTime) override;
        STDMETHODIMP get_LastUpdateTime(DATE* LastUpdateTime) override;
        STDMETHODIMP get_MajorVersion(short* MajorVersion) override;
        STDMETHODIMP get_MinorVersion(short* MinorVersion) override;
        STDMETHODIMP get_BuildNumber(short* BuildNumber) override;
        STDMETHODIMP get_VendorInfo(BSTR* VendorInfo) override;
        STDMETHODIMP GetGroupByHandle(VARIANT ServerGroupHandle, IDispatch** Group) override;
        STDMETHODIMP AddGroup(BSTR Name, VARIANT_BOOL Active, LONG RequestedUpdateRate, LONG ClientGroupHandle,
                              float* PercentDeadband, LONG LCID, LONG* ServerGroupHandle, LONG* RevisedUpdateRate,
                              VARIANT* TimeBias, IDispatch** Group) override;
        STDMETHODIMP GetErrorString(LONG ErrorCode, LONG Locale, BSTR* ErrorString) override;
        STDMETHODIMP GetGroupByName(BSTR Name, IDispatch** Group) override;
        STDMETHODIMP RemoveGroup(LONG ServerGroupHandle, VARIANT_BOOL Force) override;
        STDMETHODIMP Reserved1(LONG Unused) override;
        STDMETHODIMP Reserved2(LONG Unused) override;
        STDMETHODIMP Reserved3(LONG Unused1, LONG Unused2) override;
        OPCServer* Server() const { return static_cast<OPCServer*>(m_pOwner); }
    };

    class XPublicGroups : public DualPart<IOPCServerPublicGroupsDisp> {
    public:
        explicit XPublicGroups(OPCServer* owner)
            : DualPart(owner, &owner->m_pTypeInfoServer, &owner->m_pTypeInfoPublicGroups) {}
        STDMETHODIMP GetPublicGroupByName(LONG Unused1, LONG Unused2) override;
        STDMETHODIMP RemovePublicGroup(LONG Unused1, LONG Unused2) override;
    };

    class XBrowse : public DualPart<IOPCBrowseServerAddressSpaceDisp> {
    public:
        explicit XBrowse(OPCServer* owner) : DualPart(owner, &owner->m_pTypeInfoBrowse) {}
        STDMETHODIMP get__NewEnum(IUnknown** Enum) override;
        STDMETHODIMP QueryOrganization(LONG* NameSpaceType) override;
        STDMETHODIMP ChangeBrowsePosition(LONG BrowseDirection, BSTR Name) override;
        STDMETHODIMP BrowseOPCItemIDs(LONG BrowseFilterType, BSTR FilterCriteria, VARIANT DataTypeFilter,
                                      LONG AccessRightsFilter) override;
        STDMETHODIMP GetItemID(BSTR ItemDataID, BSTR* ItemID) override;
        STDMETHODIMP BrowseAccessPaths(BSTR ItemID) override;
        OPCServer* Server() const { return static_cast<OPCServer*>(m_pOwner); }
    };

    class XGroupEnum : public PartBase<IEnumVARIANT> {
    public:
        explicit XGroupEnum(OPCServer* owner) : PartBase(owner) {}
        STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override;
        STDMETHODIMP Skip(ULONG celt) override;
        STDMETHODIMP Reset() override;
        STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override;
        OPCServer* Server() const { return static_cast<OPCServer*>(m_pOwner); }
    };

    // The object's dual-interface parts and its group enumerator.
    XServer& ServerPart() { return m_xServer; }
    XPublicGroups& PublicGroupsPart() { return m_xPublicGroups; }
    XBrowse& BrowsePart() { return m_xBrowse; }
    XGroupEnum& GroupEnumPart() { return m_xGroupEnum; }

private:
    // The last browse result: dropped as a new browse starts, and kept
    // only from a browse that succeeded.
    void DropBrowseResult();
    void HoldBrowseResult(HRESULT hr, ComPtr<IEnumString>* result);

    // Streams wait here, in arrival order, while one of this object's
    // deliveries (decoding and the callbacks it makes) is running: a callback
    // or a failure box that dispatches messages must not start the next
    // delivery inside its own, or every update would nest one level deeper.
    // One waiting stream is delivered per dispatched message, so the
    // client's own message loop runs between deliveries.
    // A list: unlike a deque, an empty one allocates nothing at construction.
    std::list<WaitingStream> m_queueWaiting;
    int m_nDelivering = 0;
    bool m_bDeliverPosted = false;   // a kMsgDeliverWaiting is on its way
    GroupList m_listGroups;
    ComPtr<IOPCServer> m_pOPCServer;
    StatusRecord m_pServerStatus;
    // The writer layout of the registered server image, read at connection:
    // what this connection's groups read streams in until one decides.
    StreamLayout m_streamLayoutRegistered = StreamLayout::Unknown;
    HWND m_hWndNotify = nullptr;
    ComPtr<IEnumString> m_pEnumBrowse;
    // The group enumerator's cursor: the node returned next; end() is null.
    GroupList::iterator m_posGroupEnum;
    // The cursors of the group enumerator's clones, each registered by its
    // clone while the clone lives (a clone holds a reference on this object,
    // so it never outlives the list).
    std::vector<GroupList::iterator*> m_vecGroupCursors;
    ComPtr<ITypeInfo> m_pTypeInfoServer;
    ComPtr<ITypeInfo> m_pTypeInfoBrowse;
    // Invoke of the public-groups part dispatches through this one, so no
    // dispatch identifier can reach a member that interface lacks; its
    // lookups answer with m_pTypeInfoServer.
    ComPtr<ITypeInfo> m_pTypeInfoPublicGroups;
    // Why there is no connection, kept from construction: the step that
    // failed and its HRESULT. Members still answer E_FAIL, but describe it.
    const wchar_t* m_pszConnectFailure = nullptr;
    HRESULT m_hrConnect = S_OK;
    WNDPROC m_pfnSuperWndProc = nullptr;

    XGroupEnum m_xGroupEnum;
    XServer m_xServer;
    XPublicGroups m_xPublicGroups;
    XBrowse m_xBrowse;
};

}  // namespace talvorn
