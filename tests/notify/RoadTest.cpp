// The whole road of a notification: AddGroup, RegisterCallback, AddItems, a
// stream from the OPC server (on a thread of its own), the cache, and the
// client's callback on the thread that made the first AddGroup once that
// thread dispatches its messages.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "NotifyFixture.h"
#include "talvorn.h"

namespace talvorn::test {
namespace {

// The group starts active, with client handle 31 and no items, so each test can register its
// callbacks before it adds items.
class RoadTest : public NotifyTest {
protected:
    void SetUp() override { AddGroup(true, 31); }
};

TEST_F(RoadTest, SubscriptionUpdateFromAServerThreadReachesTheCallbackOnTheGroupsThread) {
    auto cb = NewCallback();
    DWORD callbackThread = 0;
    cb->onCall = [&](const RecordingCallback::Call&) { callbackThread = GetCurrentThreadId(); };
    Register(cb.get(), 0);
    // Server handles 1000 and 1001 get client handles 900 and 901.
    AddItems(2, 900);
    Fake().Items()[1000].value = OwnedVariant::I4(42);
    Fake().Items()[1001].value = OwnedVariant::Str(L"road");
    Fake().Items()[1001].quality = 0xC0;

    // The items are sent in the reverse of the order they were added, so the handles and values
    // checked below must follow the stream: 901 before 900.
    std::thread server([&] { EXPECT_EQ(Fake().SendDataChange({1001, 1000}), S_OK); });
    // After the join the stream has been handed over completely, so the empty call list below
    // shows that the update is waiting for this thread, not that it is late.
    server.join();
    EXPECT_TRUE(cb->calls.empty()) << "nothing happens before the group's thread dispatches";
    EXPECT_EQ(ItemByServerHandle(1000)->Value().vt, VT_EMPTY);

    EXPECT_GE(Pump(), 1);
    ASSERT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(callbackThread, GetCurrentThreadId());
    const auto& args = cb->calls[0].args;
    EXPECT_EQ(args[0].get().lVal, 31);
    EXPECT_EQ(ArrayElements<LONG>(args[2].get().parray), (std::vector<LONG>{901, 900}));
    EXPECT_EQ(args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_BSTR:\"road\",VT_I4:42]");

    // The client reads the same through the item object.
    ComPtr<IOPCItemDisp> item;
    // m_items follows the order of adding, not of the stream: m_items[0] is handle 1000 and holds
    // 42, although its record came second.
    ASSERT_EQ(m_items[0]->QueryInterface(IID_IOPCItemDisp, item.put_void()), S_OK);
    OwnedVariant value;
    ASSERT_EQ(item->get_Value(value.put()), S_OK);
    EXPECT_EQ(value.Text(), "VT_I4:42");
    short quality = 0;
    ASSERT_EQ(m_items[1]->QueryInterface(IID_IOPCItemDisp, item.put_void()), S_OK);
    ASSERT_EQ(item->get_Quality(&quality), S_OK);
    EXPECT_EQ(quality, 0xC0);
}

TEST_F(RoadTest, AsynchronousReadAndWriteCompleteThroughTheirCallbacks) {
    auto data = NewCallback(), write = NewCallback();
    Register(data.get(), 0);
    // Kind 3 receives the write completion, while kind 0 receives data changes and the read
    // completion.
    Register(write.get(), 3);
    AddItems(2, 900);
    Fake().Items()[1001].value = OwnedVariant::R8(1.25);

    OwnedVariant handles = OwnedVariant::I4Array({1001});
    LONG tid = 0;
    // Read returns with the transaction still pending; tid is the key by which the fake completes
    // it and the group then removes it.
    ASSERT_EQ(m_group->AsyncIOPart().Read(OPC_DS_DEVICE, 1, *handles.get(), nullptr, &tid), S_OK);
    ASSERT_EQ(Fake().CompleteRead(static_cast<DWORD>(tid)), S_OK);
    Pump();
    ASSERT_EQ(data->calls.size(), 1u);
    EXPECT_EQ(data->calls[0].args[3].Text(), "VT_ARRAY|VT_VARIANT:[VT_R8:1.25]");
    EXPECT_TRUE(m_group->ReadTransactions().empty());

    OwnedVariant writeHandles = OwnedVariant::I4Array({1000, 1001});
    OwnedVariant values;
    {
        // Values pair with writeHandles by position, so 1000 is written 1 and 1001 is written 2.
        // SafeArrayPutElement copies each VARIANT, so a and b still free their own.
        VARIANT* v = values.put();
        v->vt = VT_ARRAY | VT_VARIANT;
        v->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        LONG i = 0;
        OwnedVariant a = OwnedVariant::I4(1), b = OwnedVariant::I4(2);
        SafeArrayPutElement(v->parray, &i, a.get());
        i = 1;
        SafeArrayPutElement(v->parray, &i, b.get());
    }
    ASSERT_EQ(m_group->AsyncIOPart().Write(2, *writeHandles.get(), *values.get(), nullptr, &tid), S_OK);
    // Only the failing item is listed. The callback must still report both, with S_OK for 1000 at
    // client handle 900 and E_ACCESSDENIED for 1001 at 901.
    ASSERT_EQ(Fake().CompleteWrite(static_cast<DWORD>(tid), {{1001, E_ACCESSDENIED}}), S_OK);
    Pump();
    ASSERT_EQ(write->calls.size(), 1u);
    const auto& writeArgs = write->calls[0].args;
    EXPECT_EQ(ArrayElements<LONG>(writeArgs[2].get().parray), (std::vector<LONG>{900, 901}));
    EXPECT_EQ(ArrayElements<LONG>(writeArgs[3].get().parray), (std::vector<LONG>{S_OK, E_ACCESSDENIED}));
    EXPECT_EQ(ItemByServerHandle(1001)->WriteError(), E_ACCESSDENIED);
    // The count is still the one from the read, so the write completion did not reach the kind 0
    // callback.
    EXPECT_EQ(data->calls.size(), 1u);
}

}  // namespace
}  // namespace talvorn::test
