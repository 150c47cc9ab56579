// OPCServer: the object a client gets from the class factory; one object
// per connection to an OPC Data Access server.
//
// Ownership:
// - m_pOPCServer: one reference to the wrapped OPC server, null when no
//   connection was made;
// - m_listGroups: one reference to each group's dispatch interface (its
//   m_pDispatch), given back when the group is removed or at final release,
//   where every listed group is disconnected and removed from the OPC server;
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
#include <vector>

#include "frame/CmdTarget.h"
#include "frame/DualPart.h"
#include "module/ModuleIds.h"
#include "opcda.h"

namespace talvorn {

class OPCGroup;
struct DataChangeNotice;
struct WriteCompleteNotice;
struct PostedStream;

// Window messages of the notification window.
const UINT kMsgDataStream = WM_USER + 1;       // wParam group, lParam PostedStream*
const UINT kMsgWriteComplete = WM_USER + 2;    // wParam group, lParam PostedStream*
const UINT kMsgDeliverWaiting = WM_USER + 3;   // no parameters: deliver the next waiting stream

class OPCServer : public CmdTarget {
public:
    OPCServer();
    ~OPCServer() override;

    // Appends a group at the tail of m_listGroups (AddGroup, CloneGroup);
    // the caller then sets the group's m_pDispatch.
    void AddGroupToList(OPCGroup* group);
    bool HoldsGroup(const OPCGroup* group) const;
    HWND NotifyWindow() const { return m_hWndNotify; }
    IDispatch* GetIDispatch() { return &m_xServer; }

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
    // Takes over copy, queues it behind what waits, and delivers the next
    // stream unless a delivery is running.
    void AcceptStream(UINT message, WPARAM group, PostedStream* copy);
    void DeliverNextWaiting();
    void FreeWaitingStreams();

    // Invokers of the client callbacks; each takes over the notice and frees
    // it (with its arrays) on every path.
    void InvokeOnDataChange(DataChangeNotice* notice);
    void InvokeOnAsyncWriteComplete(WriteCompleteNotice* notice);

    // Creates the notification window on first use and attaches it to this
    // object (a step of AddGroup); failures are reported by message box only.
    void EnsureNotifyWindow();
    // Destroys the notification window (final release), or, on a thread
    // other than the window's, detaches it and has its own thread close it.
    void DestroyNotifyWindow();

    std::list<OPCGroup*> m_listGroups;
    IOPCServer* m_pOPCServer = nullptr;
    OPCSERVERSTATUS* m_pServerStatus = nullptr;
    HWND m_hWndNotify = nullptr;
    IEnumString* m_pEnumBrowse = nullptr;
    // The group enumerator's cursor: the node returned next; end() is null.
    std::list<OPCGroup*>::iterator m_posGroupEnum;
    // The cursors of the group enumerator's clones, each registered by its
    // clone while the clone lives (a clone holds a reference on this object,
    // so it never outlives the list).
    std::vector<std::list<OPCGroup*>::iterator*> m_vecGroupCursors;
    // Every removal from m_listGroups goes through here: a cursor standing
    // on the removed node (m_posGroupEnum or a clone's) moves to the next
    // node first, so no cursor ever refers to a removed node.
    void UnlinkGroup(std::list<OPCGroup*>::iterator it);
    ITypeInfo* m_pTypeInfoServer = nullptr;
    ITypeInfo* m_pTypeInfoBrowse = nullptr;
    // Invoke of the public-groups part dispatches through this one, so no
    // dispatch identifier can reach a member that interface lacks; its
    // lookups answer with m_pTypeInfoServer.
    ITypeInfo* m_pTypeInfoPublicGroups = nullptr;

    // Frees the held status record and fetches a new one (GetStatus result
    // not examined); true when a record is held afterwards.
    bool RefetchStatus(HRESULT* hrStatus = nullptr);
    void FreeStatus();

    // Why there is no connection, kept from construction: the step that
    // failed and its HRESULT. Members still answer E_FAIL, but describe it.
    const wchar_t* m_pszConnectFailure = nullptr;
    HRESULT m_hrConnect = S_OK;
    // E_FAIL for a member that needs the connection, with the reason.
    HRESULT NotConnected(REFIID iid);
    // E_FAIL for a status member: no connection, or no status record.
    HRESULT NoStatus(REFIID iid, HRESULT hrStatus = S_OK);
    BSTR DescribeFailure(HRESULT hr) override;

    // Subclassed window procedure of the notification window.
    static LRESULT CALLBACK NotifyWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT OrphanWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    WNDPROC m_pfnSuperWndProc = nullptr;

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

    XGroupEnum m_xGroupEnum;
    XServer m_xServer;
    XPublicGroups m_xPublicGroups;
    XBrowse m_xBrowse;
};

}  // namespace talvorn
