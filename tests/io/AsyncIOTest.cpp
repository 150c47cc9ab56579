// The group's asynchronous part: callback registration and its references,
// the transaction tables and what the OPC server's answers do to them, and
// completions reaching only the callbacks of their kind.
#include <gtest/gtest.h>

#include "GroupFixture.h"

namespace talvorn::test {

namespace {

// Drives reads, writes, refreshes and cancels on a group against a fake OPC server, and checks
// what the group remembers of each. An accepted request leaves its identifier in the read or the
// write table; a later completion or a cancel takes it out, and a completion without an entry is
// dropped. Completions are triggered on the fake by identifier and reach the registered callbacks
// by the time Pump returns. The helpers build the array arguments, so that the tests can speak in
// plain lists of handles. Tests set their group up first, since that also clears the call log.
class AsyncIOTest : public GroupTest {
protected:
    // A connected group with two items, 1000 and 1001.
    void SetUpGroup() {
        AddGroup();
        AddItems(2);
        // Adding the group and its items makes server calls of its own. With those cleared, a test
        // may demand an empty log.
        Log().Clear();
    }

    // The count is always the length of the handle list, so a test for a mismatched count has to
    // call the part directly. A null `errors` means that the caller wants none, and the default
    // source 1 is the cache.
    HRESULT Read(OPCGroup* g, std::vector<LONG> handles, VARIANT* errors, LONG* tid, short source = 1) {
        OwnedVariant h = I4Array(handles);
        return g->AsyncIOPart().Read(source, static_cast<LONG>(handles.size()), *h.get(), errors, tid);
    }
    HRESULT Write(OPCGroup* g, std::vector<LONG> handles, VARIANT* errors, LONG* tid) {
        OwnedVariant h = I4Array(handles);
        std::vector<OwnedVariant> values;
        // Each item gets its own value, 40 plus its position, so a test can tell whether values
        // and handles stayed in step: handles {1000, 1001} are written as 40 and 41.
        for (size_t i = 0; i < handles.size(); ++i) values.push_back(OwnedVariant::I4(static_cast<LONG>(40 + i)));
        OwnedVariant v = VariantArray(values);
        return g->AsyncIOPart().Write(static_cast<LONG>(handles.size()), *h.get(), *v.get(), errors, tid);
    }
    static OwnedVariant I4Array(const std::vector<LONG>& values) {
        OwnedVariant v = NewArray(VT_I4, static_cast<LONG>(values.size()));
        // SafeArrayPutElement takes the address of the index and copies the element, so the vector
        // may go away afterwards. Its parameter is not const, hence the cast.
        for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) SafeArrayPutElement(v.get()->parray, &i,
                                                                                         const_cast<LONG*>(&values[i]));
        return v;
    }
    // A failed registration is reported here but does not stop the test, and the cookie returned
    // is then 0, a number that the first registration does not use.
    LONG Register(OPCGroup* g, TestCallback* cb, LONG kind) {
        LONG cookie = 0;
        EXPECT_EQ(g->AsyncIOPart().RegisterCallback(kind, cb, &cookie), S_OK);
        return cookie;
    }
};

// The kind of a callback does not affect its cookie: kinds 0 and 3 draw from one counter.
// Unregistering cookie 1 must leave cookie 2 with its kind, and a second attempt on 1 finds
// nothing.
TEST_F(AsyncIOTest, CookiesStartAtOneAndUnregisterSucceedsOnce) {
    SetUpGroup();
    TestCallbackPtr a(new TestCallback), b(new TestCallback);
    EXPECT_EQ(Register(m_group, a.get(), 0), 1);
    EXPECT_EQ(Register(m_group, b.get(), 3), 2);
    EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(1), S_OK);
    EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(1), E_FAIL);
    ASSERT_EQ(m_group->Callbacks().size(), 1u);
    EXPECT_EQ(m_group->Callbacks().begin()->first, 2u);
    EXPECT_EQ(m_group->Callbacks().begin()->second->lKind, 3);
    // None of it is the OPC server's business.
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

TEST_F(AsyncIOTest, NullCallbackIsRefusedAndTheCookieCounterStays) {
    SetUpGroup();
    LONG cookie = -5;
    EXPECT_EQ(m_group->AsyncIOPart().RegisterCallback(0, nullptr, &cookie), E_INVALIDARG);
    // A refused registration leaves the caller's variable alone, and the next one still gets
    // cookie 1, so no number was used up.
    EXPECT_EQ(cookie, -5);
    EXPECT_TRUE(m_group->Callbacks().empty());
    TestCallbackPtr cb(new TestCallback);
    EXPECT_EQ(Register(m_group, cb.get(), 0), 1);
}

TEST_F(AsyncIOTest, RegistrationHoldsItsOwnReferenceUntilUnregistered) {
    SetUpGroup();
    TestCallbackPtr cb(new TestCallback);
    LONG cookie = Register(m_group, cb.get(), 0);
    // One reference belongs to the test's pointer and one to the registration.
    EXPECT_EQ(cb->Refs(), 2u);
    EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(cookie), S_OK);
    EXPECT_EQ(cb->Refs(), 1u);
}

// Uses a raw pointer on purpose, because a smart pointer would keep the callback alive and hide
// whether the registration does. The `alive` flag tells when the object is destroyed.
TEST_F(AsyncIOTest, CallbackDroppedWithoutUnregisteringStillReceivesAndEndsWhenTheGroupIsRemoved) {
    SetUpGroup();
    bool alive = false;
    TestCallback* cb = new TestCallback(&alive);
    Register(m_group, cb, 0);
    // From here on only the registration keeps `cb` valid, so reading it below is allowed only
    // until the group is removed.
    cb->Release();   // the client lets go without unregistering
    ASSERT_TRUE(alive);
    ASSERT_EQ(Fake().SendDataChange({1000}), S_OK);
    Pump();
    EXPECT_EQ(cb->CountOf(L"OnDataChange"), 1u);

    // The group's disconnection releases the registration's reference: no
    // callback can be made afterwards, though the client still holds the
    // group.
    RemoveGroup(m_group);
    EXPECT_FALSE(alive);
}

// Kind 3 hears of finished writes. Kind 0 hears of finished reads, refreshes and plain data
// changes, all of which arrive as OnDataChange. The write runs first, while the data callback must
// still be untouched.
TEST_F(AsyncIOTest, EachKindReceivesOnlyItsNotifications) {
    SetUpGroup();
    TestCallbackPtr writes(new TestCallback), data(new TestCallback);
    Register(m_group, writes.get(), 3);
    Register(m_group, data.get(), 0);

    LONG tid = 0;
    ASSERT_EQ(Write(m_group, {1000, 1001}, nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteWrite(static_cast<DWORD>(tid)), S_OK);
    Pump();
    EXPECT_EQ(writes->CountOf(L"OnAsyncWriteComplete"), 1u);
    EXPECT_EQ(data->calls.size(), 0u);

    ASSERT_EQ(Read(m_group, {1001}, nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    LONG refresh = 0;
    ASSERT_EQ(m_group->AsyncIOPart().Refresh(2, &refresh), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(refresh)), S_OK);
    ASSERT_EQ(Fake().SendDataChange({1000}), S_OK);
    Pump();
    // One for the completed read, one for the refresh and one for the change sent by the server
    // itself.
    EXPECT_EQ(data->CountOf(L"OnDataChange"), 3u);
    EXPECT_EQ(writes->calls.size(), 1u);

    ASSERT_FALSE(writes->calls.empty());
    EXPECT_EQ(writes->calls[0].args, 4u);
    // Callbacks speak in the client's own numbers: the group's client handle, and 500 and 501 for
    // the items whose server handles are 1000 and 1001.
    EXPECT_EQ(writes->calls[0].groupHandle, 77);
    EXPECT_EQ(writes->calls[0].clientHandles, (std::vector<LONG>{500, 501}));
    ASSERT_FALSE(data->calls.empty());
    EXPECT_EQ(data->calls[0].args, 7u);
    // The first data notification belongs to the read of item 1001 alone, so it carries just 501.
    EXPECT_EQ(data->calls[0].clientHandles, (std::vector<LONG>{501}));
}

// A caller that leaves out the errors argument must still get an identifier it can match or cancel
// later. Reads and writes use different connections to the server, so the logged connection is
// checked as well.
TEST_F(AsyncIOTest, ReadWithErrorsOmittedStillRecordsTheTransaction) {
    SetUpGroup();
    OwnedVariant omitted = Omitted();
    LONG tid = 0;
    EXPECT_EQ(Read(m_group, {1000, 1001}, omitted.get(), &tid, 2), S_OK);
    ASSERT_EQ(Fake().Transactions().size(), 1u);
    const DWORD id = Fake().Transactions()[0].id;
    EXPECT_EQ(tid, static_cast<LONG>(id));
    EXPECT_EQ(m_group->ReadTransactions().count(id), 1u);
    EXPECT_TRUE(m_group->WriteTransactions().empty());
    const FakeCall call = Log().Last("IOPCAsyncIO::Read");
    EXPECT_EQ(call.Arg("dwConnection"), std::to_string(m_group->DataTimeConnection()));
    EXPECT_EQ(call.Arg("dwSource"), "2");
    EXPECT_EQ(call.Arg("phServer"), "[1000,1001]");
    // Through a late-bound call the omitted argument arrives the same way.
    OwnedVariant h = I4Array({1001});
    LONG tid2 = 0;
    VARIANT out;
    VariantInit(&out);
    // An output argument in a late-bound call is a VARIANT that points at the caller's variable.
    // The member writes straight into `tid2`, which starts at 0 so that a missing write shows.
    out.vt = VT_BYREF | VT_I4;
    out.plVal = &tid2;
    OwnedVariant source = OwnedVariant::I2(1), count = OwnedVariant::I4(1);
    LateCall late = CallByName(&m_group->AsyncIOPart(), L"Read", DISPATCH_METHOD,
                               {*source.get(), *count.get(), *h.get(), *Omitted().get(), out});
    EXPECT_EQ(late.hr, S_OK);
    EXPECT_NE(tid2, 0);
    EXPECT_EQ(m_group->ReadTransactions().count(static_cast<DWORD>(tid2)), 1u);
}

struct PartialRow {
    const char* label;
    bool write;
};

class AsyncPartialTest : public AsyncIOTest, public ::testing::WithParamInterface<PartialRow> {};

// S_FALSE means that some items were refused and the rest will still complete. The entry must
// therefore be kept, or the coming completion would be dropped. Here 1001 is refused and 1000 goes
// on.
TEST_P(AsyncPartialTest, SFalseWithPerItemErrorsRecordsTheTransaction) {
    const PartialRow& row = GetParam();
    SetUpGroup();
    ListProgram& program = row.write ? Fake().asyncWrite : Fake().asyncRead;
    program.errors[1001] = OPC_E_BADRIGHTS;
    OwnedVariant errors = NewArray(VT_I4, 2);
    LONG tid = 0;
    HRESULT hr = row.write ? Write(m_group, {1000, 1001}, errors.get(), &tid)
                           : Read(m_group, {1000, 1001}, errors.get(), &tid);
    EXPECT_EQ(hr, S_FALSE);
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{S_OK, OPC_E_BADRIGHTS}));
    // The request must appear in the table of its own direction and leave the other empty, since a
    // completion is looked up by direction.
    auto& table = row.write ? m_group->WriteTransactions() : m_group->ReadTransactions();
    auto& other = row.write ? m_group->ReadTransactions() : m_group->WriteTransactions();
    EXPECT_EQ(table.count(static_cast<DWORD>(tid)), 1u);
    EXPECT_TRUE(other.empty());
    if (row.write) {
        const FakeCall call = Log().Last("IOPCAsyncIO::Write");
        EXPECT_EQ(call.Arg("dwConnection"), std::to_string(m_group->WriteCompleteConnection()));
        ASSERT_EQ(Fake().Transactions().size(), 1u);
        ASSERT_EQ(Fake().Transactions()[0].values.size(), 2u);
        // The second value of the list, 40 + 1, shows that the values reached the server in the
        // order of the handles.
        EXPECT_EQ(Fake().Transactions()[0].values[1].Text(), "VT_I4:41");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AsyncPartialTest,
                         ::testing::Values(PartialRow{"Read", false}, PartialRow{"Write", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The fake gives out 5 for all four requests. A second read with a pending identifier cannot be
// told apart from the first, so it fails, the caller's variable keeps its -1 and the first entry
// survives. The same number is accepted once more for a write.
TEST_F(AsyncIOTest, DuplicateTransactionIdentifierFailsAndKeepsTheEntry) {
    SetUpGroup();
    Fake().transactionIds = {5, 5, 5, 5};
    LONG tid = -1;
    EXPECT_EQ(Read(m_group, {1000}, nullptr, &tid), S_OK);
    EXPECT_EQ(tid, 5);
    tid = -1;
    EXPECT_EQ(Read(m_group, {1001}, nullptr, &tid), E_FAIL);
    EXPECT_EQ(tid, -1);
    EXPECT_EQ(m_group->ReadTransactions().size(), 1u);
    // The write table is a table of its own.
    EXPECT_EQ(Write(m_group, {1000}, nullptr, &tid), S_OK);
    EXPECT_EQ(tid, 5);
    tid = -1;
    EXPECT_EQ(Write(m_group, {1000}, nullptr, &tid), E_FAIL);
    EXPECT_EQ(tid, -1);
    EXPECT_EQ(m_group->WriteTransactions().size(), 1u);
}

// `serverHr` is what the fake returns while leaving out its error array, and `expected` is what
// the group must then give its caller.
struct MissingErrorsRow {
    const char* label;
    bool write;
    HRESULT serverHr;
    HRESULT expected;
};

class AsyncMissingErrorsTest : public AsyncIOTest, public ::testing::WithParamInterface<MissingErrorsRow> {};

// Without the error array the group cannot say which items were accepted, so S_OK and S_FALSE both
// turn into E_FAIL. Other success codes pass through unchanged, as the row with 2 shows. In no
// case is the request recorded, and the caller's identifier and error array keep their old
// content.
TEST_P(AsyncMissingErrorsTest, NothingIsRecordedWithoutTheErrorArray) {
    const MissingErrorsRow& row = GetParam();
    SetUpGroup();
    ListProgram& program = row.write ? Fake().asyncWrite : Fake().asyncRead;
    program.omitErrors = true;
    program.hr = row.serverHr;
    OwnedVariant errors = NewArray(VT_I4, 2);
    LONG tid = -1;
    HRESULT hr = row.write ? Write(m_group, {1000, 1001}, errors.get(), &tid)
                           : Read(m_group, {1000, 1001}, errors.get(), &tid);
    EXPECT_EQ(hr, row.expected);
    EXPECT_EQ(tid, -1);
    EXPECT_EQ(I4s(errors), (std::vector<LONG>{0, 0}));
    EXPECT_TRUE(m_group->ReadTransactions().empty());
    EXPECT_TRUE(m_group->WriteTransactions().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, AsyncMissingErrorsTest,
                         ::testing::Values(MissingErrorsRow{"ReadOk", false, S_OK, E_FAIL},
                                           MissingErrorsRow{"ReadSFalse", false, S_FALSE, E_FAIL},
                                           MissingErrorsRow{"WriteOk", true, S_OK, E_FAIL},
                                           MissingErrorsRow{"WriteOtherSuccess", true, 2, 2}),
                         [](const auto& info) { return std::string(info.param.label); });

// `expectedTid` is what the caller finds afterwards. A failing server leaves 0 there, not the
// starting value, so the row needs a separate marker for the fake's own identifier.
struct RefreshRow {
    const char* label;
    HRESULT serverHr;
    LONG expectedTid;   // -2: the fake's identifier
    bool recorded;
};

class RefreshTest : public AsyncIOTest, public ::testing::WithParamInterface<RefreshRow> {};

// Refresh is looser than Read and Write about its output: the identifier is written even when the
// request is not recorded. With S_FALSE the caller gets 31 although no entry exists, and on
// failure the starting 0x7777 is replaced by 0.
TEST_P(RefreshTest, WritesTheIdentifierWhateverTheResultAndRecordsOnlyOnSOk) {
    const RefreshRow& row = GetParam();
    SetUpGroup();
    Fake().refresh.hr = row.serverHr;
    Fake().transactionIds = {31};
    LONG tid = 0x7777;
    EXPECT_EQ(m_group->AsyncIOPart().Refresh(1, &tid), row.serverHr);
    EXPECT_EQ(tid, row.expectedTid == -2 ? 31 : row.expectedTid);
    EXPECT_EQ(m_group->ReadTransactions().count(31), row.recorded ? 1u : 0u);
    EXPECT_EQ(Log().Last("IOPCAsyncIO::Refresh").Arg("dwConnection"), std::to_string(m_group->DataTimeConnection()));
}

INSTANTIATE_TEST_SUITE_P(Rows, RefreshTest,
                         ::testing::Values(RefreshRow{"Accepted", S_OK, -2, true},
                                           RefreshRow{"SFalse", S_FALSE, -2, false},
                                           RefreshRow{"Failed", E_OUTOFMEMORY, 0, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// Refresh records into the read table, so its identifier can collide with that of a pending read.
// The refresh then fails and the read's entry stays the only one.
TEST_F(AsyncIOTest, RefreshWithAPendingIdentifierFails) {
    SetUpGroup();
    Fake().transactionIds = {8, 8};
    LONG tid = 0;
    ASSERT_EQ(Read(m_group, {1000}, nullptr, &tid), S_OK);
    EXPECT_EQ(m_group->AsyncIOPart().Refresh(1, &tid), E_FAIL);
    EXPECT_EQ(tid, 8);
    EXPECT_EQ(m_group->ReadTransactions().size(), 1u);
}

// After a cancel the client no longer expects an answer, whatever the server said to it. So the
// entry goes even though the server's E_FAIL is passed on, and a completion that arrives later
// must neither reach the callback nor touch the item.
TEST_F(AsyncIOTest, CancelOfAWriteRemovesItEvenWhenTheServerFailsAndTheLateCompletionIsIgnored) {
    SetUpGroup();
    TestCallbackPtr writes(new TestCallback);
    Register(m_group, writes.get(), 3);
    LONG tid = 0;
    ASSERT_EQ(Write(m_group, {1000}, nullptr, &tid), S_OK);
    // Remembered so that the check after the late completion, which carries an error for this very
    // item, can show that the item was left as it was.
    const HRESULT writeErrorBefore = Item(1000)->WriteError();
    Fake().cancel.hr = E_FAIL;
    EXPECT_EQ(m_group->AsyncIOPart().Cancel(tid), E_FAIL);
    EXPECT_EQ(Log().Count("IOPCAsyncIO::Cancel"), 1u);
    EXPECT_EQ(Log().Last("IOPCAsyncIO::Cancel").Arg("dwTransactionID"), std::to_string(tid));
    EXPECT_TRUE(m_group->WriteTransactions().empty());

    ASSERT_EQ(Fake().CompleteWrite(static_cast<DWORD>(tid), {{1000, OPC_E_BADTYPE}}), S_OK);
    Pump();
    EXPECT_EQ(writes->calls.size(), 0u);
    EXPECT_EQ(Item(1000)->WriteError(), writeErrorBefore);
}

TEST_F(AsyncIOTest, CancelOfAReadReachesTheServer) {
    SetUpGroup();
    LONG tid = 0;
    ASSERT_EQ(Read(m_group, {1000}, nullptr, &tid), S_OK);
    EXPECT_EQ(m_group->AsyncIOPart().Cancel(tid), S_OK);
    EXPECT_TRUE(m_group->ReadTransactions().empty());
    // The first cancel took the entry out, so a second one is refused within the group. The count
    // of one below shows that it did not reach the server.
    EXPECT_EQ(m_group->AsyncIOPart().Cancel(tid), E_FAIL);
    EXPECT_EQ(Log().Count("IOPCAsyncIO::Cancel"), 1u);
}

// An identifier found in neither table cannot belong to a request of this group, so it is refused
// without bothering the server.
TEST_F(AsyncIOTest, CancelOfAnUnknownIdentifierMakesNoServerCall) {
    SetUpGroup();
    EXPECT_EQ(m_group->AsyncIOPart().Cancel(4242), E_FAIL);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

// Identifiers are unique only within one OPC group, so each group needs tables of its own.
// Cancelling 9 in the first group must not disturb the pending 9 of the second.
TEST_F(AsyncIOTest, TwoGroupsNeverShareTransactions) {
    OPCGroup* one = AddGroup(L"One", true, 1);
    OPCGroup* two = AddGroup(L"Two", true, 2);
    AddItems(1, 500, one);
    AddItems(1, 600, two);
    ASSERT_NE(two, nullptr);
    TestCallbackPtr cbOne(new TestCallback), cbTwo(new TestCallback);
    Register(one, cbOne.get(), 0);
    Register(two, cbTwo.get(), 0);
    // Both OPC groups hand out the same identifier.
    Fake(0).transactionIds = {9};
    Fake(1).transactionIds = {9};
    // The server handles are taken from the item maps, so the test does not depend on how the fake
    // numbers the items of a second group.
    const DWORD h1 = one->Items().begin()->first, h2 = two->Items().begin()->first;
    LONG tid1 = 0, tid2 = 0;
    ASSERT_EQ(Read(one, {static_cast<LONG>(h1)}, nullptr, &tid1), S_OK);
    ASSERT_EQ(Read(two, {static_cast<LONG>(h2)}, nullptr, &tid2), S_OK);
    EXPECT_EQ(tid1, 9);
    EXPECT_EQ(tid2, 9);

    EXPECT_EQ(one->AsyncIOPart().Cancel(9), S_OK);
    EXPECT_TRUE(one->ReadTransactions().empty());
    EXPECT_EQ(two->ReadTransactions().count(9), 1u);

    // The first group's late completion changes nothing there; the second
    // group's completes its own transaction only.
    ASSERT_EQ(Fake(0).CompleteRead(9), S_OK);
    ASSERT_EQ(Fake(1).CompleteRead(9), S_OK);
    Pump();
    EXPECT_EQ(cbOne->calls.size(), 0u);
    ASSERT_EQ(cbTwo->calls.size(), 1u);
    // This is the client handle given when the second group was added, so the notification came
    // from the right group.
    EXPECT_EQ(cbTwo->calls[0].groupHandle, 2);
    EXPECT_TRUE(two->ReadTransactions().empty());
}

// Four refusals: VARIANTs where handles belong, an error array of 2-byte integers, plain integers
// where values must be VARIANTs, and a count of 2 over a single handle. Each has to come before
// any server call, because a request already sent could not be taken back by returning an error.
TEST_F(AsyncIOTest, BadArraysAreRefusedBeforeTheServer) {
    SetUpGroup();
    LONG tid = -1;
    OwnedVariant variants = VariantArray({OwnedVariant::I4(1000)});
    EXPECT_EQ(m_group->AsyncIOPart().Read(1, 1, *variants.get(), nullptr, &tid), E_INVALIDARG);
    OwnedVariant handles = I4Array({1000});
    OwnedVariant wrongErrors = NewArray(VT_I2, 1);
    EXPECT_EQ(m_group->AsyncIOPart().Read(1, 1, *handles.get(), wrongErrors.get(), &tid), E_INVALIDARG);
    OwnedVariant notVariants = I4Array({5});
    EXPECT_EQ(m_group->AsyncIOPart().Write(1, *handles.get(), *notVariants.get(), nullptr, &tid), E_INVALIDARG);
    // More elements asked for than the caller's array holds.
    EXPECT_EQ(m_group->AsyncIOPart().Read(1, 2, *handles.get(), nullptr, &tid), E_INVALIDARG);
    EXPECT_EQ(tid, -1);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

TEST_F(AsyncIOTest, AsyncIOMissingFromTheOPCGroup) {
    SetUpGroup();
    // The interface is refused only after the group is connected, so this covers a group that
    // works otherwise and lacks just its asynchronous part.
    Fake().Refuse(IID_IOPCAsyncIO);
    LONG tid = -1;
    EXPECT_EQ(Read(m_group, {1000}, nullptr, &tid), E_NOINTERFACE);
    EXPECT_EQ(Write(m_group, {1000}, nullptr, &tid), E_NOINTERFACE);
    // Refresh reports the missing interface as E_FAIL, while Read and Write pass on E_NOINTERFACE.
    // It also leaves the identifier alone here, unlike when the server itself fails the request
    // and 0 is written.
    EXPECT_EQ(m_group->AsyncIOPart().Refresh(1, &tid), E_FAIL);
    EXPECT_EQ(tid, -1);
}

// The client can hold on to a group after its removal, so each member must answer without the
// server. A callback and a read are left pending first, which shows that even a known cookie and a
// known identifier are refused.
TEST_F(AsyncIOTest, EveryMemberAnswersEFailOnceDisconnected) {
    SetUpGroup();
    TestCallbackPtr cb(new TestCallback);
    Register(m_group, cb.get(), 0);
    LONG tid = 0;
    ASSERT_EQ(Read(m_group, {1000}, nullptr, &tid), S_OK);
    RemoveGroup(m_group);
    // Removing the group makes server calls itself, so the log is cleared afterwards and must then
    // stay empty to the end.
    Log().Clear();

    LONG out = -1;
    EXPECT_EQ(m_group->AsyncIOPart().RegisterCallback(0, cb.get(), &out), E_FAIL);
    EXPECT_EQ(m_group->AsyncIOPart().UnregisterCallback(1), E_FAIL);
    EXPECT_EQ(Read(m_group, {1000}, nullptr, &out), E_FAIL);
    EXPECT_EQ(Write(m_group, {1000}, nullptr, &out), E_FAIL);
    EXPECT_EQ(m_group->AsyncIOPart().Cancel(tid), E_FAIL);
    EXPECT_EQ(m_group->AsyncIOPart().Refresh(1, &out), E_FAIL);
    EXPECT_EQ(out, -1);
    // Disconnection leaves the tables as they were.
    EXPECT_EQ(m_group->Callbacks().size(), 1u);
    // The pending read stays in the table although Cancel was just refused for it. Only the
    // connection state decides the answer, not the content of the tables.
    EXPECT_EQ(m_group->ReadTransactions().count(static_cast<DWORD>(tid)), 1u);
    EXPECT_EQ(Log().Size(), 0u) << Log().Dump();
}

}  // namespace

}  // namespace talvorn::test
