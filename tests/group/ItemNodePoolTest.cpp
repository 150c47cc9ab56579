// The item table's node pool: entries carved out of shared chunks must
// never overlap, nodes given back must be handed out again intact, and a
// table emptied and filled again must keep every entry it holds, whatever
// the order of insertions and removals and however many chunks it spans.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "group/ItemNodePool.h"

namespace talvorn::test {
namespace {

// A value that knows its key, so that two entries sharing memory show.
struct Payload {
    DWORD key;
    DWORD check;
};

using PooledMap = std::unordered_map<DWORD, Payload, std::hash<DWORD>, std::equal_to<DWORD>,
                                     ItemNodeAllocator<std::pair<const DWORD, Payload>>>;

void ExpectHolds(const PooledMap& map, const std::vector<DWORD>& keys) {
    ASSERT_EQ(map.size(), keys.size());
    for (DWORD k : keys) {
        auto it = map.find(k);
        ASSERT_NE(it, map.end()) << k;
        EXPECT_EQ(it->second.key, k);
        EXPECT_EQ(it->second.check, ~k);
    }
}

struct ChurnRow {
    const char* label;
    DWORD entries;
};

class ItemNodePoolTest : public ::testing::TestWithParam<ChurnRow> {};

TEST_P(ItemNodePoolTest, EntriesSurviveFillingEmptyingAndRefilling) {
    const DWORD n = GetParam().entries;
    ItemNodePool pool;
    PooledMap map(0, std::hash<DWORD>(), std::equal_to<DWORD>(), PooledMap::allocator_type(&pool));
    std::vector<DWORD> keys;
    for (DWORD i = 0; i < n; ++i) keys.push_back(1000 + i * 7);
    std::mt19937 random(n);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (DWORD k : keys) ASSERT_TRUE(map.try_emplace(k, Payload{k, ~k}).second);
        ExpectHolds(map, keys);

        // Half of them go, in random order; new ones take their nodes.
        std::shuffle(keys.begin(), keys.end(), random);
        const size_t half = keys.size() / 2;
        for (size_t i = 0; i < half; ++i) map.erase(keys[i]);
        keys.erase(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(half));
        ExpectHolds(map, keys);
        for (size_t i = 0; i < half; ++i) {
            const DWORD k = 500000 + static_cast<DWORD>(round * 100000 + i);
            keys.push_back(k);
            ASSERT_TRUE(map.try_emplace(k, Payload{k, ~k}).second);
        }
        ExpectHolds(map, keys);

        // Emptied by erasing one by one (the pool gives its chunks back),
        // then filled again from the first chunk on.
        for (auto it = map.begin(); it != map.end();) it = map.erase(it);
        EXPECT_TRUE(map.empty());
        keys.clear();
        for (DWORD i = 0; i < n; ++i) keys.push_back(1000 + i * 7 + static_cast<DWORD>(round));
    }
    for (DWORD k : keys) ASSERT_TRUE(map.try_emplace(k, Payload{k, ~k}).second);
    ExpectHolds(map, keys);
    map.clear();
}

INSTANTIATE_TEST_SUITE_P(Rows, ItemNodePoolTest,
                         ::testing::Values(ChurnRow{"One", 1}, ChurnRow{"FirstChunkFull", 32},
                                           ChurnRow{"SecondChunk", 33}, ChurnRow{"Thousand", 1000},
                                           ChurnRow{"BeyondTheLargestChunk", 20000}),
                         [](const auto& info) { return std::string(info.param.label); });

// A pool serves one node size; any other block, and every array, comes
// from the heap and goes back there.
TEST(ItemNodePoolSizes, OtherSizesPassThrough) {
    ItemNodePool pool;
    void* node = pool.Allocate(12);
    void* other = pool.Allocate(40);
    void* node2 = pool.Allocate(12);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(node, node2);
    pool.Deallocate(other, 40);
    pool.Deallocate(node2, 12);
    // The node given back is the next one handed out.
    void* again = pool.Allocate(12);
    EXPECT_EQ(again, node2);
    pool.Deallocate(again, 12);
    pool.Deallocate(node, 12);

    ItemNodeAllocator<Payload> a(&pool);
    Payload* array = a.allocate(5);
    for (DWORD i = 0; i < 5; ++i) array[i] = Payload{i, ~i};
    a.deallocate(array, 5);
}

}  // namespace
}  // namespace talvorn::test
