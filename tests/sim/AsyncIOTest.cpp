// IOPCAsyncIO through the real proxy: reads, writes and refreshes completed
// through the advised streams with their transaction identifiers, and
// Cancel. (The test configuration delays completions by 150 ms.)
#include <gtest/gtest.h>

#include <set>

#include "SimClient.h"
#include "StreamDecoder.h"

using namespace simtest;

namespace {

// Each test gets its own client, a group with client handle 66, three items and two advised
// connections that feed one sink. In handles, index 0 is the read-only item, 1 the 16-bit register
// and 2 the string. The streams name the first two by their client handles, 1000 and 1001.
class AsyncIOTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, client.Connect());
        // Inactive and slow: no subscription update mixes in.
        ASSERT_EQ(S_OK, client.AddGroup(L"Async", FALSE, 60000, 66, &group));
        handles = client.AddItems(group, {L"Access.ReadOnly", L"Registers.Int2", L"Registers.String"});
        ASSERT_EQ(S_OK, client.Advise(group, FormatDataTime(), sink.get(), &dataConn));
        ASSERT_EQ(S_OK, client.Advise(group, FormatWriteComplete(), sink.get(), &writeConn));
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so the group may never have
        // been created.
        if (group.data) {
            group.data->DUnadvise(dataConn);
            group.data->DUnadvise(writeConn);
        }
    }
    // Pumps messages until a stream with this format and transaction is in the sink, or returns
    // null after ms. It scans from the start, so a completion that arrived earlier is found too.
    // The result points into sink->received; use it before pumping again, which can add entries.
    const Received* WaitFor(CLIPFORMAT format, DWORD transaction, DWORD ms = 3000) {
        const Received* found = nullptr;
        PumpUntil([&] {
            for (const Received& r : sink->received) {
                // 16 bytes cover the further of the two identifier positions: offset 12 plus 4
                // bytes.
                if (r.format != format || r.bytes.size() < 16) continue;
                DWORD t = 0;
                // The identifier sits at byte 8 of a write-complete stream but at byte 12 of a
                // data stream. Reading at the wrong offset would compare another header field with
                // the transaction.
                memcpy(&t, r.bytes.data() + (format == FormatWriteComplete() ? 8 : 12), 4);
                if (t == transaction) { found = &r; return true; }
            }
            return false;
        }, ms);
        return found;
    }

    Client client;
    Group group;
    std::vector<OPCHANDLE> handles;
    Ptr<RecordingSink> sink = RecordingSink::Create();
    DWORD dataConn = 0, writeConn = 0;
};

}  // namespace

TEST_F(AsyncIOTest, ReadCompletesThroughTheDataStreamWithItsTransaction) {
    // The bad handle is in the middle on purpose: errors keeps the positions of the request, while
    // the stream closes the gap, so h[2] comes back as d.items[1].
    OPCHANDLE h[] = {handles[0], 0xBAD, handles[1]};
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    const double start = NowMs();
    // S_FALSE reports that some item was refused; the transaction still runs for the others.
    ASSERT_EQ(S_FALSE, group.async->Read(dataConn, OPC_DS_DEVICE, 3, h, &tid, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_INVALIDHANDLE, errors[1]);
    EXPECT_EQ(S_OK, errors[2]);
    CoTaskMemFree(errors);
    EXPECT_NE(0u, tid);
    const Received* r = WaitFor(FormatDataTime(), tid);
    ASSERT_NE(nullptr, r);
    // The limit is 50 ms below the configured delay, which leaves room for timer inaccuracy.
    EXPECT_GE(r->atMs - start, 100.0) << "completed later, not within the call";
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(r->bytes, true, &d, &why)) << why;
    EXPECT_EQ(66u, d.hClientGroup);
    ASSERT_EQ(2u, d.items.size()) << "only the valid items";
    EXPECT_EQ(1000u, d.items[0].hClient);
    EXPECT_EQ(1234, d.items[0].value.v.lVal);
    EXPECT_EQ(1001u, d.items[1].hClient);
    EXPECT_EQ(VT_I2, d.items[1].value.v.vt);
}

TEST_F(AsyncIOTest, ReadOfAnInactiveGroupFromCacheIsOutOfService) {
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    // The call itself succeeds because the handle is valid; the inactive state shows only in the
    // stream, as the item's quality and an S_FALSE status.
    ASSERT_EQ(S_OK, group.async->Read(dataConn, OPC_DS_CACHE, 1, handles.data(), &tid, &errors));
    CoTaskMemFree(errors);
    const Received* r = WaitFor(FormatDataTime(), tid);
    ASSERT_NE(nullptr, r) << "completions arrive for inactive groups";
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(r->bytes, true, &d, &why)) << why;
    ASSERT_EQ(1u, d.items.size());
    EXPECT_EQ(OPC_QUALITY_OUT_OF_SERVICE, d.items[0].quality);
    EXPECT_EQ(S_FALSE, d.status);
}

TEST_F(AsyncIOTest, WriteCompletesThroughTheWriteCompleteStream) {
    // The register is written twice with the read-only item between. The refused item drops out of
    // the stream, so w.items[0] answers request 0 and w.items[1] answers request 2.
    OPCHANDLE h[] = {handles[1], handles[0], handles[1]};
    // 70000 is above 32767, the largest 16-bit signed value, so the third write is accepted by the
    // call and fails only on completion.
    Var v0 = Var::I4(1234), v1 = Var::I4(5), v2 = Var::I4(70000);
    VARIANT values[] = {v0.v, v1.v, v2.v};
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_FALSE, group.async->Write(writeConn, 3, h, values, &tid, &errors));
    EXPECT_EQ(S_OK, errors[0]);
    EXPECT_EQ(OPC_E_BADRIGHTS, errors[1]) << "known at once";
    EXPECT_EQ(S_OK, errors[2]);
    CoTaskMemFree(errors);
    const Received* r = WaitFor(FormatWriteComplete(), tid);
    ASSERT_NE(nullptr, r);
    DecodedWrite w;
    std::string why;
    ASSERT_TRUE(DecodeWriteComplete(r->bytes, &w, &why)) << why;
    EXPECT_EQ(66u, w.hClientGroup);
    ASSERT_EQ(2u, w.items.size());
    EXPECT_EQ(std::make_pair(OPCHANDLE{1001}, S_OK), w.items[0]);
    EXPECT_EQ(std::make_pair(OPCHANDLE{1001}, OPC_E_RANGE), w.items[1]) << "known when the write is done";
    EXPECT_EQ(S_FALSE, w.status);
    ItemStates states;
    // Reading the device shows that the first write took effect and the out-of-range one did not
    // replace its 1234.
    ASSERT_EQ(S_OK, group.sync->Read(OPC_DS_DEVICE, 1, &h[0], states.put(1), &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(1234, states[0].vDataValue.iVal);
}

TEST_F(AsyncIOTest, RefreshSendsEveryActiveItem) {
    DWORD tid = 0, revised = 0;
    EXPECT_EQ(E_FAIL, group.async->Refresh(dataConn, OPC_DS_CACHE, &tid)) << "inactive group";
    BOOL active = TRUE;
    // Only the active flag is passed; the null arguments leave the other settings, including the
    // slow update rate, as they were.
    ASSERT_EQ(S_OK, group.state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
    OPCHANDLE off = handles[2];
    HRESULT* errors = nullptr;
    // With the string item off, two of the three items remain for the refresh.
    ASSERT_EQ(S_OK, group.items->SetActiveState(1, &off, FALSE, &errors));
    CoTaskMemFree(errors);
    // The first subscription update of the now active group comes first.
    PumpFor(200);
    ASSERT_EQ(S_OK, group.async->Refresh(dataConn, OPC_DS_DEVICE, &tid));
    // The sink may already hold a subscription update; matching on tid passes over it.
    const Received* r = WaitFor(FormatDataTime(), tid);
    ASSERT_NE(nullptr, r);
    DecodedData d;
    std::string why;
    ASSERT_TRUE(DecodeDataStream(r->bytes, true, &d, &why)) << why;
    ASSERT_EQ(2u, d.items.size());
    EXPECT_EQ(1000u, d.items[0].hClient);
    EXPECT_EQ(1001u, d.items[1].hClient);
}

TEST_F(AsyncIOTest, CancelStopsAPendingTransactionOnly) {
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(S_OK, group.async->Read(dataConn, OPC_DS_DEVICE, 1, handles.data(), &tid, &errors));
    CoTaskMemFree(errors);
    // No messages are pumped between the Read and this call, and the completion is still held back
    // by the delay, so the transaction is pending.
    EXPECT_EQ(S_OK, group.async->Cancel(tid));
    EXPECT_EQ(E_FAIL, group.async->Cancel(tid)) << "already cancelled";
    // 600 ms is four times the completion delay, long enough for a completion that was not stopped
    // to show up.
    EXPECT_EQ(nullptr, WaitFor(FormatDataTime(), tid, 600)) << "no completion after a cancel";

    // A cancelled write is not done.
    Var v = Var::I4(-7);
    ASSERT_EQ(S_OK, group.async->Write(writeConn, 1, &handles[1], &v.v, &tid, &errors));
    CoTaskMemFree(errors);
    EXPECT_EQ(S_OK, group.async->Cancel(tid));
    PumpFor(400);
    ItemStates states;
    ASSERT_EQ(S_OK, group.sync->Read(OPC_DS_DEVICE, 1, &handles[1], states.put(1), &errors));
    CoTaskMemFree(errors);
    EXPECT_NE(-7, states[0].vDataValue.iVal);

    // A completed transaction cannot be cancelled, nor one never issued.
    ASSERT_EQ(S_OK, group.async->Read(dataConn, OPC_DS_DEVICE, 1, handles.data(), &tid, &errors));
    CoTaskMemFree(errors);
    ASSERT_NE(nullptr, WaitFor(FormatDataTime(), tid));
    EXPECT_EQ(E_FAIL, group.async->Cancel(tid));
    EXPECT_EQ(E_FAIL, group.async->Cancel(0x7FFFFFF0));
    // Nor a transaction of another group.
    Group other;
    ASSERT_EQ(S_OK, client.AddGroup(L"", FALSE, 60000, 0, &other));
    ASSERT_EQ(S_OK, group.async->Read(dataConn, OPC_DS_DEVICE, 1, handles.data(), &tid, &errors));
    CoTaskMemFree(errors);
    // Both groups belong to the same client, yet an identifier counts only in the group that
    // issued it. The wait below shows that the failed Cancel left the read running.
    EXPECT_EQ(E_FAIL, other.async->Cancel(tid));
    EXPECT_NE(nullptr, WaitFor(FormatDataTime(), tid));
}

TEST_F(AsyncIOTest, CompletionsKeepTheOrderOfTheirCalls) {
    std::vector<DWORD> tids;
    // The reads are issued without pumping in between, so completions have to be matched to
    // several outstanding calls.
    for (int i = 0; i < 8; ++i) {
        DWORD tid = 0;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, group.async->Read(dataConn, OPC_DS_CACHE, 1, handles.data(), &tid, &errors));
        CoTaskMemFree(errors);
        tids.push_back(tid);
    }
    EXPECT_EQ(8u, std::set<DWORD>(tids.begin(), tids.end()).size()) << "identifiers are unique";
    ASSERT_NE(nullptr, WaitFor(FormatDataTime(), tids.back()));
    std::vector<DWORD> seen;
    // The group is inactive, so no subscription updates add entries here. Comparing the whole list
    // catches a missing, repeated or reordered completion.
    for (const Received& r : sink->received) {
        DecodedData d;
        std::string why;
        if (r.format == FormatDataTime() && DecodeDataStream(r.bytes, true, &d, &why)) seen.push_back(d.transaction);
    }
    EXPECT_EQ(tids, seen);
}

TEST_F(AsyncIOTest, ConnectionsMustMatchTheOperation) {
    DWORD tid = 0;
    HRESULT* errors = nullptr;
    Var v = Var::I4(1);
    // Holding the call as a function lets one table cover Read, Write and Refresh; the lambdas
    // share tid, errors and v by reference.
    struct Row {
        const char* label;
        std::function<HRESULT()> call;
        HRESULT hr;
    };
    const Row rows[] = {
        {"read through the write connection",
         [&] { return group.async->Read(writeConn, OPC_DS_CACHE, 1, handles.data(), &tid, &errors); },
         CONNECT_E_NOCONNECTION},
        {"write through the data connection",
         [&] { return group.async->Write(dataConn, 1, &handles[1], &v.v, &tid, &errors); }, CONNECT_E_NOCONNECTION},
        {"unknown connection", [&] { return group.async->Read(12345, OPC_DS_CACHE, 1, handles.data(), &tid, &errors); },
         CONNECT_E_NOCONNECTION},
        {"refresh through the write connection", [&] { return group.async->Refresh(writeConn, OPC_DS_CACHE, &tid); },
         CONNECT_E_NOCONNECTION},
        {"bad source", [&] { return group.async->Read(dataConn, static_cast<OPCDATASOURCE>(0), 1, handles.data(), &tid, &errors); },
         E_INVALIDARG},
        {"no items", [&] { return group.async->Read(dataConn, OPC_DS_CACHE, 0, handles.data(), &tid, &errors); },
         E_INVALIDARG},
    };
    for (const Row& r : rows) {
        // Clearing the pointer for each row makes the check below meaningful: a call rejected as a
        // whole returns no error array, so there is nothing to free. Refresh has no such argument
        // and leaves the null in place.
        errors = nullptr;
        EXPECT_EQ(r.hr, r.call()) << r.label;
        EXPECT_EQ(nullptr, errors) << r.label;
    }
}
