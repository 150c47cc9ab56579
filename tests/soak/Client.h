// The soak's automation client of TALVORN, activated as any client does:
// CLSIDFromProgID("OPC.Corvalinte") and CoCreateInstance in process, which
// loads the registered TALVORN.dll, whose server object reaches the
// simulation server registered as the same class's local server.
//
// Two groups: the subscribed one (the flat items, the callbacks, the
// asynchronous reads and writes) and an inactive one holding the server's
// own figures (the run's marker, the item values sent, the connections),
// read synchronously. Set-up goes through the dual interfaces' vtables;
// what the run repeats (asynchronous Read and Write, the synchronous read
// of the figures, SetActiveState) goes through GetIDsOfNames and Invoke
// with the arguments a late-bound client passes: typed input arrays by
// value, result arrays it dimensioned itself as VT_BYREF|VT_VARIANT.
//
// Ownership: the client holds one reference on each object it uses; Close()
// removes both groups and lets go of everything, and reports whether each
// object's last Release returned 0.
// Threading: the soak's apartment thread; the callbacks run on it while it
// dispatches messages.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <string>
#include <vector>

#include "CountingCallback.h"
#include "frame/ComPtr.h"
#include "talvorn.h"
#include "support/FakeDescribe.h"

namespace talvorn::soak {

// The server's own figures, read from the figures group.
struct ServerFigures {
    LONG marker = 0;
    LONG sent = 0;          // item values delivered in data streams, wrapping at 2^32
    LONG connections = 0;
};

struct Closing {
    ULONG serverRefs = 1, groupRefs = 1, statsRefs = 1;  // what each last Release returned
    ULONG callbackRefs[3] = {0, 0, 0};                    // the callbacks' counts after the groups went
};

class SoakClient {
public:
    SoakClient() = default;
    ~SoakClient();
    SoakClient(const SoakClient&) = delete;
    SoakClient& operator=(const SoakClient&) = delete;

    // Creates the server object and the figures group; *why says what failed.
    HRESULT Connect(std::string* why);
    HRESULT ReadFigures(ServerFigures* out);
    // Creates the subscribed group (client handle 1, the rate requested),
    // registers the two data-change callbacks and the write-complete one,
    // then adds the items (client handles 1..n).
    HRESULT Subscribe(const std::vector<std::wstring>& ids, LONG rateMs, LONG* revisedRate, std::string* why);

    // Asynchronous read from the device of `count` items from `first` on
    // (wrapping), requested in descending order; a write of `count` items
    // with `value`. Each returns the member's result; a transaction it was
    // given counts as started.
    HRESULT StartRead(LONG first, LONG count);
    HRESULT StartWrite(LONG first, LONG count, LONG value);
    // SetActiveState of every item of the subscribed group.
    HRESULT SetItemsActive(bool active);

    CountingCallback* Callback(int i) const { return m_callbacks[i]; }
    unsigned long long ReadsStarted() const { return m_readsStarted; }
    unsigned long long ReadValuesStarted() const { return m_readValuesStarted; }
    unsigned long long WritesStarted() const { return m_writesStarted; }
    unsigned long long WriteValuesStarted() const { return m_writeValuesStarted; }
    // Item errors the Read and Write calls returned in their Errors arrays.
    unsigned long long ItemErrors() const { return m_itemErrors; }
    LONG ItemCount() const { return static_cast<LONG>(m_handles.size()); }
    // Reference counts of the server object and the subscribed group.
    ULONG ServerRefs() const;
    ULONG GroupRefs() const;

    Closing Close();

private:
    HRESULT AddItems(IDispatch* itemMgt, const std::vector<std::wstring>& ids, LONG firstClient,
                     std::vector<LONG>* handles);
    void ReleaseCallbacks();

    ComPtr<IOPCServerDisp> m_server;
    ComPtr<IDispatch> m_stats;          // the figures group
    ComPtr<IDispatch> m_statsSync;
    LONG m_hStats = 0;
    std::vector<LONG> m_statsHandles;   // marker, sent, connections
    ComPtr<IDispatch> m_group;          // the subscribed group
    ComPtr<IDispatch> m_itemMgt, m_async;
    LONG m_hGroup = 0;
    std::vector<LONG> m_handles;
    CountingCallback* m_callbacks[3] = {nullptr, nullptr, nullptr};
    DISPID m_dispRead = DISPID_UNKNOWN, m_dispWrite = DISPID_UNKNOWN, m_dispSyncRead = DISPID_UNKNOWN,
           m_dispSetActive = DISPID_UNKNOWN;
    unsigned long long m_readsStarted = 0, m_readValuesStarted = 0, m_writesStarted = 0, m_writeValuesStarted = 0;
    unsigned long long m_itemErrors = 0;
};

using talvorn::test::HrText;

}  // namespace talvorn::soak
