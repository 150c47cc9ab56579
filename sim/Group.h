// A group of one client connection.
//
// GroupCore holds the group's state: its settings, its items (keyed by server
// handle, so iteration follows the order items were added), its advise
// connections, the queue of pending asynchronous transactions and its worker
// thread. SimGroup is the COM object the client holds; it owns one
// reference to the core and removes it when the client lets go.
//
// Every call into the client (OnDataChange, the release of its sinks)
// happens on the group's own worker thread, never on an RPC thread and never
// under the group lock: Wine delivers a cross-process
// OnDataChange synchronously, so a client that does not dispatch its
// messages blocks the thread that notifies it, and only that thread. The one
// worker per group also keeps the group's updates and completions in order.
// The worker starts with the first DAdvise, holds its own reference to the
// core, and ends after the group is removed.
//
// Threading: the interface members run on any RPC thread; m_lock guards all
// state below it. Lock order: connection, group, address space.
#pragma once
#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AddressSpace.h"
#include "Com.h"
#include "Connection.h"
#include "Enumerators.h"
#include "Objects.h"
#include "Streams.h"
#include "opcda.h"

namespace talvorn::sim {

struct GroupItem {
    OPCHANDLE hServer = 0;
    OPCHANDLE hClient = 0;
    const ItemDef* def = nullptr;
    std::wstring accessPath;
    bool active = false;
    VARTYPE requested = VT_EMPTY;  // VT_EMPTY: the canonical type
};

// What the client of one data advise last got of one item, kept by the
// worker for its subscription updates.
struct SentValue {
    WORD quality = 0;
    Variant value;
};

class GroupCore : public std::enable_shared_from_this<GroupCore> {
public:
    GroupCore(std::shared_ptr<Connection> connection, OPCHANDLE hServerGroup, GroupParams params);
    ~GroupCore();

    OPCHANDLE ServerHandle() const { return m_hServerGroup; }
    const std::shared_ptr<Connection>& connection() const { return m_connection; }
    // Stops the group: no more notifications, sinks handed to the worker
    // for release, every later member call fails with E_FAIL.
    void Remove();
    bool IsRemoved();
    void SetNameLocked(const std::wstring& name);  // called by Connection under its lock
    GroupParams Params();
    void CopyItemsTo(GroupCore* target);
    // Whether a worker of this group has been inside one call into its
    // client for longer than a second.
    bool IsStalled(int64_t now) const;

    // IOPCItemMgt
    HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results, HRESULT** errors);
    HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate, OPCITEMRESULT** results, HRESULT** errors);
    HRESULT RemoveItems(DWORD count, OPCHANDLE* handles, HRESULT** errors);
    HRESULT SetActiveState(DWORD count, OPCHANDLE* handles, BOOL active, HRESULT** errors);
    HRESULT SetClientHandles(DWORD count, OPCHANDLE* handles, OPCHANDLE* clients, HRESULT** errors);
    HRESULT SetDatatypes(DWORD count, OPCHANDLE* handles, VARTYPE* types, HRESULT** errors);
    HRESULT CreateEnumerator(REFIID riid, IUnknown** out);
    // IOPCGroupStateMgt
    HRESULT GetState(DWORD* rate, BOOL* active, LPWSTR* name, LONG* timeBias, FLOAT* deadband, DWORD* lcid,
                     OPCHANDLE* hClientGroup, OPCHANDLE* hServerGroup);
    HRESULT SetState(DWORD* requestedRate, DWORD* revisedRate, BOOL* active, LONG* timeBias, FLOAT* deadband,
                     DWORD* lcid, OPCHANDLE* hClientGroup);
    HRESULT SetName(LPCWSTR name);
    HRESULT CloneGroup(LPCWSTR name, REFIID riid, IUnknown** out);
    // IOPCSyncIO
    HRESULT SyncRead(OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** values, HRESULT** errors);
    HRESULT SyncWrite(DWORD count, OPCHANDLE* handles, VARIANT* values, HRESULT** errors);
    // IOPCAsyncIO
    HRESULT AsyncRead(DWORD connection, OPCDATASOURCE source, DWORD count, OPCHANDLE* handles, DWORD* transaction,
                      HRESULT** errors);
    HRESULT AsyncWrite(DWORD connection, DWORD count, OPCHANDLE* handles, VARIANT* values, DWORD* transaction,
                       HRESULT** errors);
    HRESULT Refresh(DWORD connection, OPCDATASOURCE source, DWORD* transaction);
    HRESULT Cancel(DWORD transaction);
    // IDataObject
    HRESULT DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection);
    HRESULT DUnadvise(DWORD connection);

private:
    struct Advise {
        DWORD id;
        CLIPFORMAT format;
        ComPtr<IAdviseSink> sink;
        // Data formats: what this connection last got, by server handle.
        // Each connection has its own, so that a new one (which gets every
        // item at once) resends nothing to the others. An item without an
        // entry is sent at the next update.
        std::map<OPCHANDLE, SentValue> sent = {};
    };
    struct Job {
        enum Kind { Read, Refresh, Write } kind;
        DWORD transaction;
        DWORD advise;
        OPCDATASOURCE source;
        int64_t due;
        std::vector<OPCHANDLE> handles;
        std::vector<Variant> values;  // writes
    };
    // One notification ready to go to one advise.
    struct Delivery {
        DWORD advise;
        CLIPFORMAT format;
        std::vector<BYTE> stream;
        bool update;  // a subscription update (counts for GetStatus)
        DWORD values; // item values of a data stream (Stats::itemValuesSent); 0 for writes
    };

    HRESULT AddOrValidate(DWORD count, OPCITEMDEF* items, bool add, OPCITEMRESULT** results, HRESULT** errors);
    // Sampling, under m_lock.
    GroupItem* FindItemLocked(OPCHANDLE h);
    void ReadItemLocked(const GroupItem& item, OPCDATASOURCE source, int64_t now, StreamItem* out, HRESULT* error);
    HRESULT ValidateDefLocked(const OPCITEMDEF& def, const ItemDef** found);
    const Advise* FindAdviseLocked(DWORD id) const;
    // Every connection sends the item (all items when h is null) at the
    // next update, whatever its value.
    void ResendLocked(const OPCHANDLE* h);
    bool HasDataAdviseLocked() const;
    void BuildUpdateLocked(int64_t now, std::vector<Delivery>* out);
    void StartWorkerLocked();

    // Worker thread.
    static DWORD WINAPI WorkerMain(void* param);
    void WorkerLoop();
    void RunJob(Job& job, std::vector<Delivery>* out);
    void Deliver(const Delivery& d);

    const std::shared_ptr<Connection> m_connection;
    const OPCHANDLE m_hServerGroup;

    mutable std::mutex m_lock;
    std::condition_variable m_callDone;  // signalled when a delivery returns
    GroupParams m_params;
    bool m_removed = false;
    std::map<OPCHANDLE, GroupItem> m_items;
    std::vector<Advise> m_advises;
    std::deque<Job> m_jobs;  // in due order
    std::vector<ComPtr<IAdviseSink>> m_releaseLater;
    bool m_workerStarted = false;
    bool m_stop = false;
    int64_t m_nextTick = 0;
    DWORD m_inFlightAdvise = 0;
    std::atomic<int64_t> m_callStart{0};  // ticks since start + 1 while calling the client; 0 otherwise
    HANDLE m_wake;
};

class SimGroup final : public IOPCItemMgt,
                       public IOPCGroupStateMgt,
                       public IOPCPublicGroupStateMgt,
                       public IOPCSyncIO,
                       public IOPCAsyncIO,
                       public IDataObject,
                       public ObjectBase {
public:
    explicit SimGroup(std::shared_ptr<GroupCore> core);
    ~SimGroup() override;
    IUnknown* Identity() override { return static_cast<IOPCItemMgt*>(this); }
    const std::shared_ptr<GroupCore>& core() const { return m_core; }
    SIM_IUNKNOWN_DECL

    // IOPCItemMgt
    STDMETHODIMP AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override;
    STDMETHODIMP ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                               OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) override;
    STDMETHODIMP RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    STDMETHODIMP SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    STDMETHODIMP SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) override;
    STDMETHODIMP SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) override;
    STDMETHODIMP CreateEnumerator(REFIID riid, LPUNKNOWN* ppUnk) override;
    // IOPCGroupStateMgt
    STDMETHODIMP GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                          DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) override;
    STDMETHODIMP SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                          FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    STDMETHODIMP SetName(LPCWSTR szName) override;
    STDMETHODIMP CloneGroup(LPCWSTR szName, REFIID riid, LPUNKNOWN* ppUnk) override;
    // IOPCPublicGroupStateMgt: this server has no public groups.
    STDMETHODIMP GetState(BOOL* pPublic) override;
    STDMETHODIMP MoveToPublic() override;
    // IOPCSyncIO
    STDMETHODIMP Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                      HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;
    // IOPCAsyncIO
    STDMETHODIMP Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                      DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                       DWORD* pTransactionID, HRESULT** ppErrors) override;
    STDMETHODIMP Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) override;
    STDMETHODIMP Cancel(DWORD dwTransactionID) override;
    // IDataObject: only the advise part; the stream formats have no GetData.
    STDMETHODIMP GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
    STDMETHODIMP GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
    STDMETHODIMP QueryGetData(FORMATETC* pformatetc) override;
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
    STDMETHODIMP SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
    STDMETHODIMP EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
    STDMETHODIMP DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
    STDMETHODIMP DUnadvise(DWORD dwConnection) override;
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

private:
    const std::shared_ptr<GroupCore> m_core;
};

// Update rate the server uses for a requested one (clamped to the
// configured minimum, rounded up to the configured step).
DWORD ReviseUpdateRate(DWORD requested);

}  // namespace talvorn::sim

namespace talvorn::sim {
// Recounts Stats::stalled over all live groups; the main thread calls it
// periodically.
void UpdateStalledCount();
}  // namespace talvorn::sim
