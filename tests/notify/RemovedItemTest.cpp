// Streams that were already queued for the notification window when the
// client removed one of their items: the removed item's record is skipped,
// every other item is decoded and reported, and a completion still ends its
// transaction.
#include <gtest/gtest.h>

#include <vector>

#include "NotifyFixture.h"

namespace talvorn::test {
namespace {

class RemovedItemTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(3);  // server handles 1000..1002, client handles 500..502
        data = NewCallback();
        write = NewCallback();
        Register(data.get(), 0);
        Register(write.get(), 3);
        Fake().Items()[1000].value = OwnedVariant::I4(10);
        Fake().Items()[1001].value = OwnedVariant::I4(11);
        Fake().Items()[1002].value = OwnedVariant::I4(12);
    }

    // RemoveItems of one item through the automation member, while the
    // stream the fake has just delivered waits in the window's queue.
    void RemoveItem(LONG serverHandle) {
        OwnedVariant handles = OwnedVariant::I4Array({serverHandle});
        OwnedVariant errors = OwnedVariant::I4Array({0});
        ASSERT_EQ(m_group->ItemMgtPart().RemoveItems(1, *handles.get(), errors.get(), 0), S_OK);
        ASSERT_EQ(ItemByServerHandle(static_cast<DWORD>(serverHandle)), nullptr);
    }

    static LONG I4Of(const OPCItem* item) { return item->Value().vt == VT_I4 ? item->Value().lVal : -1; }

    CallbackPtr data, write;
};

TEST_F(RemovedItemTest, QueuedSubscriptionUpdateReportsTheItemsStillInTheGroup) {
    ASSERT_EQ(Fake().SendDataChange({1000, 1001, 1002}), S_OK);
    RemoveItem(1001);
    Pump();
    EXPECT_EQ(I4Of(ItemByServerHandle(1000)), 10);
    EXPECT_EQ(I4Of(ItemByServerHandle(1002)), 12);
    ASSERT_EQ(data->calls.size(), 1u);
    const auto& args = data->calls[0].args;
    EXPECT_EQ(args[1].get().lVal, 2);
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{500, 502}));
    EXPECT_EQ(args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:10,VT_I4:12]");
    EXPECT_EQ(ArrayElements<LONG>(args[4].get().parray).size(), 2u);
    EXPECT_EQ(ArrayElements<DATE>(args[6].get().parray).size(), 2u);
}

TEST_F(RemovedItemTest, QueuedReadCompletionArrivesAndEndsItsTransaction) {
    OwnedVariant handles = OwnedVariant::I4Array({1002, 1000, 1001});
    LONG tid = 0;
    ASSERT_EQ(m_group->AsyncIOPart().Read(OPC_DS_DEVICE, 3, *handles.get(), nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    RemoveItem(1000);
    Pump();
    EXPECT_TRUE(m_group->ReadTransactions().empty()) << "the completion left its transaction pending";
    ASSERT_EQ(data->calls.size(), 1u);
    const auto& args = data->calls[0].args;
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{502, 501}));
    EXPECT_EQ(args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_I4:12,VT_I4:11]");
}

TEST_F(RemovedItemTest, QueuedWriteCompletionReportsTheItemsStillInTheGroup) {
    OwnedVariant handles = OwnedVariant::I4Array({1000, 1001, 1002});
    OwnedVariant values;
    {
        VARIANT* v = values.put();
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
        for (LONG i = 0; i < 3; ++i) {
            OwnedVariant one = OwnedVariant::I4(i);
            SafeArrayPutElement(v->parray, &i, one.get());
        }
    }
    LONG tid = 0;
    ASSERT_EQ(m_group->AsyncIOPart().Write(3, *handles.get(), *values.get(), nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteWrite(static_cast<DWORD>(tid), {{1000, E_ACCESSDENIED}, {1002, E_FAIL}}), S_OK);
    RemoveItem(1001);
    Pump();
    EXPECT_TRUE(m_group->WriteTransactions().empty());
    EXPECT_EQ(ItemByServerHandle(1000)->WriteError(), E_ACCESSDENIED);
    EXPECT_EQ(ItemByServerHandle(1002)->WriteError(), E_FAIL);
    ASSERT_EQ(write->calls.size(), 1u);
    const auto& args = write->calls[0].args;
    EXPECT_EQ(args[1].get().lVal, 2);
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{500, 502}));
    EXPECT_EQ(ArrayElements<LONG>(args[3].get().parray), (std::vector<LONG>{E_ACCESSDENIED, E_FAIL}));
}

// Every record names a removed item: nothing is left to report, so no
// callback, but a completion still ends its transaction.
TEST_F(RemovedItemTest, StreamOfRemovedItemsOnlyMakesNoCallback) {
    OwnedVariant handles = OwnedVariant::I4Array({1001});
    LONG tid = 0;
    ASSERT_EQ(m_group->AsyncIOPart().Read(OPC_DS_DEVICE, 1, *handles.get(), nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    ASSERT_EQ(Fake().SendDataChange({1001}), S_OK);
    RemoveItem(1001);
    Pump();
    EXPECT_TRUE(m_group->ReadTransactions().empty());
    EXPECT_TRUE(data->calls.empty());
}

}  // namespace
}  // namespace talvorn::test
