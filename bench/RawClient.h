// The raw path: a C++ client of the OPC DA 1.0 custom interfaces, doing
// the same work as the automation layer does for its client, and no more:
// AddItems (inactive) + SetClientHandles + SetActiveState, IOPCSyncIO::Read,
// and its own IAdviseSink that decodes the data streams into its own cache.
//
// Ownership: a RawGroup holds one reference on each interface of its OPC
// group and the sink's advise; Release() unadvises and removes the group.
// Threading: the bench's apartment thread; the sink is called on it while
// it dispatches messages (cross-process) or from inside the fake's Deliver.
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/Tally.h"
#include "frame/ComPtr.h"
#include "opcda.h"

namespace bench {

// What the raw client keeps per item: the server handle it must pass back,
// and its cache slot.
struct RawItem {
    OPCHANDLE hServer = 0;
    WORD wQuality = 0;
    FILETIME ftTimeStamp = {};
    VARIANT vValue;
};

class RawSink;

class RawGroup {
public:
    RawGroup() = default;
    ~RawGroup() { Release(); }
    RawGroup(const RawGroup&) = delete;
    RawGroup& operator=(const RawGroup&) = delete;

    HRESULT Create(IOPCServer* server, const wchar_t* name, BOOL active, DWORD updateRate);
    // The three calls the automation layer makes; the client handle of item
    // i is i. Fills items (one entry per ID, in order).
    HRESULT AddItems(const std::vector<std::wstring>& ids, BOOL active);
    HRESULT SetActive(BOOL active);
    // One synchronous read of every item; *checksum sums the values.
    HRESULT Read(OPCDATASOURCE source, LONGLONG* checksum);
    // Advises the "OPCSTMFORMATDATATIME" stream into tally.
    HRESULT Subscribe(SubscriptionTally* tally);
    // The same for several consumers, as a client with that many callbacks:
    // one advise (a server takes one per format and group), whose sink walks
    // each stream once per consumer. The item of client handle timeHandle
    // (-1: none) is the server's time item, read into the tallies' transit
    // times rather than noted; a delivery of fewer than `expected` other
    // items is a short one.
    HRESULT Subscribe(std::vector<SubscriptionTally*> consumers, LONG timeHandle, size_t expected);
    void Release();

    OPCHANDLE ServerHandle() const { return m_hServerGroup; }
    std::vector<RawItem>& Items() { return *m_items; }

private:
    talvorn::ComPtr<IOPCServer> m_server;
    talvorn::ComPtr<IOPCItemMgt> m_itemMgt;
    talvorn::ComPtr<IOPCSyncIO> m_syncIO;
    talvorn::ComPtr<IOPCGroupStateMgt> m_state;
    talvorn::ComPtr<IDataObject> m_data;
    OPCHANDLE m_hServerGroup = 0;
    // The item records, kept by pointer so that a moved group keeps them.
    std::unique_ptr<std::vector<RawItem>> m_items = std::make_unique<std::vector<RawItem>>();
    std::vector<OPCHANDLE> m_handles;
    RawSink* m_sink = nullptr;
    DWORD m_connection = 0;
};

// "Flat.Item00042" for index 42.
std::wstring FlatItemId(DWORD index);

}  // namespace bench
