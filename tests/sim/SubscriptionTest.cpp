// Subscription updates: timing, only changed items, percent deadband,
// inactive groups and items, quality changes, both data formats, and the
// advise connections themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "SimClient.h"
#include "StreamDecoder.h"

using namespace simtest;

namespace {

// Each test has its own connection, group and sink. Subscribe creates the group and its
// connection, the test pumps messages so that the sink can record streams, and Updates decodes
// what was recorded.
class SubscriptionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, client.Connect()); }
    void TearDown() override {
        // Tests that use Subscribe may leave their connection open. Those that never create a
        // group, or keep their own connection IDs, leave conn at 0 and nothing is done here.
        if (group.data && conn) group.data->DUnadvise(conn);
    }
    // Items are added before the advise, so the first update can contain all of them; their client
    // handles are 1000 + index. A format of 0 selects the one with timestamps. A failed ASSERT in
    // here leaves this helper but does not stop the test that called it.
    void Subscribe(DWORD rate, const std::vector<std::wstring>& ids, FLOAT deadband = 0, CLIPFORMAT format = 0) {
        ASSERT_EQ(S_OK, client.AddGroup(L"Sub", TRUE, rate, 9, &group, deadband));
        handles = client.AddItems(group, ids);
        ASSERT_EQ(S_OK, client.Advise(group, format ? format : FormatDataTime(), sink.get(), &conn));
    }
    // Decoded updates (transaction 0) received so far, from index `from`.
    std::vector<DecodedData> Updates(size_t from = 0, bool withTime = true) {
        std::vector<DecodedData> out;
        // The argument from counts recorded streams, while the result holds just the updates among
        // them, so the indexes of the two differ once a read completion has arrived.
        for (size_t i = from; i < sink->received.size(); ++i) {
            DecodedData d;
            std::string why;
            EXPECT_TRUE(DecodeDataStream(sink->received[i].bytes, withTime, &d, &why)) << why;
            // An asynchronous read carries its own transaction ID and is left out.
            if (d.transaction == 0) out.push_back(std::move(d));
        }
        return out;
    }
    void Write(size_t item, const Var& v) {
        HRESULT* errors = nullptr;
        // A shallow copy, since Write takes a plain VARIANT array. The caller's Var remains the
        // owner, so the copy is not cleared.
        VARIANT copy = v.v;
        ASSERT_EQ(S_OK, group.sync->Write(1, &handles[item], &copy, &errors));
        CoTaskMemFree(errors);
    }
    void SetActive(BOOL active) {
        DWORD revised = 0;
        // The null arguments leave name, deadband and the other group settings as they are.
        ASSERT_EQ(S_OK, group.state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
    }

    Client client;
    Group group;
    std::vector<OPCHANDLE> handles;
    Ptr<RecordingSink> sink = RecordingSink::Create();
    DWORD conn = 0;
};

}  // namespace

TEST_F(SubscriptionTest, UpdatesComeAtTheGroupsRate) {
    // Counter3 counts every 50 ms, so every update has a change.
    for (DWORD rate : {200u, 500u}) {
        SCOPED_TRACE(rate);
        sink->received.clear();
        // The second round starts without a connection. The result is not checked because the
        // group of the first round has already been removed.
        if (conn) group.data->DUnadvise(conn);
        conn = 0;
        Subscribe(rate, {L"Signals.Counter3"});
        PumpUntil([&] { return !sink->received.empty(); }, 2000);
        // Whatever has arrived by now is the start. The first gap runs from the last of these
        // streams to the next one, so the delay before the first update does not count.
        const size_t first = sink->received.size();
        PumpFor(3000);
        std::vector<double> gaps;
        for (size_t i = first; i < sink->received.size(); ++i)
            gaps.push_back(sink->received[i].atMs - sink->received[i - 1].atMs);
        ASSERT_GE(gaps.size(), 3u);
        const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
        // The mean may be off by 15 %: 170 to 230 ms at a rate of 200, 425 to 575 ms at 500.
        EXPECT_NEAR(rate, mean, rate * 0.15);
        const double expected = 3000.0 / rate;
        // Three seconds should bring 15 updates at 200 ms, give or take 4.75, and 6 at 500 ms,
        // give or take 2.5.
        EXPECT_NEAR(expected, static_cast<double>(gaps.size()), expected * 0.25 + 1);
        // Each round adds a group named Sub, so the old one has to go first.
        client.server->RemoveGroup(group.hServer, TRUE);
    }
}

TEST_F(SubscriptionTest, OnlyChangedItemsAreSent) {
    Subscribe(100, {L"Access.ReadOnly", L"Signals.Counter3", L"Registers.Int4"});
    // Six streams give the full first update and five later ones to look at.
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= 6; }, 3000));
    auto updates = Updates();
    ASSERT_EQ(3u, updates[0].items.size()) << "the first update has every item";
    for (size_t i = 1; i < updates.size(); ++i) {
        ASSERT_EQ(1u, updates[i].items.size()) << i;
        EXPECT_EQ(1001u, updates[i].items[0].hClient) << "only the counter changes";
    }
    // A write shows in the next update, and only then.
    const size_t before = sink->received.size();
    Write(2, Var::I4(777));
    ASSERT_TRUE(PumpUntil([&] {
        for (const auto& u : Updates(before))
            for (const auto& it : u.items)
                if (it.hClient == 1002 && it.value.v.lVal == 777) return true;
        return false;
    }, 2000));
}

TEST_F(SubscriptionTest, ItemValuesSentCountsEveryValueOfEveryDataStreamDelivered) {
    // A client compares this figure with what it received, so it must count
    // subscription updates and read completions alike, each value once.
    Var v;
    WORD q = 0;
    // The baseline is read before the subscription exists, and the final check uses the
    // difference, so values sent earlier do not matter.
    ASSERT_EQ(S_OK, ReadOne(client, L"Server.ItemValuesSent", &v.v, &q));
    const LONG before = v.v.lVal;
    Subscribe(100, {L"Signals.Counter3", L"Signals.Counter1", L"Registers.Int4"});
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= 4; }, 3000));
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    // Reads two of the three items, so this completion must add exactly 2 to the count.
    ASSERT_EQ(S_OK, group.async->Read(conn, OPC_DS_DEVICE, 2, handles.data(), &tid, &errors));
    CoTaskMemFree(errors);
    ASSERT_TRUE(PumpUntil([&] {
        for (const Received& r : sink->received) {
            DecodedData d;
            std::string why;
            if (DecodeDataStream(r.bytes, true, &d, &why) && d.transaction == tid) return true;
        }
        return false;
    }, 3000)) << "the read completed";
    // The group is stopped before the tally, otherwise the server could send more between counting
    // the streams and reading its figure.
    SetActive(FALSE);
    PumpFor(500);  // an update made before the group stopped still arrives
    LONG received = 0;
    bool sawRead = false;
    for (const Received& r : sink->received) {
        DecodedData d;
        std::string why;
        ASSERT_TRUE(DecodeDataStream(r.bytes, true, &d, &why)) << why;
        // Every stream counts, whatever its transaction ID, which is why Updates is not used here.
        received += static_cast<LONG>(d.count);
        sawRead = sawRead || d.transaction == tid;
    }
    EXPECT_TRUE(sawRead);
    ASSERT_EQ(S_OK, ReadOne(client, L"Server.ItemValuesSent", &v.v, &q));
    EXPECT_EQ(received, v.v.lVal - before) << "values in " << sink->received.size() << " streams";
}

TEST_F(SubscriptionTest, PercentDeadbandAppliesToAnalogItems) {
    // Registers.Analog ranges 0..100; 5 % of it is 5. Registers.Real8 has
    // no range, so every change counts.
    Subscribe(100, {L"Registers.Analog", L"Registers.Real8"}, 5.0f);
    // Sets the starting point for both items. The pause of 400 ms spans about four update periods,
    // so 50 has been sent before the first step.
    Write(0, Var::R8(50));
    Write(1, Var::R8(50));
    PumpFor(400);
    auto lastValues = [&](size_t from) {
        std::vector<std::pair<OPCHANDLE, double>> seen;
        for (const auto& u : Updates(from))
            for (const auto& it : u.items) seen.emplace_back(it.hClient, it.value.v.dblVal);
        return seen;
    };
    struct Step {
        const char* label;
        double value;
        bool analogSent;
    };
    // Distances are taken from the last value sent, not the last one written. From 50, 54 is 4
    // away and held back, 56 is 6 away and sent. From 56, 52 is 4 away and held back, 50.5 is 5.5
    // away and sent, although it is just 1.5 from 52.
    const Step steps[] = {
        {"within the deadband", 54, false},
        {"6 from the last sent", 56, true},
        {"back within it", 52, false},
        {"drifted out of it from 56", 50.5, true},
    };
    for (const Step& s : steps) {
        const size_t from = sink->received.size();
        Write(0, Var::R8(s.value));
        // The same value goes to the item without a range, which proves that the update ran even
        // when the analog item is missing from it.
        Write(1, Var::R8(s.value));
        PumpFor(400);
        const auto seen = lastValues(from);
        bool analog = false, plain = false;
        for (const auto& [h, v] : seen) {
            // Exact comparison of doubles is fine here, as the value is expected back unchanged.
            if (h == 1000 && v == s.value) analog = true;
            if (h == 1001 && v == s.value) plain = true;
        }
        EXPECT_EQ(s.analogSent, analog) << s.label;
        EXPECT_TRUE(plain) << s.label << ": no deadband without a range";
    }
}

TEST_F(SubscriptionTest, InactiveGroupsAndItemsSendNothing) {
    Subscribe(100, {L"Signals.Counter3", L"Access.ReadOnly"});
    ASSERT_TRUE(PumpUntil([&] { return !sink->received.empty(); }, 2000));
    SetActive(FALSE);
    // Gives an update already under way time to arrive before the count is taken.
    PumpFor(150);
    const size_t stopped = sink->received.size();
    PumpFor(600);
    EXPECT_EQ(stopped, sink->received.size()) << "an inactive group sends nothing";
    SetActive(TRUE);
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() > stopped; }, 1000));
    auto back = Updates(stopped);
    ASSERT_FALSE(back.empty());
    // Access.ReadOnly does not change by itself, so its presence shows that activation resends
    // everything.
    EXPECT_EQ(2u, back[0].items.size()) << "reactivated: every item again, changed or not";

    OPCHANDLE counter = handles[0];
    HRESULT* errors = nullptr;
    // The group stays active, so the silence checked below comes from the item's own state.
    ASSERT_EQ(S_OK, group.items->SetActiveState(1, &counter, FALSE, &errors));
    CoTaskMemFree(errors);
    PumpFor(200);
    const size_t quiet = sink->received.size();
    PumpFor(500);
    // Access.ReadOnly is still active but has nothing new to report.
    EXPECT_EQ(quiet, sink->received.size()) << "the only changing item is inactive";
    ASSERT_EQ(S_OK, group.items->SetActiveState(1, &counter, TRUE, &errors));
    CoTaskMemFree(errors);
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() > quiet; }, 1000));
}

TEST_F(SubscriptionTest, AQualityChangeAloneIsAnUpdate) {
    // Quality.Cycling keeps its value and changes its quality every 2 s.
    Subscribe(100, {L"Quality.Cycling"});
    // With a change every 2 seconds, 4.5 seconds hold at least two changes. Together with the
    // first update that makes the three required below.
    PumpFor(4500);
    auto updates = Updates();
    ASSERT_GE(updates.size(), 3u);
    std::vector<WORD> qualities;
    for (const auto& u : updates) {
        ASSERT_EQ(1u, u.items.size());
        EXPECT_EQ(7, u.items[0].value.v.lVal);
        qualities.push_back(u.items[0].quality);
    }
    // The value stays at 7, so two neighbouring updates with the same quality would mean one was
    // sent without a reason.
    for (size_t i = 1; i < qualities.size(); ++i) EXPECT_NE(qualities[i - 1], qualities[i]) << i;
    const std::vector<WORD> cycle = {OPC_QUALITY_GOOD, OPC_QUALITY_LAST_USABLE, OPC_QUALITY_COMM_FAILURE};
    for (WORD q : qualities) EXPECT_NE(cycle.end(), std::find(cycle.begin(), cycle.end(), q)) << q;
}

TEST_F(SubscriptionTest, BothDataFormatsMayBeAdvised) {
    // The fixture's sink takes the format without timestamps, and a second sink on the same group
    // takes the other.
    Subscribe(100, {L"Signals.Counter3", L"Signals.Text", L"Signals.Wave"}, 0, FormatData());
    auto timed = RecordingSink::Create();
    DWORD timedConn = 0;
    ASSERT_EQ(S_OK, client.Advise(group, FormatDataTime(), timed.get(), &timedConn));
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= 3 && timed->received.size() >= 3; }, 3000));
    // Decoding with the wrong header size would misplace the offsets, so success here also
    // confirms the 12-byte headers.
    for (const Received& r : sink->received) {
        EXPECT_EQ(FormatData(), r.format);
        DecodedData d;
        std::string why;
        EXPECT_TRUE(DecodeDataStream(r.bytes, false, &d, &why)) << why;
    }
    DecodedData d;
    std::string why;
    // The first stream of a new connection has every item, in the order they were added, so the
    // indexes below match the list given to Subscribe.
    ASSERT_TRUE(DecodeDataStream(timed->received.front().bytes, true, &d, &why)) << why;
    ASSERT_EQ(3u, d.items.size());
    EXPECT_EQ(VT_BSTR, d.items[1].value.v.vt);
    EXPECT_EQ(0, wcsncmp(L"Tick ", d.items[1].value.v.bstrVal, 5));
    EXPECT_EQ(VT_ARRAY | VT_R8, d.items[2].value.v.vt);
    EXPECT_EQ(16u, d.items[2].value.v.parray->rgsabound[0].cElements);
    EXPECT_EQ(S_OK, group.data->DUnadvise(timedConn));
    // No more for an unadvised sink.
    const size_t after = timed->received.size();
    // Four update periods pass while the counter keeps changing, so a connection still alive would
    // have received something.
    PumpFor(400);
    EXPECT_EQ(after, timed->received.size());
}

// Each connection has its own record of what its client last got: a second
// advise gets every item once, and the first connection hears nothing of it.
TEST_F(SubscriptionTest, ASecondAdviseResendsNothingToTheFirst) {
    Subscribe(100, {L"Registers.Int4", L"Access.ReadOnly"});
    ASSERT_TRUE(PumpUntil([&] { return !sink->received.empty(); }, 2000));
    // Neither item changes by itself, so several periods must pass without a second update.
    PumpFor(400);
    ASSERT_EQ(1u, Updates().size()) << "unchanged values are sent once";
    ASSERT_EQ(2u, Updates()[0].items.size());

    Ptr<RecordingSink> plain = RecordingSink::Create();
    DWORD plainConn = 0;
    ASSERT_EQ(S_OK, client.Advise(group, FormatData(), plain.get(), &plainConn));
    ASSERT_TRUE(PumpUntil([&] { return !plain->received.empty(); }, 2000));
    PumpFor(400);
    // Counted again after the second advise: still one, so the new connection caused no extra
    // stream on the first.
    EXPECT_EQ(1u, Updates().size()) << "the first connection got its unchanged values again";
    ASSERT_EQ(1u, plain->received.size());
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(plain->received[0].bytes, false, &d, &why)) << why;
    EXPECT_EQ(2u, d.items.size()) << "a new connection gets every item";

    // A change reaches both connections, once each.
    Write(0, Var::I4(4711));
    ASSERT_TRUE(PumpUntil([&] { return Updates().size() >= 2 && plain->received.size() >= 2; }, 2000));
    // The wait above ends with the second stream on each side. This extra time would reveal a
    // third.
    PumpFor(300);
    const auto updates = Updates();
    ASSERT_EQ(2u, updates.size());
    ASSERT_EQ(1u, updates[1].items.size());
    EXPECT_EQ(4711, updates[1].items[0].value.v.lVal);
    ASSERT_EQ(2u, plain->received.size());
    // d can be reused because the decoder resets its output first.
    ASSERT_TRUE(DecodeDataStream(plain->received[1].bytes, false, &d, &why)) << why;
    ASSERT_EQ(1u, d.items.size());
    EXPECT_EQ(4711, d.items[0].value.v.lVal);
    EXPECT_EQ(S_OK, group.data->DUnadvise(plainConn));
}

TEST_F(SubscriptionTest, ClientHandlesAndTypesChangedLaterShowInUpdates) {
    Subscribe(100, {L"Signals.Counter3"});
    ASSERT_TRUE(PumpUntil([&] { return !sink->received.empty(); }, 2000));
    OPCHANDLE hc = 31337;
    VARTYPE vt = VT_BSTR;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.items->SetClientHandles(1, handles.data(), &hc, &errors));
    CoTaskMemFree(errors);
    ASSERT_EQ(S_OK, group.items->SetDatatypes(1, handles.data(), &vt, &errors));
    CoTaskMemFree(errors);
    // Counted after both calls have returned, so that earlier streams with the old handle or type
    // are skipped.
    const size_t from = sink->received.size();
    // Two more streams are awaited and the last one is checked, since the first may have been
    // prepared before the changes.
    ASSERT_TRUE(PumpUntil([&] { return sink->received.size() >= from + 2; }, 2000));
    const auto last = Updates(from).back();
    ASSERT_EQ(1u, last.items.size());
    EXPECT_EQ(31337u, last.items[0].hClient);
    EXPECT_EQ(VT_BSTR, last.items[0].value.v.vt);
}

// Creates its group directly and keeps its connection IDs in local variables, so it must release
// them itself; conn stays 0 for TearDown.
TEST_F(SubscriptionTest, DAdviseChecksFormatMediumAndConnections) {
    ASSERT_EQ(S_OK, client.AddGroup(L"Advise", TRUE, 100, 0, &group));
    struct Row {
        const char* label;
        FORMATETC format;
        HRESULT hr;
    };
    // Each row departs from an acceptable format in one field, so the expected error points to the
    // check for that field.
    const Row rows[] = {
        {"another clipboard format", {CF_TEXT, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL}, DV_E_FORMATETC},
        {"a stream medium", {FormatDataTime(), nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM}, DV_E_TYMED},
        {"two media", {FormatDataTime(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL | TYMED_ISTREAM}, DV_E_TYMED},
        {"another aspect", {FormatDataTime(), nullptr, DVASPECT_ICON, -1, TYMED_HGLOBAL}, DV_E_DVASPECT},
        {"a page index", {FormatDataTime(), nullptr, DVASPECT_CONTENT, 0, TYMED_HGLOBAL}, DV_E_LINDEX},
    };
    for (const Row& r : rows) {
        FORMATETC f = r.format;
        // Starts at a value other than 0, so the check below proves that a refused call sets the
        // connection ID to 0.
        DWORD c = 123;
        EXPECT_EQ(r.hr, group.data->DAdvise(&f, 0, sink.get(), &c)) << r.label;
        EXPECT_EQ(0u, c) << r.label;
    }
    DWORD a = 0, b = 0, w = 0;
    ASSERT_EQ(S_OK, client.Advise(group, FormatDataTime(), sink.get(), &a));
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, client.Advise(group, FormatDataTime(), sink.get(), &b)) << "one per format";
    // The limit applies per format, so write completions can still be advised while the data
    // connection exists.
    ASSERT_EQ(S_OK, client.Advise(group, FormatWriteComplete(), sink.get(), &w));
    EXPECT_NE(a, w);
    EXPECT_EQ(S_OK, group.data->DUnadvise(a));
    EXPECT_EQ(OLE_E_NOCONNECTION, group.data->DUnadvise(a)) << "twice";
    EXPECT_EQ(OLE_E_NOCONNECTION, group.data->DUnadvise(98765));
    // The refusal above was due to the open connection alone; once that is gone the same request
    // succeeds.
    EXPECT_EQ(S_OK, client.Advise(group, FormatDataTime(), sink.get(), &b)) << "free again";
    EXPECT_EQ(S_OK, group.data->DUnadvise(b));
    EXPECT_EQ(S_OK, group.data->DUnadvise(w));
    // The rest of IDataObject is not for these formats.
    FORMATETC f = {FormatDataTime(), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m = {};
    // The format is one that DAdvise accepts, so the error comes from the method and not from its
    // arguments.
    EXPECT_EQ(E_NOTIMPL, group.data->GetData(&f, &m));
}
