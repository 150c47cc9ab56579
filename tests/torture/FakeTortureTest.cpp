// The torture run against the in-process fake OPC server: the test plays
// the server's side itself, so it crafts every stream and knows, for each
// element, the item, value, quality and timestamp it sent, and which
// streams the layer must not deliver at all (a completion of a cancelled or
// unknown transaction, a second completion of one, a subscription update of
// a group that was inactive all along), and which records of a delivered
// stream must be left out (those of an item the group does not hold, when
// the stream was sent or by the time it is decoded). Every value carries its
// own serial number, so a callback element is traced back to the one record
// it must reproduce.
//
// The fake keeps the objects the layer released as zombies for the whole
// run (FakeZombieScope): a call through a stale pointer is a violation that
// names the object and the call. The leak fixture counts task memory, live
// automation objects and live fakes once everything is released.
//
// Rows: seeds x operation counts, with and without OPC calls that dispatch
// the thread's messages while they wait, as the modal loop of a
// single-threaded apartment may during a call to another process (Wine's
// dispatches only sent messages and COM's own, so the simulation server run
// cannot show it). TALVORN_TORTURE_SEED, with TALVORN_TORTURE_OPS and, as
// the failing row says, TALVORN_TORTURE_PUMP_IN_CALLS=1 or
// TALVORN_TORTURE_HELD_GROUPS=0, runs one sequence in FromEnvironment to
// reproduce a failure; TALVORN_TORTURE_TRACE prints every operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <ostream>
#include <string>

#include "Torture.h"
#include "frame/ComPtr.h"
#include "group/OPCGroup.h"
#include "module/Module.h"
#include "server/OPCServer.h"
#include "support/FakeOpcRegistration.h"
#include "support/FakeOpcWorld.h"
#include "support/LeakCheckedTest.h"
#include "support/StreamBuilder.h"
#include "support/FakeDescribe.h"

namespace talvorn::torture {
namespace {

using talvorn::test::CfDataTime;
using talvorn::test::CfWriteComplete;
using talvorn::test::DataStreamBuilder;
using talvorn::test::FakeOpcGroup;
using talvorn::test::FakeOpcRegistration;
using talvorn::test::FakeOpcServer;

using talvorn::test::HrText;
using talvorn::test::WriteCompleteStreamBuilder;

const CLSID kTortureFakeClsid = {0x5b1e7f40, 0x2c39, 0x4a8e, {0x9d, 0x06, 0x71, 0xe2, 0x3a, 0x5c, 0xb8, 0x14}};

// The DATE the layer must report for a FILETIME: local time, whole seconds.
DATE ExpectedDate(const FILETIME& utc) {
    FILETIME local;
    SYSTEMTIME st;
    DATE d = 0;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return -1;
    st.wMilliseconds = 0;
    SystemTimeToVariantTime(&st, &d);
    return d;
}

// The OPC calls during which the modal loop may dispatch.
const char* const kWaitingCalls[] = {
    "IOPCServer::AddGroup", "IOPCServer::RemoveGroup", "IOPCServer::GetStatus", "IOPCServer::GetErrorString",
    "IOPCItemMgt::AddItems", "IOPCItemMgt::RemoveItems", "IOPCItemMgt::SetActiveState",
    "IOPCItemMgt::SetClientHandles", "IOPCItemMgt::SetDatatypes", "IOPCGroupStateMgt::SetState",
    "IOPCGroupStateMgt::SetName", "IOPCGroupStateMgt::CloneGroup", "IOPCGroupStateMgt::GetState",
    "IOPCSyncIO::Read", "IOPCSyncIO::Write", "IOPCAsyncIO::Read", "IOPCAsyncIO::Write", "IOPCAsyncIO::Refresh",
    "IOPCAsyncIO::Cancel", "IDataObject::DAdvise", "IDataObject::DUnadvise", "IOPCItemMgt::CreateEnumerator",
    "IEnumOPCItemAttributes::Next",
};

class FakeTorture : public Torture {
public:
    FakeTorture(Options options, FakeOpcRegistration* reg) : Torture(options), m_reg(reg) {
        if (!options.pumpInCalls) return;
        for (const char* name : kWaitingCalls) {
            const std::string method = name;
            m_reg->Hook(method, [this, method](const talvorn::test::FakeCall&) { WhileWaiting(method); });
        }
    }
    ~FakeTorture() override {
        if (GetOptions().pumpInCalls)
            for (const char* name : kWaitingCalls) m_reg->Hook(name, nullptr);
    }

protected:
    HRESULT NewServer(ComPtr<IOPCServerDisp>* server, void** world) override {
        g_clsidRequested = kTortureFakeClsid;
        auto* s = new OPCServer(g_clsidRequested);
        ComPtr<IDispatch> first = ComPtr<IDispatch>::Attach(s->GetIDispatch());
        if (!s->ServerInterface()) return E_FAIL;
        *world = &m_reg->LastServer();
        return first->QueryInterface(IID_IOPCServerDisp, server->put_void());
    }

    std::wstring PickItemId() override {
        if (R().Chance(5)) return L"";   // the fake refuses an empty item ID
        return L"Tag" + std::to_wstring(R().Below(40));
    }

    OwnedVariant WriteValue(const std::wstring&, bool) override {
        return OwnedVariant::I4(static_cast<LONG>(R().Below(100000)));
    }

    void Pump(int) override { DispatchQueued(100000); }

    void ServerStep(GroupModel* target) override {
        const uint32_t kind = R().Below(12);
        GroupModel* g = target ? target : Busy(kind == 8 || kind == 9);
        if (!g) return;
        ServerModel* s = ServerById(g->serverId);
        if (!s || !s->world) return;
        FakeOpcGroup* fake = static_cast<FakeOpcServer*>(s->world)->FindGroup(g->hServerGroup);
        if (!fake) return;
        if (kind <= 5) {
            SendData(*g, *fake, 0, HandlesOf(*g, 4), false);
        } else if (kind <= 7) {
            CompleteRead(*g, *fake);
        } else if (kind <= 9) {
            CompleteWrite(*g, *fake);
        } else if (kind == 10) {
            // A completion the layer never asked for.
            if (R().Chance(50))
                SendData(*g, *fake, 600000 + R().Below(1000), HandlesOf(*g, 3), false);
            else
                SendWrite(*g, *fake, 600000 + R().Below(1000), HandlesOf(*g, 3));
        } else {
            // A stream naming an item the group does not hold: that record
            // must not reach a callback, the others must.
            std::vector<OPCHANDLE> handles = HandlesOf(*g, 3);
            handles.insert(handles.begin() + R().Below(static_cast<uint32_t>(handles.size() + 1)),
                           800000 + R().Below(1000));
            SendData(*g, *fake, 0, handles, false);
        }
    }

    void CheckDataElement(const GroupModel& g, OPCHANDLE hServer, const VARIANT& value, LONG quality, DATE timeStamp,
                          int callbackId, size_t index, size_t count) override {
        const int id = IdOf(value);
        auto sent = m_sent.find(id);
        if (id <= 0 || sent == m_sent.end()) {
            Fail("OnDataChange element " + std::to_string(index) + " holds a value the server never sent (vt " +
                 std::to_string(value.vt) + ")");
            return;
        }
        const Sent& s = sent->second;
        Stream& st = m_streams[s.stream];
        if (st.write) {
            Fail("OnDataChange carries a value of a write-complete stream");
            return;
        }
        CheckCommon(g, st, s, hServer, callbackId, index, count, "OnDataChange");
        if (static_cast<WORD>(quality) != s.quality || quality < 0 || quality > 0xFFFF)
            Fail("OnDataChange quality " + std::to_string(quality) + " for value " + std::to_string(id) +
                 ", the server sent " + std::to_string(s.quality));
        const DATE want = ExpectedDate(s.ft);
        if (std::fabs(timeStamp - want) > 1e-7)
            Fail("OnDataChange timestamp of value " + std::to_string(id) + " is off by " +
                 std::to_string((timeStamp - want) * 86400.0) + " s");
        if (!SameValue(value, s.value.get()))
            Fail("OnDataChange value " + std::to_string(id) + " differs from what the server sent");
    }

    void CheckWriteElement(const GroupModel& g, OPCHANDLE hServer, LONG error, int callbackId, size_t index,
                           size_t count) override {
        const int id = static_cast<int>(static_cast<unsigned long>(error) & 0x00FFFFFFul);
        auto sent = m_sent.find(id);
        if (sent == m_sent.end() || !m_streams[sent->second.stream].write) {
            Fail("OnAsyncWriteComplete element " + std::to_string(index) + " holds a result the server never sent (" +
                 HrText(error) + ")");
            return;
        }
        const Sent& s = sent->second;
        Stream& st = m_streams[s.stream];
        CheckCommon(g, st, s, hServer, callbackId, index, count, "OnAsyncWriteComplete");
        if (error != s.error)
            Fail("OnAsyncWriteComplete result " + HrText(error) + ", the server sent " + HrText(s.error));
    }

    bool InsideCall() const override { return m_waiting > 0; }

    std::string Figures() const override {
        size_t reached = 0, deliverable = 0;
        for (const auto& entry : m_streams) {
            const Stream& st = entry.second;
            reached += !st.deliveries.empty();
            deliverable += st.posted && st.listener && (st.count == 0 || st.count > st.unknownRecords) &&
                           !st.duplicate && !st.notPending && (st.tid || st.activeAtPost);
        }
        return ", " + std::to_string(m_streams.size()) + " streams sent (" + std::to_string(deliverable) +
               " to a listening group), " + std::to_string(reached) + " reached a callback";
    }

    void CheckWorld() override {
        for (const std::string& v : talvorn::test::TakeFakeZombieViolations()) Fail("call on a released fake: " + v);
    }

private:
    // Inside an OPC call: now and then the server sends something and the
    // thread dispatches what is queued.
    void WhileWaiting(const std::string& method) {
        if (m_waiting >= 2 || Failed() || !R().Chance(20)) return;
        ++m_waiting;
        Log("  (dispatching while " + method + " waits)");
        if (R().Chance(40)) ServerStep(nullptr);
        DispatchQueued(1000);
        --m_waiting;
    }

    struct Stream {
        int groupId = 0;
        DWORD tid = 0;
        bool write = false;
        bool poisoned = false;     // names an item the group does not hold
        size_t unknownRecords = 0; // records of such items
        std::vector<int> records;  // serial numbers of its records, in stream order
        bool duplicate = false;    // a second completion of one transaction
        bool notPending = false;   // a transaction the layer never started
        bool activeAtPost = true;
        int activeChanges = 0;
        size_t count = 0;
        bool listener = false;     // a callback of the kind was registered when it was sent
        bool posted = false;
        std::map<int, int> deliveries;   // callback id -> calls
    };
    // Whether the group's table holds the item now. The layer's own table
    // while the group is listed: a RemoveItems that dispatches while it
    // waits for the OPC server has taken its items out already, and the
    // model learns of that only once the call returns.
    static bool StillHeld(const GroupModel& g, OPCHANDLE h) {
        if (!g.identity) return g.items.count(h) != 0;
        // A group's IUnknown is its item-management part.
        const OPCGroup* group = reinterpret_cast<OPCGroup::XItemMgt*>(g.identity)->Group();
        return group->Items().count(h) != 0;
    }

    // The call whose elements are being checked: its stream and the stream
    // positions of the records seen so far.
    int m_callStream = 0;
    std::vector<size_t> m_callRecords;

    // The items of the callback call being checked.
    std::set<OPCHANDLE> m_itemsOfCall;
    struct Sent {
        int stream = 0;
        size_t index = 0;
        OPCHANDLE hServer = 0;
        bool heldAtPost = false;   // the group held the item when the stream was sent
        WORD quality = 0;
        FILETIME ft{};
        OwnedVariant value;
        LONG error = 0;
    };

    // A connected group, most often one with callbacks and items, where a
    // stream has something to reach.
    GroupModel* Busy(bool write) {
        std::vector<GroupModel*> busy, any;
        for (auto& entry : Groups()) {
            GroupModel& g = entry.second;
            if (!g.connected) continue;
            any.push_back(&g);
            bool listens = false;
            for (const Registration& r : g.regs) listens = listens || ((r.kind == 3) == write);
            if (listens && !g.items.empty() && (write || g.active || !g.pendingReads.empty())) busy.push_back(&g);
        }
        std::vector<GroupModel*>& from = !busy.empty() && R().Chance(85) ? busy : any;
        return from.empty() ? nullptr : from[R().Below(static_cast<uint32_t>(from.size()))];
    }

    std::vector<OPCHANDLE> HandlesOf(const GroupModel& g, size_t max) {
        std::vector<OPCHANDLE> all;
        for (const auto& entry : g.items) all.push_back(entry.first);
        std::vector<OPCHANDLE> out;
        const size_t want = R().Chance(8) ? 0 : 1 + R().Below(static_cast<uint32_t>(max));
        for (size_t i = 0; i < want && !all.empty(); ++i) {
            const size_t k = R().Below(static_cast<uint32_t>(all.size()));
            out.push_back(all[k]);
            all.erase(all.begin() + static_cast<long>(k));
        }
        return out;
    }

    static int IdOf(const VARIANT& v) {
        switch (v.vt) {
        case VT_I4:
            return static_cast<int>(v.lVal);
        case VT_R8:
            return static_cast<int>(std::floor(v.dblVal));
        case VT_BSTR:
            return v.bstrVal && v.bstrVal[0] == L'v' ? static_cast<int>(std::wcstol(v.bstrVal + 1, nullptr, 10)) : -1;
        case VT_ARRAY | VT_I4: {
            LONG* data = nullptr;
            int id = -1;
            if (v.parray && v.parray->cDims == 1 && v.parray->rgsabound[0].cElements > 0 &&
                SUCCEEDED(SafeArrayAccessData(v.parray, reinterpret_cast<void**>(&data)))) {
                id = static_cast<int>(data[0]);
                SafeArrayUnaccessData(v.parray);
            }
            return id;
        }
        default:
            return -1;
        }
    }

    static bool SameValue(const VARIANT& got, const VARIANT& sent) {
        if (got.vt != sent.vt) return false;
        switch (got.vt) {
        case VT_I4:
            return got.lVal == sent.lVal;
        case VT_R8:
            return got.dblVal == sent.dblVal;
        case VT_BSTR:
            return SysStringLen(got.bstrVal) == SysStringLen(sent.bstrVal) &&
                   std::wstring(got.bstrVal, SysStringLen(got.bstrVal)) ==
                       std::wstring(sent.bstrVal, SysStringLen(sent.bstrVal));
        case VT_ARRAY | VT_I4: {
            if (!got.parray || got.parray->cDims != 1 || got.parray->rgsabound[0].lLbound != 0) return false;
            const ULONG n = got.parray->rgsabound[0].cElements;
            if (n != sent.parray->rgsabound[0].cElements) return false;
            LONG *a = nullptr, *b = nullptr;
            bool same = false;
            if (SUCCEEDED(SafeArrayAccessData(got.parray, reinterpret_cast<void**>(&a)))) {
                if (SUCCEEDED(SafeArrayAccessData(sent.parray, reinterpret_cast<void**>(&b)))) {
                    same = std::equal(a, a + n, b);
                    SafeArrayUnaccessData(sent.parray);
                }
                SafeArrayUnaccessData(got.parray);
            }
            return same;
        }
        default:
            return false;
        }
    }

    OwnedVariant ValueFor(int id) {
        switch (id % 4) {
        case 0:
            return OwnedVariant::I4(id);
        case 1:
            return OwnedVariant::Str(L"v" + std::to_wstring(id));
        case 2:
            return OwnedVariant::R8(id + 0.5);
        default: {
            const LONG data[] = {id, -id, 7};
            return OwnedVariant::Array(VT_I4, data, 3);
        }
        }
    }

    void CheckCommon(const GroupModel& g, Stream& st, const Sent& s, OPCHANDLE hServer, int callbackId, size_t index,
                     size_t count, const char* method) {
        const std::string what = std::string(method) + " element " + std::to_string(index) + " (sent to group " +
                                 std::to_string(st.groupId) + " as item " + std::to_string(s.hServer) + ")";
        if (st.groupId != g.id) Fail(what + " reached group " + std::to_string(g.id));
        if (s.hServer != hServer) Fail(what + " is reported for item " + std::to_string(hServer));
        if (!s.heldAtPost) Fail(what + ": the group did not hold the item, so its record must have been skipped");
        if (index == 0) m_itemsOfCall.clear();
        if (!m_itemsOfCall.insert(hServer).second) Fail(what + ": the item is in the notice twice");
        // Subscription updates of a group that waited together arrive merged
        // into one notice, the latest record of each item in the order items
        // first changed: their elements keep neither stream, index nor count.
        // A completion is never merged.
        if (st.write || st.tid != 0) {
            // The elements of one call are records of one stream in stream
            // order; a record is left out only when its item has left the group
            // (before the decoding: the layer cannot tell when, so the model
            // accepts any record whose item the group no longer holds).
            if (index == 0) {
                m_callStream = s.stream;
                m_callRecords.clear();
            } else if (s.stream != m_callStream) {
                Fail(what + " is element " + std::to_string(index) + " of a call that began with another stream");
            } else if (!m_callRecords.empty() && s.index <= m_callRecords.back()) {
                Fail(what + " is element " + std::to_string(index) + ", after the stream's record " +
                     std::to_string(m_callRecords.back()) + ": out of stream order");
            }
            m_callRecords.push_back(s.index);
            if (count > st.count)
                Fail(what + " is element " + std::to_string(index) + " of " + std::to_string(count) + ", the stream had " +
                     std::to_string(st.count) + " items");
            if (index + 1 == count) {
                for (size_t k = 0; k < st.records.size(); ++k) {
                    const Sent& r = m_sent[st.records[k]];
                    const bool reported = std::find(m_callRecords.begin(), m_callRecords.end(), k) != m_callRecords.end();
                    if (!reported && r.heldAtPost && StillHeld(g, r.hServer))
                        Fail(what + ": record " + std::to_string(k) + " of item " + std::to_string(r.hServer) +
                             ", which the group still holds, was left out");
                }
            }
        }
        if (st.duplicate)
            Fail(what + ": a second completion of transaction " + std::to_string(st.tid) + " was decoded");
        if (st.notPending) Fail(what + ": transaction " + std::to_string(st.tid) + " was never started");
        if (st.tid && g.cancelled.count(st.tid))
            Fail(what + ": transaction " + std::to_string(st.tid) + " had been cancelled");
        if (!st.tid && !st.activeAtPost && g.activeChanges == st.activeChanges)
            Fail(what + ": a subscription update for a group inactive all along");
        if (index == 0) {
            const int calls = ++st.deliveries[callbackId];
            auto r = g.registrationsOf.find(callbackId);
            const int regs = r == g.registrationsOf.end() ? 0 : r->second;
            if (calls > regs)
                Fail(what + ": delivered " + std::to_string(calls) + " times to callback " +
                     std::to_string(callbackId) +
                     ", registered " + std::to_string(regs) + " times");
        }
    }

    int NewStream(const GroupModel& g, DWORD tid, bool write) {
        const int id = ++m_lastStream;
        Stream& st = m_streams[id];
        st.groupId = g.id;
        st.tid = tid;
        st.write = write;
        st.activeAtPost = g.active;
        st.activeChanges = g.activeChanges;
        for (const Registration& r : g.regs) st.listener = st.listener || ((r.kind == 3) == write);
        return id;
    }

    Sent& NewSent(int stream, size_t index, OPCHANDLE h, const GroupModel& g) {
        const int id = ++m_lastValue;
        Sent& s = m_sent[id];
        s.stream = stream;
        s.index = index;
        s.hServer = h;
        s.heldAtPost = g.items.count(h) != 0;
        if (!s.heldAtPost) {
            m_streams[stream].poisoned = true;
            ++m_streams[stream].unknownRecords;
        }
        m_streams[stream].records.push_back(id);
        static const WORD kQualities[] = {0xC0, 0x00, 0x40, 0x1C, 0xD8, 0x08};
        s.quality = kQualities[R().Below(6)];
        ULARGE_INTEGER t;
        const FILETIME base = talvorn::test::UtcFileTime(2021, 3, 4, 5, 6, 7);
        t.LowPart = base.dwLowDateTime;
        t.HighPart = base.dwHighDateTime;
        t.QuadPart += static_cast<ULONGLONG>(id) * 10000000ull;
        s.ft.dwLowDateTime = t.LowPart;
        s.ft.dwHighDateTime = t.HighPart;
        s.value = ValueFor(id);
        // Success codes and failures, each carrying the serial number.
        s.error = static_cast<LONG>((R().Chance(30) ? 0x80000000ul : 0ul) | static_cast<unsigned long>(id));
        return s;
    }

    void SendData(GroupModel& g, FakeOpcGroup& fake, DWORD tid, const std::vector<OPCHANDLE>& handles,
                  bool duplicate) {
        const int stream = NewStream(g, tid, false);
        DataStreamBuilder b;
        b.Transaction(tid).ClientGroup(g.hClientGroup);
        for (size_t i = 0; i < handles.size(); ++i) {
            Sent& s = NewSent(stream, i, handles[i], g);
            b.Item(handles[i], s.value, s.quality, s.ft);
        }
        Stream& st = m_streams[stream];
        st.count = handles.size();
        st.duplicate = duplicate;
        st.notPending = tid != 0 && !g.pendingReads.count(tid) && !g.cancelled.count(tid);
        const HRESULT hr = fake.DeliverStream(CfDataTime(), b.Build());
        st.posted = SUCCEEDED(hr);
        Log("server: data stream tid " + std::to_string(tid) + " to group " + std::to_string(g.id) + ", " +
            std::to_string(handles.size()) + " items" + (st.poisoned ? " (one unknown)" : "") +
            (duplicate ? " (again)" : "") + (SUCCEEDED(hr) ? "" : " -> not advised"));
    }

    void SendWrite(GroupModel& g, FakeOpcGroup& fake, DWORD tid, const std::vector<OPCHANDLE>& handles,
                   bool duplicate = false) {
        const int stream = NewStream(g, tid, true);
        WriteCompleteStreamBuilder b;
        b.Transaction(tid).ClientGroup(g.hClientGroup);
        for (size_t i = 0; i < handles.size(); ++i) {
            Sent& s = NewSent(stream, i, handles[i], g);
            b.Item(handles[i], s.error);
        }
        Stream& st = m_streams[stream];
        st.count = handles.size();
        st.duplicate = duplicate;
        st.notPending = !g.pendingWrites.count(tid) && !g.cancelled.count(tid);
        const HRESULT hr = fake.DeliverStream(CfWriteComplete(), b.Build());
        st.posted = SUCCEEDED(hr);
        Log("server: write completion tid " + std::to_string(tid) + " to group " + std::to_string(g.id) + ", " +
            std::to_string(handles.size()) + " items" + (st.poisoned ? " (one unknown)" : "") +
            (duplicate ? " (again)" : "") + (SUCCEEDED(hr) ? "" : " -> not advised"));
    }

    // The handles a completion of tid carries: those the transaction was
    // accepted for (a refresh: the group's items).
    std::vector<OPCHANDLE> TransactionHandles(GroupModel& g, FakeOpcGroup& fake, DWORD tid) {
        std::vector<OPCHANDLE> out;
        const talvorn::test::FakeTransaction* t = fake.FindTransaction(tid);
        if (!t || t->kind == "Refresh") {
            for (const auto& entry : g.items) out.push_back(entry.first);
            return out;
        }
        for (size_t i = 0; i < t->handles.size(); ++i)
            if (i < t->errors.size() && SUCCEEDED(t->errors[i])) out.push_back(t->handles[i]);
        return out;
    }

    DWORD PickTransaction(GroupModel& g, const std::set<DWORD>& pending, bool* again) {
        std::vector<DWORD> fresh, sent, cancelled;
        for (DWORD t : pending) (g.completionSent.count(t) ? sent : fresh).push_back(t);
        for (DWORD t : g.cancelled) cancelled.push_back(t);
        *again = false;
        const uint32_t roll = R().Below(10);
        if (roll < 7 && !fresh.empty()) return fresh[R().Below(static_cast<uint32_t>(fresh.size()))];
        if (roll < 9 && !sent.empty()) {
            *again = true;
            return sent[R().Below(static_cast<uint32_t>(sent.size()))];
        }
        if (!cancelled.empty()) return cancelled[R().Below(static_cast<uint32_t>(cancelled.size()))];
        if (!fresh.empty()) return fresh.front();
        return 0;
    }

    void CompleteRead(GroupModel& g, FakeOpcGroup& fake) {
        std::set<DWORD> reads;
        for (DWORD t : g.pendingReads) reads.insert(t);
        for (DWORD t : g.completionSent)
            if (!g.pendingWrites.count(t)) reads.insert(t);
        bool again = false;
        const DWORD tid = PickTransaction(g, reads, &again);
        if (!tid) return;
        const bool duplicate = g.completionSent.count(tid) != 0;
        g.completionSent.insert(tid);
        SendData(g, fake, tid, TransactionHandles(g, fake, tid), duplicate);
        m_streams[m_lastStream].notPending = false;
    }

    void CompleteWrite(GroupModel& g, FakeOpcGroup& fake) {
        std::set<DWORD> writes = g.pendingWrites;
        bool again = false;
        const DWORD tid = PickTransaction(g, writes, &again);
        if (!tid || g.pendingReads.count(tid)) return;
        const bool duplicate = g.completionSent.count(tid) != 0;
        g.completionSent.insert(tid);
        SendWrite(g, fake, tid, TransactionHandles(g, fake, tid), duplicate);
        m_streams[m_lastStream].notPending = false;
    }

    FakeOpcRegistration* m_reg;
    int m_waiting = 0;
    std::map<int, Stream> m_streams;
    std::map<int, Sent> m_sent;
    int m_lastStream = 0;
    int m_lastValue = 0;
};

class FakeTortureTest : public talvorn::test::LeakCheckedTest {
protected:
    ~FakeTortureTest() override {
        talvorn::test::PumpPendingMessages();
        m_reg.reset();
    }

    std::string RunSequence(uint64_t seed, int operations, bool holdGroups = true, bool pumpInCalls = false) {
        m_reg = std::make_unique<FakeOpcRegistration>(kTortureFakeClsid);
        EXPECT_EQ(m_reg->RegisterResult(), S_OK);
        Torture::Options options;
        options.seed = seed;
        options.operations = operations;
        options.callbacksHoldGroups = holdGroups;
        options.pumpInCalls = pumpInCalls;
        FakeTorture run(options, m_reg.get());
        return run.Run();
    }

    // Declared first, so it closes last: the zombies outlive the fake state.
    talvorn::test::FakeZombieScope m_zombies;
    std::unique_ptr<FakeOpcRegistration> m_reg;
};

struct SeedRow {
    const char* label;
    uint64_t seed;
    int operations;
    bool holdGroups;    // callbacks keep their groups in members now and then
    bool pumpInCalls;   // OPC calls dispatch messages while they wait
};

void PrintTo(const SeedRow& row, std::ostream* os) { *os << row.label; }

const SeedRow kSeedRows[] = {
    {"Seed1", 1, 4000, true, false},
    {"Seed7", 7, 4000, true, false},
    {"Seed1234", 1234, 4000, true, false},
    {"SeedC0FFEE", 0xC0FFEE, 4000, true, false},
    {"Seed99NoHeldGroups", 99, 4000, false, false},
    {"Seed2PumpInCalls", 2, 4000, true, true},
    {"Seed20240229PumpInCalls", 20240229, 4000, true, true},
    {"Seed31PumpInCallsNoHeldGroups", 31, 4000, false, true},
};

class FakeTortureSeeds : public FakeTortureTest, public ::testing::WithParamInterface<SeedRow> {};

TEST_P(FakeTortureSeeds, InvariantsHoldThroughout) {
    InstallCrashReport();
    const SeedRow& row = GetParam();
    EXPECT_EQ(RunSequence(row.seed, OpsFromEnvironment(row.operations), row.holdGroups, row.pumpInCalls), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, FakeTortureSeeds, ::testing::ValuesIn(kSeedRows),
                         [](const ::testing::TestParamInfo<SeedRow>& info) { return std::string(info.param.label); });

TEST_F(FakeTortureTest, FromEnvironment) {
    uint64_t seed = 0;
    if (!SeedFromEnvironment(&seed)) GTEST_SKIP() << "TALVORN_TORTURE_SEED is not set";
    InstallCrashReport();
    const char* pump = std::getenv("TALVORN_TORTURE_PUMP_IN_CALLS");
    const char* held = std::getenv("TALVORN_TORTURE_HELD_GROUPS");
    EXPECT_EQ(RunSequence(seed, OpsFromEnvironment(1000), !(held && *held == '0'), pump && *pump == '1'), "");
}

}  // namespace
}  // namespace talvorn::torture
