// The blocks of a group's stream copies kept from one delivery to the next:
// which block a copy lands in, what is kept and let go, and that a stream
// copied into the block of an earlier one (longer, refused, or too short for
// it) decodes as itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NotifyFixture.h"
#include "notify/Notices.h"
#include "notify/SpareStreams.h"
#include "notify/StreamMessages.h"
#include "notify/UpdateMailbox.h"

namespace talvorn::test {
namespace {

std::vector<BYTE> Pattern(size_t n, BYTE seed) {
    std::vector<BYTE> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(seed + i * 7);
    return b;
}

bool Holds(const PostedStream* copy, const std::vector<BYTE>& bytes) {
    return copy && copy->cb == bytes.size() && copy->cbBlock >= bytes.size() && copy->dwGroupTag == 0 &&
           copy->dwUpdateSerial == 0 && std::memcmp(copy->bytes, bytes.data(), bytes.size()) == 0;
}

TEST(SpareStreamsTest, ABlockGivenBackServesTheNextCopyThatFits) {
    struct Row {
        const char* label;
        size_t first, second;
        bool sameBlock;
    } rows[] = {
        {"the same size", 4000, 4000, true},
        {"smaller", 300000, 200, true},
        {"an eighth larger: the room a new block gets", 8000, 9000, true},
        {"larger than the room", 8000, 9001, false},
        {"a large stream after a small one", 100, 400000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        SpareStreams spares;
        const std::vector<BYTE> first = Pattern(row.first, 1), second = Pattern(row.second, 2);
        PostedStream* a = spares.Copy(first.data(), first.size());
        ASSERT_TRUE(Holds(a, first));
        // What the posting and the mailbox wrote into it stays with it.
        a->dwGroupTag = 7;
        a->dwUpdateSerial = 9;
        const void* blockOfA = a;
        const size_t roomOfA = a->cbBlock;
        spares.GiveBack(a);
        EXPECT_EQ(spares.Count(), 1u);
        PostedStream* b = spares.Copy(second.data(), second.size());
        EXPECT_TRUE(Holds(b, second));
        if (row.sameBlock) {
            EXPECT_EQ(b, blockOfA);
            EXPECT_EQ(b->cbBlock, roomOfA);
        } else {
            // A new block (the heap may hand out the old address again).
            EXPECT_EQ(b->cbBlock, second.size() + second.size() / 8);
        }
        // A block too small for the stream is let go, not kept beside it.
        EXPECT_EQ(spares.Count(), 0u);
        spares.GiveBack(b);
    }
}

TEST(SpareStreamsTest, KeepsAtMostTwoBlocksAndLetsGoOfOnesFarLargerThanLateStreams) {
    SpareStreams spares;
    const std::vector<BYTE> large = Pattern(1 << 20, 3), small = Pattern(1000, 4);
    PostedStream* copies[3];
    for (PostedStream*& copy : copies) copy = spares.Copy(small.data(), small.size());
    for (PostedStream* copy : copies) spares.GiveBack(copy);
    EXPECT_EQ(spares.Count(), SpareStreams::kMaxSpares);

    // One update of a megabyte among small ones: its block serves the next
    // small copies only while such large streams are recent.
    PostedStream* big = spares.Copy(large.data(), large.size());
    ASSERT_TRUE(Holds(big, large));
    spares.GiveBack(big);
    // Nothing kept held it: both small blocks made room for it.
    EXPECT_EQ(spares.Count(), 1u);
    PostedStream* soon = spares.Copy(small.data(), small.size());
    ASSERT_TRUE(Holds(soon, small));
    EXPECT_GE(soon->cbBlock, large.size());
    spares.GiveBack(soon);
    for (int i = 0; i < 30; ++i) spares.GiveBack(spares.Copy(small.data(), small.size()));
    PostedStream* first = spares.Copy(small.data(), small.size());
    PostedStream* second = spares.Copy(small.data(), small.size());
    ASSERT_TRUE(Holds(first, small));
    ASSERT_TRUE(Holds(second, small));
    EXPECT_LT(first->cbBlock, size_t(64 * 1024));
    EXPECT_LT(second->cbBlock, size_t(64 * 1024));
    spares.GiveBack(first);
    spares.GiveBack(second);

    // A copy too large to be kept is freed at once.
    SpareStreams fresh;
    fresh.GiveBack(fresh.Copy(small.data(), small.size()));
    for (int i = 0; i < 30; ++i) fresh.GiveBack(fresh.Copy(small.data(), small.size()));
    fresh.GiveBack(AllocPostedStream(large.data(), large.size()));
    EXPECT_EQ(fresh.Count(), 1u);
    fresh.GiveBack(nullptr);
    EXPECT_EQ(fresh.Count(), 1u);
}

class SpareStreamBlocksTest : public NotifyTest {
protected:
    void SetUp() override {
        AddGroup(true);
        AddItems(3);
        cb = NewCallback();
        Register(cb.get(), 0);
    }
    OPCItem* Item(int i) const { return ItemByServerHandle(1000 + i); }
    std::wstring Text(int i) const {
        const VARIANT& v = Item(i)->Value();
        return v.vt == VT_BSTR && v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : L"<not a string>";
    }
    LONG I4(int i) const { return Item(i)->Value().vt == VT_I4 ? Item(i)->Value().lVal : -999999; }

    CallbackPtr cb;
};

TEST_F(SpareStreamBlocksTest, TheSinkCopiesIntoTheBlockTheLastDeliveryGaveBack) {
    // Read completions: each is posted on its own, as no update merges.
    const std::vector<BYTE> data =
        DataStreamBuilder().Transaction(5).Item(1000, OwnedVariant::I4(1)).Item(1001, OwnedVariant::I4(2)).Build();
    ASSERT_EQ(Fake().DeliverStream(CfDataTime(), data), S_OK);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, m_server->NotifyWindow(), kMsgDataStream, kMsgDataStream, PM_REMOVE));
    auto* copy = reinterpret_cast<PostedStream*>(msg.lParam);
    m_group->Mailbox()->Spares().GiveBack(copy);

    const std::vector<BYTE> next = DataStreamBuilder().Transaction(6).Item(1002, OwnedVariant::I4(3)).Build();
    ASSERT_LE(next.size(), copy->cbBlock);
    const void* block = copy;
    ASSERT_EQ(Fake().DeliverStream(CfDataTime(), next), S_OK);
    ASSERT_TRUE(PeekMessageW(&msg, m_server->NotifyWindow(), kMsgDataStream, kMsgDataStream, PM_REMOVE));
    EXPECT_EQ(reinterpret_cast<void*>(msg.lParam), block);
    copy = reinterpret_cast<PostedStream*>(msg.lParam);
    EXPECT_EQ(copy->cb, next.size());
    EXPECT_EQ(copy->dwGroupTag, m_group->NotifyTag());
    EXPECT_EQ(std::memcmp(copy->bytes, next.data(), next.size()), 0);
    FreePostedStream(copy);
}

// Each stream lands in the block of the one before (or a new, larger
// one); whatever the earlier stream left past the end of a later one never
// reaches the cache.
TEST_F(SpareStreamBlocksTest, StreamsCopiedIntoEarlierBlocksDecodeAsThemselves) {
    const std::wstring longText(40, L'x');
    const DataStreamBuilder longStream = DataStreamBuilder()
                                             .StringItem(1000, longText, std::nullopt)
                                             .StringItem(1001, longText, std::nullopt)
                                             .StringItem(1002, longText, std::nullopt);
    std::vector<BYTE> refused = longStream.Build();
    PutU32(refused, longStream.ValueOffset(2) + 16, 0x1000);  // a string length past the end

    DeliverData(longStream.Build());
    ASSERT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(Text(0), longText);
    EXPECT_EQ(m_group->Mailbox()->Spares().Count(), 1u);

    DeliverData(refused);
    EXPECT_EQ(cb->calls.size(), 1u);
    EXPECT_EQ(Text(2), longText);
    EXPECT_EQ(m_group->Mailbox()->Spares().Count(), 1u);

    // Shorter than both: it lies at the start of their block.
    DeliverData(DataStreamBuilder().Item(1000, OwnedVariant::I4(5)).StringItem(1001, L"ab", std::nullopt).Build());
    ASSERT_EQ(cb->calls.size(), 2u);
    EXPECT_EQ(I4(0), 5);
    EXPECT_EQ(Text(1), L"ab");
    EXPECT_EQ(Text(2), longText);
    EXPECT_EQ(m_group->Mailbox()->Spares().Count(), 1u);

    // Longer than the block holds: copied into a new one.
    const std::wstring longer(400, L'y');
    DeliverData(DataStreamBuilder()
                    .StringItem(1000, longer, std::nullopt)
                    .Item(1001, OwnedVariant::I4(6))
                    .StringItem(1002, longer, std::nullopt)
                    .Build());
    ASSERT_EQ(cb->calls.size(), 3u);
    EXPECT_EQ(Text(0), longer);
    EXPECT_EQ(I4(1), 6);
    EXPECT_EQ(Text(2), longer);
    EXPECT_EQ(m_group->Mailbox()->Spares().Count(), 1u);
}

}  // namespace
}  // namespace talvorn::test
