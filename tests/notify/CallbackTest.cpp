// The callback fan-out and the invokers: who is called, with what, the two
// message boxes, script objects reached through IDispatchEx, and callbacks
// that re-enter the system while they are being called.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "NotifyFixture.h"
#include "frame/DateTime.h"
#include "frame/LiveObjects.h"
#include "support/GroupTestAccess.h"
#include "support/MessageBoxWatcher.h"

namespace talvorn::test {
namespace {

// Runs streams through a group and checks what its registered callbacks recorded. A test registers
// recording callbacks, some with a handler that runs during the call, delivers a stream, then
// reads the recorded calls, the reference counts and the message box texts. The checks follow
// straight after the delivery, so they rely on its calls having been made by the time it returns.
// The number given to Register picks the kind: 0, 1 and 2 are used here for data changes, 3 for
// write completions.
const wchar_t kOnDataChange[] = L"OnDataChange";
const wchar_t kOnWrite[] = L"OnAsyncWriteComplete";

// Both helper streams name item 1001 before item 1000, so a result sorted by handle or by the
// order of adding would not pass for stream order.
class CallbackTest : public NotifyTest {
protected:
    // Client handles count up from 500 as server handles do from 1000, so item 1000 is reported as
    // 500 and item 1001 as 501.
    void SetUp() override {
        AddGroup(true, 77);
        AddItems(2, 500);
    }
    // The two records differ in every field, so a mixed-up position shows. Quality 0xFFFF has its
    // top bit set: widened with its sign it would arrive as -1 instead of 65535. The timestamps
    // lie one second apart because a client's dates carry whole seconds.
    std::vector<BYTE> TwoItems() const {
        return DataStreamBuilder()
            .Item(1001, OwnedVariant::Str(L"x"), 0xC0, UtcFileTime(2023, 1, 2, 3, 4, 5))
            .Item(1000, OwnedVariant::I4(5), 0xFFFF, UtcFileTime(2023, 1, 2, 3, 4, 6))
            .Build();
    }
    void DeliverWriteCompletion(DWORD tid) {
        // The transaction has to be pending before the stream arrives, since a completion for an
        // unknown transaction is dropped without a callback.
        GroupTestAccess::PendingWrites(m_group).insert(tid);
        DeliverWrite(WriteCompleteStreamBuilder().Transaction(tid).Item(1001, E_FAIL).Item(1000, S_OK).Build());
    }
    // Texts pile up over several deliveries until the watcher is cleared, so a test that checks
    // twice must call Clear in between.
    static std::vector<std::wstring> Boxes() { return MessageBoxWatcher::Global().Texts(); }
};

// The arguments of one call as text, the notice time left out.
std::vector<std::string> ArgsWithoutNoticeTime(const RecordingCallback::Call& call) {
    std::vector<std::string> out;
    // Index 5 is the one argument taken from the clock. Without it, the arguments two callbacks
    // got from the same stream can be compared for equality. The method name is tested too, so a
    // write completion keeps all its arguments.
    for (size_t i = 0; i < call.args.size(); ++i)
        if (!(call.method == kOnDataChange && i == 5)) out.push_back(call.args[i].Text());
    return out;
}

TEST_F(CallbackTest, EachCallbackHearsOnlyItsOwnKind) {
    auto data0 = NewCallback(), data2 = NewCallback(), write = NewCallback();
    Register(data0.get(), 0);
    Register(data2.get(), 2);
    Register(write.get(), 3);

    DeliverData(TwoItems());
    ASSERT_EQ(data0->calls.size(), 1u);
    ASSERT_EQ(data2->calls.size(), 1u);
    EXPECT_EQ(data0->CountOf(kOnDataChange), 1u);
    EXPECT_EQ(ArgsWithoutNoticeTime(data0->calls[0]), ArgsWithoutNoticeTime(data2->calls[0]));
    EXPECT_TRUE(write->calls.empty());

    // The second stream is of the other kind; the data callbacks must still stand at the one call
    // they had before it.
    DeliverWriteCompletion(8);
    EXPECT_EQ(write->CountOf(kOnWrite), 1u);
    EXPECT_EQ(write->calls.size(), 1u);
    EXPECT_EQ(data0->calls.size(), 1u);
    EXPECT_EQ(data2->calls.size(), 1u);
    EXPECT_TRUE(Boxes().empty());
    // The registration's reference and the test's: the notices gave theirs back.
    EXPECT_EQ(data0->Refs(), 2u);
    EXPECT_EQ(write->Refs(), 2u);
}

TEST_F(CallbackTest, OnDataChangeGetsSevenArgumentsByPosition) {
    auto cb = NewCallback();
    Register(cb.get(), 1);
    // The clock is read on both sides of the delivery, so the notice time can be checked as a
    // range without knowing its exact value.
    const DATE before = DateTime::Now().Date();
    DeliverData(TwoItems());
    const DATE after = DateTime::Now().Date();
    ASSERT_EQ(cb->calls.size(), 1u);
    const RecordingCallback::Call& call = cb->calls[0];
    EXPECT_EQ(call.method, kOnDataChange);
    EXPECT_EQ(call.cNamedArgs, 0u);
    ASSERT_EQ(call.args.size(), 7u);
    const VARTYPE types[7] = {VT_I4,           VT_I4, VT_ARRAY | VT_I4, VT_ARRAY | VT_VARIANT, VT_ARRAY | VT_I4,
                              VT_DATE,         VT_ARRAY | VT_DATE};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(call.args[i].vt(), types[i]) << "position " << i + 1;
    EXPECT_EQ(call.args[0].get().lVal, 77);
    EXPECT_EQ(call.args[1].get().lVal, 2);
    // Stream order; automation client handles, not server handles.
    EXPECT_EQ(ArrayElements<LONG>(call.args[2].get().parray), (std::vector<LONG>{501, 500}));
    EXPECT_EQ(call.args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_BSTR:\"x\",VT_I4:5]");
    // Qualities as 32-bit numbers, not sign-extended.
    EXPECT_EQ(ArrayElements<LONG>(call.args[4].get().parray), (std::vector<LONG>{192, 65535}));
    EXPECT_GE(call.args[5].get().date, before);
    EXPECT_LE(call.args[5].get().date, after);
    DATE t1 = 0, t2 = 0;
    // The expected dates go through the same conversion to local time, which keeps the test
    // independent of the machine's time zone.
    ASSERT_TRUE(FileTimeToLocalDate(UtcFileTime(2023, 1, 2, 3, 4, 5), &t1));
    ASSERT_TRUE(FileTimeToLocalDate(UtcFileTime(2023, 1, 2, 3, 4, 6), &t2));
    EXPECT_EQ(ArrayElements<DATE>(call.args[6].get().parray), (std::vector<DATE>{t1, t2}));
    // These are the positions that hold arrays. The bound starts at -1 so that a failed query
    // cannot pass for the expected 0.
    for (int i : {2, 3, 4, 6}) {
        LONG lo = -1;
        SafeArrayGetLBound(call.args[i].get().parray, 1, &lo);
        EXPECT_EQ(lo, 0) << "position " << i + 1;
    }
}

TEST_F(CallbackTest, OnAsyncWriteCompleteGetsFourArgumentsByPosition) {
    auto cb = NewCallback();
    Register(cb.get(), 3);
    DeliverWriteCompletion(4);
    ASSERT_EQ(cb->calls.size(), 1u);
    const RecordingCallback::Call& call = cb->calls[0];
    EXPECT_EQ(call.method, kOnWrite);
    ASSERT_EQ(call.args.size(), 4u);
    EXPECT_EQ(call.args[0].vt(), VT_I4);
    EXPECT_EQ(call.args[1].vt(), VT_I4);
    EXPECT_EQ(call.args[2].vt(), VT_ARRAY | VT_I4);
    EXPECT_EQ(call.args[3].vt(), VT_ARRAY | VT_I4);
    EXPECT_EQ(call.args[0].get().lVal, 77);
    EXPECT_EQ(call.args[1].get().lVal, 2);
    EXPECT_EQ(ArrayElements<LONG>(call.args[2].get().parray), (std::vector<LONG>{501, 500}));
    // The results travel as signed 32-bit numbers: E_FAIL, 0x80004005, reaches the client as
    // -2147467259.
    EXPECT_EQ(ArrayElements<LONG>(call.args[3].get().parray), (std::vector<LONG>{E_FAIL, S_OK}));
}

TEST_F(CallbackTest, StreamOfNoItemsGivesEmptyArrays) {
    auto cb = NewCallback();
    Register(cb.get(), 0);
    // A stream without records still makes its callback, with a count of 0.
    DeliverData(DataStreamBuilder().Build());
    ASSERT_EQ(cb->calls.size(), 1u);
    const auto& args = cb->calls[0].args;
    EXPECT_EQ(args[1].get().lVal, 0);
    for (int i : {2, 3, 4, 6}) {
        ASSERT_NE(args[i].get().parray, nullptr);
        // Both start values differ from the expected ones, so a failed query is noticed. An empty
        // array has bounds 0 and -1, which gives -1 - 0 + 1 = 0 elements.
        LONG lo = -1, hi = 0;
        SafeArrayGetLBound(args[i].get().parray, 1, &lo);
        SafeArrayGetUBound(args[i].get().parray, 1, &hi);
        EXPECT_EQ(lo, 0) << "position " << i + 1;
        EXPECT_EQ(hi, -1) << "position " << i + 1;
    }
}

TEST_F(CallbackTest, MissingMethodShowsOneBoxPerStreamAndOthersStillHear) {
    auto none = NewCallback(RecordingCallback::Names::None), good = NewCallback();
    Register(none.get(), 0);
    Register(good.get(), 0);
    DeliverData(TwoItems());
    DeliverData(TwoItems());
    EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Callback method not found.", L"Callback method not found."}));
    EXPECT_TRUE(none->calls.empty());
    EXPECT_EQ(good->calls.size(), 2u);
}

TEST_F(CallbackTest, FailedCallShowsTheInvokeBoxAndDeliveryGoesOn) {
    auto failing = NewCallback(), good = NewCallback(), failingWrite = NewCallback();
    // Two different failure codes, one per kind of callback, must lead to the same box text.
    failing->invokeResult = DISP_E_BADPARAMCOUNT;
    failingWrite->invokeResult = DISP_E_EXCEPTION;
    Register(failing.get(), 0);
    Register(good.get(), 0);
    Register(failingWrite.get(), 3);
    DeliverData(TwoItems());
    EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Callback Invoke failed."}));
    // The failing callback records its call and then returns the error, so one entry here also
    // shows that the call was not repeated.
    EXPECT_EQ(failing->calls.size(), 1u);
    EXPECT_EQ(good->calls.size(), 1u);
    // Without this the box from the data stream would still be listed and the next comparison
    // would see two texts.
    MessageBoxWatcher::Global().Clear();
    DeliverWriteCompletion(2);
    EXPECT_EQ(Boxes(), (std::vector<std::wstring>{L"Callback Invoke failed."}));
}

TEST_F(CallbackTest, ScriptObjectWithoutGetIDsOfNamesIsCalledThroughIDispatchEx) {
    auto script = NewCallback(RecordingCallback::Names::ByDispatchEx);
    auto scriptWrite = NewCallback(RecordingCallback::Names::ByDispatchEx);
    Register(script.get(), 0);
    Register(scriptWrite.get(), 3);
    DeliverData(TwoItems());
    DeliverWriteCompletion(6);
    EXPECT_TRUE(Boxes().empty());
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].method, kOnDataChange);
    EXPECT_TRUE(script->calls[0].viaInvokeEx);
    EXPECT_EQ(script->calls[0].args.size(), 7u);
    EXPECT_GE(script->getIDsOfNamesCount, 1) << "GetIDsOfNames is asked first";
    EXPECT_TRUE(script->lastGetDispIDFlags & fdexNameCaseInsensitive);
    ASSERT_EQ(scriptWrite->calls.size(), 1u);
    EXPECT_EQ(scriptWrite->calls[0].method, kOnWrite);
    // One reference is the test's and one the registration's, so the call made through IDispatchEx
    // has left none behind.
    EXPECT_EQ(scriptWrite->Refs(), 2u);
}

TEST_F(CallbackTest, CallbackThatUnregistersItselfIsNotCalledAgain) {
    auto cb = NewCallback();
    const DWORD cookie = Register(cb.get(), 0);
    // Starts as a failure, so S_OK below proves that the handler ran and that unregistering from
    // inside the call succeeded.
    HRESULT unregistered = E_UNEXPECTED;
    cb->onCall = [&](const RecordingCallback::Call&) {
        unregistered = m_group->AsyncIOPart().UnregisterCallback(static_cast<LONG>(cookie));
    };
    DeliverData(TwoItems());
    EXPECT_EQ(unregistered, S_OK);
    EXPECT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(cb->Refs(), 1u) << "only the test's reference is left";
    DeliverData(TwoItems());
    EXPECT_EQ(cb->calls.size(), 1u);
}

TEST_F(CallbackTest, CallbackUnregisteredDuringTheFanOutIsNotCalledAfterwards) {
    auto a = NewCallback(), b = NewCallback();
    const DWORD cookieA = Register(a.get(), 0), cookieB = Register(b.get(), 0);
    a->onCall = [&](const RecordingCallback::Call&) { m_group->AsyncIOPart().UnregisterCallback(static_cast<LONG>(cookieB)); };
    b->onCall = [&](const RecordingCallback::Call&) { m_group->AsyncIOPart().UnregisterCallback(static_cast<LONG>(cookieA)); };
    DeliverData(TwoItems());
    // Whichever came first unregistered the other before its turn.
    EXPECT_EQ(a->calls.size() + b->calls.size(), 1u);
    // The callback that was called keeps two references, the test's and its registration's; the
    // unregistered one keeps only the test's, so the sum is 2 + 1 = 3 whichever came first.
    EXPECT_EQ(a->Refs() + b->Refs(), 3u);
}

TEST_F(CallbackTest, CallbackThatRemovesAndReleasesItsGroupIsSafe) {
    auto first = NewCallback(), second = NewCallback();
    Register(first.get(), 0);
    Register(second.get(), 0);
    // Counted after the registrations, so the difference at the end comes from the group and its
    // two items alone: 1 + 2 = 3.
    const long liveBefore = TalvornLiveObjectCount();
    bool removed = false;
    auto remove = [&](const RecordingCallback::Call&) {
        // Both callbacks run this handler and share the flag by reference. The second run has to
        // stop here, because the first has already dropped the group that the next lines use.
        if (removed) return;
        removed = true;
        // Must come before DropGroup, as it reads the handle from the group.
        EXPECT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(m_group->ServerGroupHandle()), VARIANT_TRUE), S_OK);
        DropItems();
        DropGroup();   // the client's last reference to the group
    };
    first->onCall = remove;
    second->onCall = remove;
    DeliverData(TwoItems());
    EXPECT_TRUE(removed);
    // Both were still registered when their turn came.
    EXPECT_EQ(first->calls.size(), 1u);
    EXPECT_EQ(second->calls.size(), 1u);
    // The group and its two items are gone once the fan-out has finished,
    // and with them the registrations' references.
    EXPECT_EQ(TalvornLiveObjectCount(), liveBefore - 3);
    EXPECT_EQ(first->Refs(), 1u);
    EXPECT_EQ(second->Refs(), 1u);
}

TEST_F(CallbackTest, CallbackThatReleasesTheServerObjectIsSafe) {
    auto cb = NewCallback();
    Register(cb.get(), 0);
    cb->onCall = [&](const RecordingCallback::Call&) {
        cb->onCall = nullptr;
        DropItems();
        DropGroup();
        DropServer();   // the last client reference: teardown waits for the fan-out
    };
    DeliverData(TwoItems());
    EXPECT_EQ(cb->calls.size(), 1u);
    // The log belongs to the fake server, which can still be asked after the client's objects are
    // gone. Exactly one entry means that teardown removed the group, and did so once.
    EXPECT_EQ(m_reg->LastServer().Log().Count("IOPCServer::RemoveGroup"), 1u);
    EXPECT_EQ(cb->Refs(), 1u);
}

// A callback that dispatches messages does not get the next notification
// inside its own call: the stream waits until the running delivery has
// returned, and each delivery gets its own arguments.
TEST_F(CallbackTest, NotificationDispatchedInsideACallbackWaitsForItToReturn) {
    auto cb = NewCallback(), other = NewCallback();
    Register(cb.get(), 0);
    Register(other.get(), 0);
    // The depth goes up on entry and down on exit, so a maximum above 1 means that the callback
    // was entered again before it had returned.
    int depth = 0, maxDepth = 0;
    size_t callsSeenInside = 0;
    auto nest = [&](const RecordingCallback::Call& call) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        // Only the first stream carries the value 1, so the handler does not deliver yet another
        // stream when the second one arrives.
        if (call.args[3].Text() == "VT_ARRAY|VT_VARIANT:[VT_I4:1]") {
            // The first stream: deliver a second one and pump it now.
            ASSERT_EQ(Fake().DeliverStream(CfDataTime(),
                                           DataStreamBuilder().Item(1000, OwnedVariant::I4(2)).Build()),
                      S_OK);
            // Dispatches the posted notification while the first delivery is still on the stack,
            // which is the situation under test.
            Pump();
            // The first stream accounts for at most one call to each of the two callbacks, hence
            // the limit of 2 below.
            callsSeenInside = cb->calls.size() + other->calls.size();
        }
        --depth;
    };
    cb->onCall = nest;
    DeliverData(DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).Build());
    EXPECT_EQ(maxDepth, 1) << "the second stream reached the callback inside its first call";
    EXPECT_LE(callsSeenInside, 2u) << "a callback of the second stream ran inside the first delivery";
    ASSERT_EQ(cb->calls.size(), 2u);
    // The postponed stream is not lost: it reaches both callbacks before the outer DeliverData
    // returns.
    EXPECT_EQ(other->calls.size(), 2u);
    EXPECT_EQ(cb->calls[0].args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:1]");
    EXPECT_EQ(cb->calls[1].args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:2]");
    // The second stream was decoded last, so its value is the one left in the cache.
    EXPECT_EQ(ItemByServerHandle(1000)->Value().lVal, 2);
}

}  // namespace
}  // namespace talvorn::test
