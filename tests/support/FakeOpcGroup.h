// FakeOpcGroup: one group of the fake OPC server, created by
// IOPCServer::AddGroup or IOPCGroupStateMgt::CloneGroup. Its COM object
// answers IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO, IOPCAsyncIO,
// IDataObject and IOPCPublicGroupStateMgt (each can be refused); this class
// is the test-facing side: the group's state, its item table, its advises and
// transactions, what the test programs, and the stream deliveries.
//
// Defaults: AddItems accepts every item with server handles 1000, 1001, ...
// (canonical type VT_I4, access rights readable and writable; an empty item
// ID gets OPC_E_INVALIDITEMID); the handle-list methods answer S_OK per known
// handle and OPC_E_INVALIDHANDLE per unknown one (result S_FALSE then);
// SyncIO Read returns each item's value, quality and timestamp (VT_EMPTY,
// OPC_QUALITY_GOOD, DefaultTimeStamp() unless programmed); async calls return
// transaction ids 1, 2, ... and are recorded (Transactions()); DAdvise keeps
// the sink per format (the two stream formats and "OPCSTMFORMATDATA",
// TYMED_HGLOBAL only) and returns connections 1, 2, ...; GetState reports the
// public state fields below, SetState and SetName change them; CloneGroup
// makes a new inactive fake group with a copy of the items under server
// handles of its own (numbered on from the source's counter; the client
// handles are the source's); CreateEnumerator hands out an
// IEnumOPCItemAttributes over a snapshot of the items (S_FALSE when there
// are none). All returned arrays and strings are task memory.
//
// Programming (public members; set before the call):
//   g.itemRules[L"Bad.Item"].error = OPC_E_UNKNOWNITEMID;
//   g.itemRules[L"Tag1"].hServer = 7;            // chosen server handle
//   g.itemRules[L"Tag1"].value = OwnedVariant::Str(L"x");
//   g.addItems.omitErrors = true;                // S_OK without ppErrors
//   g.syncRead.errors[1001] = E_FAIL;            // per-item failure
//   g.syncRead.elements = 1;                     // fewer elements than asked
//   g.transactionIds = {5, 5};                   // duplicate transaction ids
//   g.dAdvise.refuse[CfWriteComplete()] = E_FAIL;
//   g.createEnumerator.hr = E_NOTIMPL;          // no item enumerator
//
// Deliveries (to the sink advised for a format, on the calling thread, as
// Wine delivers them synchronously):
//   g.DeliverStream(CfDataTime(), DataStreamBuilder()...Build());
//   g.CompleteRead(tid);  g.CompleteWrite(tid);  g.SendDataChange({1000});
//
// Ownership: shared; the COM object and the server's state hold it. While
// advised, the group holds one reference on each sink (as a real server
// does), released by DUnadvise or when the group's COM object ends.
// Threading: the test's apartment thread; DeliverStream may be called from
// another thread to play a server thread (the sink is called directly there).
#pragma once
#include <windows.h>
#include <objidl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/ComPtr.h"
#include "opcda.h"
#include "support/FakeCallLog.h"
#include "support/FakeIid.h"
#include "support/FakeOpcWorld.h"
#include "support/OwnedVariant.h"

namespace talvorn::test {

class FakeOpcServer;
class FakeGroupObject;

// One item in the fake group's table.
struct FakeItem {
    OPCHANDLE hServer = 0;
    std::wstring itemID;
    std::wstring accessPath;
    BOOL active = FALSE;
    OPCHANDLE hClient = 0;
    VARTYPE requestedType = VT_EMPTY;
    VARTYPE canonicalType = VT_I4;
    DWORD accessRights = OPC_READABLE | OPC_WRITEABLE;
    OwnedVariant value;
    WORD quality = OPC_QUALITY_GOOD;
    FILETIME timeStamp{};
};

// How AddItems/ValidateItems answer one item ID.
struct ItemRule {
    HRESULT error = S_OK;
    std::optional<OPCHANDLE> hServer;
    std::optional<VARTYPE> canonicalType;
    std::optional<DWORD> accessRights;
    std::optional<OwnedVariant> value;
    std::optional<WORD> quality;
    std::optional<FILETIME> timeStamp;
};

// A method that takes a handle list and returns per-item errors.
struct ListProgram {
    std::optional<HRESULT> hr;            // default: S_OK, S_FALSE when an element failed
    bool omitErrors = false;              // success without the error array
    std::optional<DWORD> elements;        // allocate this many elements, not dwCount
    std::map<OPCHANDLE, HRESULT> errors;  // per-handle answer instead of the table's
};

// AddItems / ValidateItems.
struct ResultsProgram {
    std::optional<HRESULT> hr;
    bool omitResults = false;
    bool omitErrors = false;
    std::optional<DWORD> elements;
};

struct FakeAdvise {
    DWORD connection = 0;
    UINT cfFormat = 0;
    DWORD advf = 0;
    ComPtr<IAdviseSink> sink;
};

struct FakeTransaction {
    DWORD id = 0;
    std::string kind;  // "Read", "Write", "Refresh"
    DWORD connection = 0;
    OPCDATASOURCE source = OPC_DS_CACHE;
    std::vector<OPCHANDLE> handles;
    std::vector<OwnedVariant> values;  // Write
    std::vector<HRESULT> errors;       // per handle, as returned
    bool cancelled = false;
};

// A notification crafted for negative tests: any format, any medium, null
// arguments.
struct FakeDelivery {
    UINT cfFormat = 0;
    DWORD tymed = TYMED_HGLOBAL;
    DWORD aspect = DVASPECT_CONTENT;
    std::vector<BYTE> bytes;
    bool nullFormatEtc = false;
    bool nullMedium = false;
    bool nullHGlobal = false;  // TYMED_HGLOBAL with hGlobal NULL
};

class FakeOpcGroup : public std::enable_shared_from_this<FakeOpcGroup> {
public:
    // ---- group state (as the server holds it; GetState reports it) ----
    std::wstring name;
    BOOL active = FALSE;
    DWORD updateRate = 0;
    OPCHANDLE hClientGroup = 0;
    LONG timeBias = 0;
    float percentDeadband = 0.0f;
    DWORD lcid = 0;
    OPCHANDLE hServerGroup = 0;
    bool removed = false;    // IOPCServer::RemoveGroup reached it
    bool isPublic = false;

    // ---- programming ----
    std::map<std::wstring, ItemRule> itemRules;
    ResultsProgram addItems;
    ResultsProgram validateItems;
    ListProgram removeItems;
    ListProgram setActiveState;
    ListProgram setClientHandles;
    ListProgram setDatatypes;
    struct : ListProgram {
        bool omitValues = false;
    } syncRead;
    ListProgram syncWrite;
    ListProgram asyncRead;
    ListProgram asyncWrite;
    struct {
        HRESULT hr = S_OK;
    } refresh;
    struct {
        std::optional<HRESULT> hr;  // default: S_OK for a pending transaction, E_FAIL otherwise
    } cancel;
    std::deque<DWORD> transactionIds;  // used first, then the counter
    DWORD nextTransactionId = 1;
    struct {
        HRESULT hr = S_OK;
        bool nullName = false;
    } getState;
    struct {
        HRESULT hr = S_OK;
        std::optional<DWORD> revisedUpdateRate;  // default: the requested rate
    } setState;
    struct {
        HRESULT hr = S_OK;
    } setName;
    struct {
        HRESULT hr = S_OK;
        bool nullInterface = false;
    } cloneGroup;
    struct {
        std::optional<HRESULT> hr;                 // default: S_OK, S_FALSE with no items
        std::set<OPCHANDLE> hidden;                // items the enumeration leaves out
        std::map<OPCHANDLE, OPCHANDLE> hClient;    // client handle reported instead
    } createEnumerator;
    struct {
        std::map<UINT, HRESULT> refuse;   // per clipboard format
        std::deque<DWORD> connections;    // used first, then the counter
        DWORD nextConnection = 1;
    } dAdvise;
    struct {
        std::optional<HRESULT> hr;  // default: S_OK for a known connection, OLE_E_NOCONNECTION
    } dUnadvise;
    struct {
        HRESULT getStateHr = S_OK;
        HRESULT moveToPublicHr = E_NOTIMPL;
    } publicStateMgt;
    OPCHANDLE nextItemHandle = 1000;

    void Refuse(REFIID iid) { m_refused.insert(iid); }
    void Allow(REFIID iid) { m_refused.erase(iid); }
    bool Refuses(REFIID iid) const { return m_refused.count(iid) != 0; }

    // ---- inspection ----
    const std::string& Label() const { return m_label; }
    FakeOpcWorld& World() { return *m_world; }
    const std::shared_ptr<FakeOpcWorld>& WorldPtr() const { return m_world; }
    FakeCallLog& Log() { return m_world->Log(); }
    bool Alive() const { return m_object != nullptr; }
    ULONG RefCount() const;
    std::map<OPCHANDLE, FakeItem>& Items() { return m_items; }
    FakeItem* FindItem(OPCHANDLE hServer);
    FakeItem* FindItemByID(const std::wstring& itemID);
    // Puts an item into the table as if AddItems had accepted it.
    FakeItem& AddItemDirect(OPCHANDLE hServer, const std::wstring& itemID, OPCHANDLE hClient = 0);
    const std::vector<FakeAdvise>& Advises() const { return m_advises; }
    bool HasAdvise(UINT cfFormat) const;
    DWORD ConnectionFor(UINT cfFormat) const;  // 0 when not advised
    const std::vector<FakeTransaction>& Transactions() const { return m_transactions; }
    FakeTransaction* FindTransaction(DWORD id);
    // The group's IOPCItemMgt with a new reference; empty once it ended.
    ComPtr<IOPCItemMgt> ItemMgt();

    // ---- deliveries ----
    // Calls OnDataChange of the sink advised for cfFormat with an HGLOBAL
    // medium holding `bytes`, and frees the medium afterwards (it stays the
    // server's). E_FAIL when no sink is advised for that format.
    HRESULT DeliverStream(UINT cfFormat, const std::vector<BYTE>& bytes);
    // The same with every part of the notification chosen.
    HRESULT Deliver(UINT sinkFormat, const FakeDelivery& delivery);
    // A data stream from the table: hClient = each item's client handle,
    // value, quality and timestamp from the item.
    std::vector<BYTE> BuildDataStream(DWORD transactionId, const std::vector<OPCHANDLE>& serverHandles) const;
    // Completion of a recorded async Read/Refresh (its handles; a Refresh
    // covers the active items) or Write (per-item errors as returned, S_OK
    // where none). E_FAIL for an unknown transaction.
    HRESULT CompleteRead(DWORD transactionId);
    HRESULT CompleteWrite(DWORD transactionId, std::map<OPCHANDLE, HRESULT> errors = {});
    // A subscription update (transaction 0) for the given items.
    HRESULT SendDataChange(const std::vector<OPCHANDLE>& serverHandles);

    // ---- for the fake objects ----
    FakeOpcGroup(std::shared_ptr<FakeOpcWorld> world, std::weak_ptr<FakeOpcServer> server, std::string label);
    std::shared_ptr<FakeOpcServer> Server() const { return m_server.lock(); }
    // A new COM object for this state; *ppUnknown receives its IUnknown.
    void CreateObject(IUnknown** ppUnknown);
    // QueryInterface on the live COM object without a log entry (the
    // server's own hand-out of riid); E_FAIL once the object ended.
    HRESULT QueryObject(REFIID riid, void** ppv);
    void ObjectEnded() { m_object = nullptr; }
    std::vector<FakeAdvise>& MutableAdvises() { return m_advises; }
    std::vector<FakeTransaction>& MutableTransactions() { return m_transactions; }
    DWORD TakeTransactionId();
    // A copy of rate, deadband, bias, LCID, client handle and items, the
    // items under new server handles.
    void CopyFrom(const FakeOpcGroup& other);

private:
    std::shared_ptr<FakeOpcWorld> m_world;
    std::weak_ptr<FakeOpcServer> m_server;
    std::string m_label;
    FakeGroupObject* m_object = nullptr;
    std::set<IID, IidLess> m_refused;
    std::map<OPCHANDLE, FakeItem> m_items;
    std::vector<FakeAdvise> m_advises;
    std::vector<FakeTransaction> m_transactions;
};

}  // namespace talvorn::test
