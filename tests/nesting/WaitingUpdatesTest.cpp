// What a client finds when it has not dispatched for a while: one merged
// subscription update per group instead of one per update, and every read,
// refresh and write completion on its own, in the order they came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "support/GroupTestAccess.h"

namespace talvorn::test {
namespace {

class WaitingUpdatesTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(3);
    }

    // Every call of the two callbacks, in the order they came, as
    // "D handles=values" or "W handles".
    std::vector<std::string> m_log;

    CallbackPtr LoggingCallback(bool writeComplete) {
        CallbackPtr cb = NewCallback();
        cb->onCall = [this, writeComplete](const RecordingCallback::Call& call) {
            m_log.push_back(std::string(writeComplete ? "W " : "D ") + call.args[2].Text() +
                            (writeComplete ? "" : " " + call.args[3].Text()));
        };
        Register(cb.get(), writeComplete ? 3 : 0);
        return cb;
    }

    void Send(const std::vector<BYTE>& bytes, UINT cf) { ASSERT_EQ(Fake().DeliverStream(cf, bytes), S_OK); }
    void Update(OPCHANDLE h, LONG value) {
        Send(DataStreamBuilder().Item(h, OwnedVariant::I4(value)).Build(), CfDataTime());
    }
};

TEST_F(WaitingUpdatesTest, AClientThatDoesNotDispatchFindsOneUpdateWithTheLatestValues) {
    CallbackPtr cb = LoggingCallback(false);
    for (LONG i = 0; i < 400; ++i) {
        // Items first change in the order 1001, 1000, 1002.
        Update(1001, i);
        Update(1000, 1000 + i);
        if (i >= 10) Update(1002, 2000 + i);
    }
    EXPECT_EQ(Pump(), 1) << "one message waited for the group";
    EXPECT_EQ(m_log, std::vector<std::string>{
                         "D VT_ARRAY|VT_I4:[501,500,502] VT_ARRAY|VT_VARIANT:[VT_I4:399,VT_I4:1399,VT_I4:2399]"});
    EXPECT_EQ(ItemByServerHandle(1000)->Value().lVal, 1399);
    EXPECT_EQ(m_group->Mailbox()->WaitingMerges(), 0u);
}

TEST_F(WaitingUpdatesTest, CompletionsAreNeverMergedAndKeepTheirPlace) {
    CallbackPtr data = LoggingCallback(false), write = LoggingCallback(true);
    GroupTestAccess::PendingReads(m_group).insert({7, 8});
    GroupTestAccess::PendingWrites(m_group).insert({9, 10});
    Update(1000, 1);
    Update(1001, 2);
    Send(DataStreamBuilder().Transaction(7).Item(1000, OwnedVariant::I4(70)).Build(), CfDataTime());
    Update(1000, 3);
    Update(1000, 4);
    Send(WriteCompleteStreamBuilder().Transaction(9).Item(1001).Build(), CfWriteComplete());
    Send(WriteCompleteStreamBuilder().Transaction(10).Item(1001).Build(), CfWriteComplete());
    Update(1001, 5);
    Send(DataStreamBuilder().Transaction(8).Item(1001, OwnedVariant::I4(80)).Build(), CfDataTime());
    Update(1000, 6);
    Pump();
    EXPECT_EQ(m_log, (std::vector<std::string>{
                         "D VT_ARRAY|VT_I4:[500,501] VT_ARRAY|VT_VARIANT:[VT_I4:1,VT_I4:2]",
                         "D VT_ARRAY|VT_I4:[500] VT_ARRAY|VT_VARIANT:[VT_I4:70]",
                         "D VT_ARRAY|VT_I4:[500] VT_ARRAY|VT_VARIANT:[VT_I4:4]",
                         "W VT_ARRAY|VT_I4:[501]",
                         "W VT_ARRAY|VT_I4:[501]",
                         "D VT_ARRAY|VT_I4:[501] VT_ARRAY|VT_VARIANT:[VT_I4:5]",
                         "D VT_ARRAY|VT_I4:[501] VT_ARRAY|VT_VARIANT:[VT_I4:80]",
                         "D VT_ARRAY|VT_I4:[500] VT_ARRAY|VT_VARIANT:[VT_I4:6]",
                     }));
    EXPECT_TRUE(m_group->ReadTransactions().empty());
    EXPECT_TRUE(m_group->WriteTransactions().empty());
}

// Updates that a callback's own message loop lets in wait for it to return
// and then arrive as one.
TEST_F(WaitingUpdatesTest, UpdatesArrivingDuringACallbackArriveAfterItAsOne) {
    CallbackPtr cb = NewCallback();
    Register(cb.get(), 0);
    int depth = 0, maxDepth = 0;
    cb->onCall = [&](const RecordingCallback::Call&) {
        maxDepth = std::max(maxDepth, ++depth);
        if (cb->calls.size() == 1) {
            for (LONG i = 2; i <= 50; ++i) {
                Update(1000 + static_cast<OPCHANDLE>(i % 2), i);
                Pump();
            }
        }
        --depth;
    };
    Update(1000, 1);
    Pump();
    EXPECT_EQ(maxDepth, 1);
    ASSERT_EQ(cb->calls.size(), 2u);
    EXPECT_EQ(cb->calls[1].args[2].Text(), "VT_ARRAY|VT_I4:[500,501]");
    EXPECT_EQ(cb->calls[1].args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:50,VT_I4:49]");
}

}  // namespace
}  // namespace talvorn::test
