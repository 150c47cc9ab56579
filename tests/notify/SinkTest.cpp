// The advise set-up and the advise sink: what is advised, what the sink
// copies and posts, what it ignores, and what the window handler refuses to
// decode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "NotifyFixture.h"
#include "frame/LiveObjects.h"
#include "group/AdviseSink.h"
#include "notify/Notices.h"
#include "server/BoundedOpc.h"
#include "support/GroupTestAccess.h"

namespace talvorn::test {
namespace {

// Drives a group's advise sink through the fake OPC server and checks what reaches the queue of
// the server's notify window. A delivery makes the sink copy the stream into a PostedStream and
// post it with the group's address in wParam and the copy in lParam. Tests of the sink take that
// message off the queue with TakePosted, and tests of the window handler let it be dispatched with
// Pump. Whoever takes a message off the queue owns the copy in it. The item's cached value, its
// callback and the pending transactions then show whether a stream was decoded.
class SinkTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(3);
    }
    HWND Window() const { return m_server->NotifyWindow(); }

    // Takes the next stream message off the window's queue without handing
    // it to the window; msg->message is 0 when there is none.
    MSG TakePosted() {
        MSG msg{};
        // The filter range takes in both stream messages, so one call finds a data stream or a
        // write completion, whichever is next. PM_REMOVE keeps the message from the window, which
        // leaves the caller to free the copy in lParam.
        if (!PeekMessageW(&msg, Window(), kMsgDataStream, kMsgWriteComplete, PM_REMOVE)) msg.message = 0;
        return msg;
    }
};

TEST_F(SinkTest, BothFormatsAreAdvisedWithTheSameSink) {
    const auto advises = m_reg->Log().CallsNamed("IDataObject::DAdvise");
    ASSERT_EQ(advises.size(), 2u);
    EXPECT_EQ(advises[0].Arg("cfFormat"), "OPCSTMFORMATDATATIME");
    EXPECT_EQ(advises[1].Arg("cfFormat"), "OPCSTMFORMATWRITECOMPLETE");
    // Both advises ask for the same thing: no target device, DVASPECT_CONTENT (1), the whole
    // object (-1), TYMED_HGLOBAL (1) and no advise flags. The sink's checks on incoming deliveries
    // rest on this medium.
    for (const FakeCall& call : advises) {
        EXPECT_EQ(call.Arg("ptd"), "<null>");
        EXPECT_EQ(call.Arg("dwAspect"), "1");
        EXPECT_EQ(call.Arg("lindex"), "-1");
        EXPECT_EQ(call.Arg("tymed"), "1");
        EXPECT_EQ(call.Arg("advf"), "0");
    }
    ASSERT_EQ(Fake().Advises().size(), 2u);
    EXPECT_EQ(Fake().Advises()[0].sink.get(), Fake().Advises()[1].sink.get());
    // The group's own sink object, which is not the group: what the OPC
    // server holds on it never holds the group.
    ASSERT_NE(m_group->AdviseSink(), nullptr);
    // The pointer the fake holds is not compared directly; BoundedTarget gives the object behind
    // it. Both sides are compared as the IUnknown reached through IAdviseSink, so the addresses
    // can match.
    EXPECT_EQ(static_cast<IUnknown*>(static_cast<IAdviseSink*>(m_group->AdviseSink())),
              talvorn::BoundedTarget(Fake().Advises()[0].sink.get(), IID_IAdviseSink));
    ComPtr<IUnknown> sinkIdentity;
    // COM identity is decided by the pointer that QueryInterface returns for IID_IUnknown. A
    // different one from the group's controlling unknown proves that the sink is an object of its
    // own.
    ASSERT_EQ(Fake().Advises()[0].sink->QueryInterface(IID_IUnknown, sinkIdentity.put_void()), S_OK);
    EXPECT_NE(sinkIdentity.get(), m_group->GetControllingUnknown());
    EXPECT_EQ(m_group->DataTimeConnection(), Fake().ConnectionFor(CfDataTime()));
    EXPECT_EQ(m_group->WriteCompleteConnection(), Fake().ConnectionFor(CfWriteComplete()));
}

TEST_F(SinkTest, AttachWithoutDataObjectFailsAndKeepsNoReference) {
    ComPtr<IOPCItemMgt> itemMgt = Fake().ItemMgt();
    Fake().Refuse(IID_IDataObject);
    // Counted while itemMgt already holds its reference, so an equal count after the failed attach
    // means that the group gave back whatever it took on the way.
    const ULONG refs = Fake().RefCount();
    OPCGroup* group = new OPCGroup();
    EXPECT_EQ(group->AttachOPCGroup(itemMgt.get(), 5, 250, 1.5f, 60, 0x409), 0);
    EXPECT_EQ(group->ItemMgt(), nullptr);
    EXPECT_EQ(group->DataObject(), nullptr);
    EXPECT_EQ(Fake().RefCount(), refs);
    group->GetIDispatch()->Release();
    Fake().Allow(IID_IDataObject);
}

TEST_F(SinkTest, RefusedAdviseStillAttaches) {
    ComPtr<IOPCItemMgt> itemMgt = Fake().ItemMgt();
    // Only the second advise is refused. The attach still returns 1 and keeps its settings, and a
    // connection of 0 marks the format that was not advised.
    Fake().dAdvise.refuse[CfWriteComplete()] = E_FAIL;
    OPCGroup* group = new OPCGroup();
    EXPECT_EQ(group->AttachOPCGroup(itemMgt.get(), 5, 250, 1.5f, 60, 0x409), 1);
    EXPECT_EQ(group->ServerGroupHandle(), 5u);
    EXPECT_EQ(group->UpdateRate(), 250u);
    EXPECT_EQ(group->PercentDeadband(), 1.5f);
    EXPECT_EQ(group->TimeBias(), 60);
    EXPECT_EQ(group->LCID(), 0x409u);
    EXPECT_NE(group->DataTimeConnection(), 0u);
    EXPECT_EQ(group->WriteCompleteConnection(), 0u);
    // This group has a live data connection, unlike the one whose attach failed, so it is
    // disconnected before its last reference here is released.
    group->Disconnect();
    group->GetIDispatch()->Release();
}

TEST_F(SinkTest, CopiesExactlyTheStreamsOwnLength) {
    // Both blocks carry 12 bytes more than their stream.
    std::vector<BYTE> data = DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).StringItem(1001, L"ab", 4).Build();
    // Must be taken before the extra bytes are appended: it is the length the stream states for
    // itself, and the delivered block is 12 bytes longer.
    const size_t dwSize = data.size();
    data.insert(data.end(), 12, 0xEE);
    std::vector<BYTE> write = WriteCompleteStreamBuilder().Transaction(3).Item(1000).Item(1001).Item(1002).Build();
    write.insert(write.end(), 12, 0xEE);

    // A write completion has no size field, so its length comes from the item count: a 16-byte
    // header and 3 items of 8 bytes make 40, although the block delivered has 52.
    struct Row {
        const char* label;
        UINT cf;
        const std::vector<BYTE>* bytes;
        UINT message;
        size_t expected;
    } rows[] = {
        {"data stream: dwSize bytes", CfDataTime(), &data, kMsgDataStream, dwSize},
        {"write completion of 3 items: 40 bytes", CfWriteComplete(), &write, kMsgWriteComplete, 40},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(Fake().DeliverStream(row.cf, *row.bytes), S_OK);
        MSG msg = TakePosted();
        ASSERT_EQ(msg.message, row.message);
        EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(m_group));
        auto* copy = reinterpret_cast<PostedStream*>(msg.lParam);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->cb, row.expected);
        EXPECT_EQ(std::memcmp(copy->bytes, row.bytes->data(), row.expected), 0);
        EXPECT_EQ(copy->dwGroupTag, m_group->NotifyTag());
        // A second look at the queue shows that one delivery posts one message.
        EXPECT_EQ(TakePosted().message, 0u);
        // The window never saw this message, so nobody else frees the copy.
        FreePostedStream(copy);
    }
}

TEST_F(SinkTest, StreamsThatClaimMoreThanTheBlockAreNotCopied) {
    std::vector<BYTE> data = DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).Build();
    std::vector<BYTE> write = WriteCompleteStreamBuilder().Transaction(3).Item(1000).Build();
    // Each row breaks one bound of an otherwise valid stream. The write block is 16 + 8 = 24
    // bytes, so a count of 2 would need 32. A count of 0x20000000 times 8 is 0x100000000, which is
    // 0 in 32 bits; a check done in 32 bits would see just the 16-byte header and accept it. The
    // blocks of 3 and 8 bytes end before the fixed fields do.
    struct Row {
        const char* label;
        UINT cf;
        std::vector<BYTE> bytes;
    } rows[] = {
        {"dwSize one beyond the block", CfDataTime(), [&] { auto b = data; PutU32(b, 0, static_cast<DWORD>(b.size() + 1)); return b; }()},
        {"dwSize 0xFFFFFFFF", CfDataTime(), [&] { auto b = data; PutU32(b, 0, 0xFFFFFFFFu); return b; }()},
        {"dwSize below the header", CfDataTime(), [&] { auto b = data; PutU32(b, 0, 19); return b; }()},
        {"block of 3 bytes", CfDataTime(), std::vector<BYTE>(3, 0x20)},
        {"write count one too many", CfWriteComplete(), [&] { auto b = write; PutU32(b, 0, 2); return b; }()},
        {"write count x 8 wraps", CfWriteComplete(), [&] { auto b = write; PutU32(b, 0, 0x20000000u); return b; }()},
        {"write count 0xFFFFFFFF", CfWriteComplete(), [&] { auto b = write; PutU32(b, 0, 0xFFFFFFFFu); return b; }()},
        {"write block of 8 bytes", CfWriteComplete(), std::vector<BYTE>(8, 0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // OnDataChange returns nothing, so S_OK says that the delivery was made, not that the
        // stream was accepted. The empty queue is the evidence.
        ASSERT_EQ(Fake().DeliverStream(row.cf, row.bytes), S_OK);
        EXPECT_EQ(TakePosted().message, 0u);
    }
}

TEST_F(SinkTest, OtherFormatsMediaAndNullArgumentsAreIgnored) {
    const std::vector<BYTE> data = DataStreamBuilder().Item(1000, OwnedVariant::I4(1)).Build();
    // Starts from a delivery the sink would accept and lets the row change one thing, so that
    // change alone can be the reason it is ignored.
    auto delivery = [&](auto change) {
        FakeDelivery d;
        d.cfFormat = CfDataTime();
        d.bytes = data;
        change(d);
        return d;
    };
    struct Row {
        const char* label;
        FakeDelivery delivery;
    } rows[] = {
        {"TYMED_ISTREAM", delivery([](FakeDelivery& d) { d.tymed = TYMED_ISTREAM; })},
        {"TYMED_FILE", delivery([](FakeDelivery& d) { d.tymed = TYMED_FILE; })},
        {"another clipboard format",
         delivery([](FakeDelivery& d) { d.cfFormat = RegisterClipboardFormatW(L"TalvornTestOtherFormat"); })},
        {"CF_TEXT", delivery([](FakeDelivery& d) { d.cfFormat = CF_TEXT; })},
        {"format 0", delivery([](FakeDelivery& d) { d.cfFormat = 0; })},
        {"null FORMATETC", delivery([](FakeDelivery& d) { d.nullFormatEtc = true; })},
        {"null STGMEDIUM", delivery([](FakeDelivery& d) { d.nullMedium = true; })},
        {"null HGLOBAL", delivery([](FakeDelivery& d) { d.nullHGlobal = true; })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_EQ(Fake().Deliver(CfDataTime(), row.delivery), S_OK);
        EXPECT_EQ(TakePosted().message, 0u);
        // The empty queue alone would not rule out a sink that decodes on the spot, so the item's
        // cache is checked as well.
        EXPECT_EQ(ItemByServerHandle(1000)->Value().vt, VT_EMPTY);
    }
    // The other slots of the sink do nothing at all.
    m_group->AdviseSinkPart().OnViewChange(DVASPECT_CONTENT, -1);
    m_group->AdviseSinkPart().OnRename(nullptr);
    m_group->AdviseSinkPart().OnSave();
    m_group->AdviseSinkPart().OnClose();
    EXPECT_EQ(TakePosted().message, 0u);
}

// A copy still queued when its group is removed is freed without decoding
// (the leak check at the end sees that it was freed): the group, still
// alive through the client's reference, keeps its pending transaction.
TEST_F(SinkTest, CopyForARemovedGroupIsFreedUndecoded) {
    auto cb = NewCallback();
    Register(cb.get(), 0);
    OPCItem* item = ItemByServerHandle(1000);
    // The item is read after its group has been removed, so a reference of the test's own keeps it
    // alive until then.
    ComPtr<IDispatch> keepItem(item->GetIDispatch());
    // Transaction 9 is made pending by hand to match the stream below. Decoding the copy would use
    // up the entry, so finding it still there after Pump shows that the copy was dropped.
    GroupTestAccess::PendingReads(m_group).insert(9);
    ASSERT_EQ(Fake().DeliverStream(CfDataTime(),
                                   DataStreamBuilder().Transaction(9).Item(1000, OwnedVariant::I4(5)).Build()),
              S_OK);
    // The removal has to fall between the delivery, which queues the copy while the group still
    // has its window, and Pump, which handles it.
    ASSERT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(m_group->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    Pump();
    EXPECT_EQ(m_group->ReadTransactions().count(9), 1u);
    EXPECT_EQ(item->Value().vt, VT_EMPTY);
    EXPECT_TRUE(cb->calls.empty());
}

// The same when the removed group is already destroyed by then.
TEST_F(SinkTest, CopyForADestroyedGroupIsFreedUndecoded) {
    ASSERT_EQ(Fake().DeliverStream(CfDataTime(), DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).Build()), S_OK);
    ASSERT_EQ(Fake().DeliverStream(CfWriteComplete(), WriteCompleteStreamBuilder().Item(1000).Build()), S_OK);
    // Taken with both copies already queued. The fixture's group and its three items make up the 4
    // objects that must be gone before Pump runs.
    const long live = TalvornLiveObjectCount();
    ASSERT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(m_group->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    DropItems();
    DropGroup();
    EXPECT_EQ(TalvornLiveObjectCount(), live - 4) << "group and items are gone before the copies are handled";
    // Both messages are still handled although their wParam now points to a destroyed group, so
    // the handler must not touch the group before it knows it to be live.
    EXPECT_EQ(Pump(), 2);
}

// A live group of the server at the address of the one that posted (here: a
// copy carrying another tag) does not decode it.
TEST_F(SinkTest, CopyWithAnotherGroupsTagIsNotDecoded) {
    const std::vector<BYTE> bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).Build();
    // The refused row has to come first: once a copy has been decoded the item holds VT_I4, and
    // VT_EMPTY could no longer show that a later one was skipped.
    struct Row {
        const char* label;
        DWORD tag;
        bool decoded;
    } rows[] = {{"another tag", m_group->NotifyTag() + 1, false}, {"its own tag", m_group->NotifyTag(), true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        PostedStream* copy = AllocPostedStream(bytes.data(), bytes.size());
        ASSERT_NE(copy, nullptr);
        copy->dwGroupTag = row.tag;
        // Posted by hand in the form the sink uses, since the sink would write the group's real
        // tag. With the post the copy passes to the window, so the test does not free it.
        ASSERT_TRUE(PostMessageW(Window(), kMsgDataStream, reinterpret_cast<WPARAM>(m_group),
                                 reinterpret_cast<LPARAM>(copy)));
        Pump();
        EXPECT_EQ(ItemByServerHandle(1000)->Value().vt, row.decoded ? VT_I4 : VT_EMPTY);
    }
}

// A group that is not (or no longer) the server's gets nothing posted: the
// sink of a group without an owner frees its copy itself.
TEST_F(SinkTest, SinkWithoutAnOwnerWindowPostsNothing) {
    // Both references are taken before the removal, so the sink and the group outlive it and the
    // sink can be called directly.
    ComPtr<IAdviseSink> sink(&m_group->AdviseSinkPart());
    ComPtr<IDispatch> keepGroup(m_group->GetIDispatch());
    OPCGroup* group = m_group;
    ASSERT_EQ(m_server->ServerPart().RemoveGroup(static_cast<LONG>(group->ServerGroupHandle()), VARIANT_FALSE), S_OK);
    ASSERT_EQ(group->Owner(), nullptr);

    const std::vector<BYTE> bytes = DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).Build();
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
    GlobalUnlock(h);
    // The format, aspect and medium are the ones the sink accepts from an owned group, which
    // leaves the missing owner as the reason nothing is posted.
    FORMATETC fe{static_cast<CLIPFORMAT>(CfDataTime()), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = h;
    sink->OnDataChange(&fe, &medium);
    EXPECT_EQ(TakePosted().message, 0u);
    // GlobalFree returns null on success, so this also shows that the sink left the block for its
    // caller to free.
    EXPECT_EQ(GlobalFree(h), nullptr) << "the medium stays the caller's";
}

}  // namespace
}  // namespace talvorn::test
