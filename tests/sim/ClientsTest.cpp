// Several clients at once: two connections served side by side, a client
// process that stops dispatching its messages, one that dies, and the
// acceptance check: a 10,000-item subscription at 100 ms that receives every
// change, in order, while a non-dispatching client is connected.
#include <gtest/gtest.h>

#include <map>

#include "SimClient.h"
#include "StreamDecoder.h"

using namespace simtest;

namespace {

// A sim_test_peer.exe process, killed when the test ends.
class Peer {
public:
    bool Start(const wchar_t* mode, DWORD items, DWORD rateMs) {
        wchar_t name[64];
        swprintf(name, 64, L"TalvornSimPeer%lu_%lu", GetCurrentProcessId(), ++s_counter);
        m_ready = CreateEventW(nullptr, TRUE, FALSE, name);
        std::wstring cmd = L"\"" + BinDir() + L"sim_test_peer.exe\" " + mode + L" " + name + L" " +
                           std::to_wstring(items) + L" " + std::to_wstring(rateMs);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_pi)) return false;
        // Pump while waiting: the server may call this thread meanwhile.
        return PumpUntil([&] { return WaitForSingleObject(m_ready, 0) == WAIT_OBJECT_0; }, 20000);
    }
    bool WaitExit(DWORD ms) { return m_pi.hProcess && WaitForSingleObject(m_pi.hProcess, ms) == WAIT_OBJECT_0; }
    void Kill() {
        if (m_pi.hProcess) {
            TerminateProcess(m_pi.hProcess, 1);
            WaitForSingleObject(m_pi.hProcess, 5000);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
            m_pi = {};
        }
    }
    ~Peer() {
        Kill();
        if (m_ready) CloseHandle(m_ready);
    }

private:
    static inline DWORD s_counter = 0;
    HANDLE m_ready = nullptr;
    PROCESS_INFORMATION m_pi = {};
};

LONG ReadStat(Client& c, const wchar_t* id) {
    Var v;
    WORD q = 0;
    if (FAILED(ReadOne(c, id, &v.v, &q)) || v.v.vt != VT_I4) return -1;
    return v.v.lVal;
}

}  // namespace

TEST(ClientsTest, ADeadClientsGroupsAreCleanedUp) {
    Client observer;
    ASSERT_EQ(S_OK, observer.Connect());
    const LONG groupsBefore = ReadStat(observer, L"Server.Groups");
    const LONG connectionsBefore = ReadStat(observer, L"Server.Connections");
    Peer peer;
    ASSERT_TRUE(peer.Start(L"die", 10, 100));
    ASSERT_TRUE(peer.WaitExit(10000));
    // The server notices at its next call to the dead sink's process.
    const bool cleaned = PumpUntil([&] {
        return ReadStat(observer, L"Server.Groups") == groupsBefore &&
               ReadStat(observer, L"Server.Connections") == connectionsBefore;
    }, 10000);
    EXPECT_TRUE(cleaned) << "groups " << ReadStat(observer, L"Server.Groups") << " (before " << groupsBefore
                         << "), connections " << ReadStat(observer, L"Server.Connections") << " (before "
                         << connectionsBefore << ")";
}

namespace {

struct ItemTrack {
    LONG last = 0;
    uint64_t lastTime = 0;
    int updates = 0;
    bool gap = false, backwards = false;
};

uint64_t U64(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

}  // namespace

TEST(ClientsTest, TwoConnectionsAreServedSideBySide) {
    Client a, b;
    ASSERT_EQ(S_OK, a.Connect());
    ASSERT_EQ(S_OK, b.Connect());
    Group ga, gb;
    // Names are per connection: both may use the same one.
    ASSERT_EQ(S_OK, a.AddGroup(L"Same", TRUE, 100, 1, &ga));
    ASSERT_EQ(S_OK, b.AddGroup(L"Same", TRUE, 100, 2, &gb));
    a.AddItems(ga, {L"Signals.Counter3"});
    b.AddItems(gb, {L"Signals.Counter3"});
    auto sa = RecordingSink::Create(), sb = RecordingSink::Create();
    DWORD ca = 0, cb = 0;
    ASSERT_EQ(S_OK, a.Advise(ga, FormatDataTime(), sa.get(), &ca));
    ASSERT_EQ(S_OK, b.Advise(gb, FormatDataTime(), sb.get(), &cb));
    ASSERT_TRUE(PumpUntil([&] { return sa->received.size() >= 3 && sb->received.size() >= 3; }, 5000));
    // Removing one client's group leaves the other's running.
    EXPECT_EQ(S_OK, ga.data->DUnadvise(ca));
    const OPCHANDLE removed = ga.hServer;
    ga = Group{};
    EXPECT_EQ(S_OK, a.server->RemoveGroup(removed, TRUE));
    // And a handle of one connection means nothing to the other.
    EXPECT_EQ(E_INVALIDARG, a.server->RemoveGroup(gb.hServer, TRUE));
    const size_t before = sb->received.size();
    ASSERT_TRUE(PumpUntil([&] { return sb->received.size() >= before + 3; }, 5000));
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(sb->received.back().bytes, true, &d, &why)) << why;
    EXPECT_EQ(2u, d.hClientGroup);
    gb.data->DUnadvise(cb);
}

TEST(ClientsTest, AClientThatStopsDispatchingStallsOnlyItsOwnGroup) {
    Client observer;
    ASSERT_EQ(S_OK, observer.Connect());
    Peer peer;
    ASSERT_TRUE(peer.Start(L"stall", 50, 100));
    // The server's worker for the peer's group is now blocked in a call the
    // peer never dispatches.
    ASSERT_TRUE(PumpUntil([&] { return ReadStat(observer, L"Server.StalledGroups") >= 1; }, 10000));

    Group g;
    ASSERT_EQ(S_OK, observer.AddGroup(L"", TRUE, 100, 5, &g));
    observer.AddItems(g, {L"Signals.Counter3"});
    auto sink = RecordingSink::Create();
    DWORD conn = 0;
    ASSERT_EQ(S_OK, observer.Advise(g, FormatDataTime(), sink.get(), &conn));
    const double start = NowMs();
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= 10; }, 5000));
    // Ten updates at 100 ms, not slowed by the stalled peer.
    EXPECT_LT(NowMs() - start, 2000.0);
    // Calls of this client are answered at once.
    const double t0 = NowMs();
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(S_OK, observer.server->GetStatus(&status));
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
    EXPECT_LT(NowMs() - t0, 200.0);
    EXPECT_EQ(S_OK, g.data->DUnadvise(conn));

    // Once the peer is gone, its blocked call returns and its group goes.
    peer.Kill();
    EXPECT_TRUE(PumpUntil([&] { return ReadStat(observer, L"Server.StalledGroups") == 0; }, 10000));
}

// The acceptance check: 10,000 items at 100 ms, every change received, in
// order, while a client that never dispatches is connected to the same
// server.
TEST(ClientsTest, TenThousandItemsAt100msArriveCompleteAndInOrderBesideAStalledClient) {
    constexpr DWORD kItems = 10000;
    Client c;
    ASSERT_EQ(S_OK, c.Connect());
    Peer peer;
    ASSERT_TRUE(peer.Start(L"stall", 1000, 100));
    ASSERT_TRUE(PumpUntil([&] { return ReadStat(c, L"Server.StalledGroups") >= 1; }, 10000));

    Group g;
    ASSERT_EQ(S_OK, c.AddGroup(L"Big", TRUE, 100, 77, &g));
    EXPECT_EQ(100u, g.revisedRate);
    std::vector<std::wstring> ids;
    for (DWORD i = 0; i < kItems; ++i) ids.push_back(FlatId(i));
    std::vector<HRESULT> errors;
    const double addStart = NowMs();
    auto handles = c.AddItems(g, ids, &errors, VT_EMPTY, TRUE, 0);
    const double addMs = NowMs() - addStart;
    for (DWORD i = 0; i < kItems; ++i) ASSERT_EQ(S_OK, errors[i]) << i;
    auto sink = RecordingSink::Create();
    DWORD conn = 0;
    ASSERT_EQ(S_OK, c.Advise(g, FormatDataTime(), sink.get(), &conn));
    const double start = NowMs();
    PumpFor(5000);
    const double elapsed = NowMs() - start;
    BOOL inactive = FALSE;
    DWORD revised = 0;
    ASSERT_EQ(S_OK, g.state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr));
    PumpFor(300);  // anything already on its way
    const double lastArrival = sink->received.empty() ? 0 : sink->received.back().atMs;

    std::vector<ItemTrack> track(kItems);
    size_t streams = 0, records = 0, firstStreamItems = 0;
    for (const Received& r : sink->received) {
        DecodedData d;
        std::string why;
        ASSERT_TRUE(DecodeDataStream(r.bytes, true, &d, &why)) << why;
        ASSERT_EQ(77u, d.hClientGroup);
        ASSERT_EQ(0u, d.transaction);
        if (streams == 0) firstStreamItems = d.items.size();
        ++streams;
        for (const DecodedItem& it : d.items) {
            ASSERT_LT(it.hClient, kItems);
            ASSERT_EQ(VT_I4, it.value.v.vt);
            ItemTrack& t = track[it.hClient];
            const uint64_t ts = U64(it.timestamp);
            if (t.updates > 0) {
                if (it.value.v.lVal != t.last + 1) t.gap = true;
                if (ts <= t.lastTime) t.backwards = true;
            }
            t.last = it.value.v.lVal;
            t.lastTime = ts;
            ++t.updates;
            ++records;
        }
    }
    // The first update carries every item.
    EXPECT_EQ(kItems, firstStreamItems);
    size_t gaps = 0, backwards = 0, silent = 0;
    for (const auto& t : track) {
        gaps += t.gap;
        backwards += t.backwards;
        silent += t.updates < 2;
    }
    EXPECT_EQ(0u, gaps) << "items whose values skipped a count";
    EXPECT_EQ(0u, backwards) << "items whose timestamps went backwards";
    EXPECT_EQ(0u, silent) << "items that never changed in 5 s";
    // Every flat item counts once a second: about 5 changes each.
    EXPECT_GE(records, kItems * 5);
    // Updates at about 100 ms.
    EXPECT_GE(streams, static_cast<size_t>(elapsed / 100 * 0.7));

    // Nothing was left behind: the values now are the ones last received,
    // or one count further for items that counted since the last update.
    ItemStates states;
    HRESULT* errs = nullptr;
    ASSERT_EQ(S_OK, g.sync->Read(OPC_DS_DEVICE, kItems, handles.data(), states.put(kItems), &errs));
    TaskPtr<HRESULT> errOwner(errs);
    size_t behind = 0;
    for (DWORD i = 0; i < kItems; ++i) {
        const LONG diff = states[i].vDataValue.lVal - track[i].last;
        if (diff != 0 && diff != 1) ++behind;
    }
    EXPECT_EQ(0u, behind);
    printf("[ info ] AddItems(10000) %.0f ms; %zu updates, %zu item records in %.0f ms; last %.0f ms ago\n", addMs,
           streams, records, elapsed, NowMs() - lastArrival);
    EXPECT_EQ(S_OK, g.data->DUnadvise(conn));
}
