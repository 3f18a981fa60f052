/*
 * Checks a string-keyed hash map that comes in two families sharing one StrMap structure: one
 * manages its own memory, the other takes an arena region as an argument to put, get, remove and
 * free. StrMapTest hides that choice behind its own put, get, remove and iterate, so each of its
 * tests runs once per family with the same expectations. SetUp has to run before any of these
 * helpers, because it prepares the arena and points map_ at the header in use. The tests outside
 * the fixture look at one family at a time, mainly at counting, freeing and failed inserts.
 */
#include "shared-storage/string_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared-storage/storage_arena.h"
#include "formats/storage_layout.h"

namespace {

// The iterator takes only the map, so this also walks maps whose nodes live in an arena. Keys are
// copied into strings, so the result stays usable after the map changes.
std::vector<std::string> keys_in_order(const StrMap* map) {
    std::vector<std::string> keys;
    StrMapIter iter = strmap_iter_begin();
    while (const char* key = strmap_iter_next(map, &iter)) keys.emplace_back(key);
    return keys;
}

TEST(StrMapHash, KnownValues) {
    struct Case {
        const char* key;
        uint32_t hash;
    };
    // The values fit h = h * 33 ^ c starting from 5381, with c sign-extended. For "\xE9", 5381 *
    // 33 is 0x2B5A5, and XOR with 0xFFFFFFE9 gives 0xFFFD4A4C; an unsigned char would give a
    // different hash. The empty key leaves the start value 5381.
    for (Case c : {Case{"abc", 0x0B873285u}, Case{"", 5381u}, Case{"\xE9", 0xFFFD4A4Cu}}) {
        EXPECT_EQ(name_hash(c.key), c.hash) << c.key;
        EXPECT_EQ(brp_name_hash(c.key), c.hash) << c.key;
    }
    // Only the first 16 characters count: a 17th changes nothing, while the 16th still does.
    // Longer keys with a common 16-character prefix therefore collide by design and must be told
    // apart by comparing the whole key.
    EXPECT_EQ(name_hash("abcdefghijklmnopq"), name_hash("abcdefghijklmnop"));
    EXPECT_NE(name_hash("abcdefghijklmno"), name_hash("abcdefghijklmnop"));
}

// Both families run every behaviour test; the region family keeps everything in an arena.
enum class Family { kRegion, kHeap };

class StrMapTest : public testing::TestWithParam<Family> {
  protected:
    void SetUp() override {
        // Refilling with zeros gives a fresh arena each time, which lets a test call SetUp again.
        // Using uint64_t elements keeps the region aligned to eight bytes.
        region_.assign(kRegionBytes / 8, 0);
        ASSERT_EQ(brp_init(region_.data(), kRegionBytes), 0);
        if (GetParam() == Family::kRegion) {
            // The region family keeps even the map header inside the arena. Zeroed memory is a
            // valid empty map, just like the value-initialised heap_map_.
            map_ = static_cast<StrMap*>(brp_calloc(region_.data(), 1, sizeof(StrMap)));
        } else {
            map_ = &heap_map_;
        }
    }
    // A region map needs no release, since region_ owns all its memory. For the heap family
    // strmap_free also zeroes the header, so a second TearDown or a later SetUp meets an empty
    // map.
    void TearDown() override {
        if (GetParam() == Family::kHeap) strmap_free(&heap_map_);
    }
    bool region_family() const { return GetParam() == Family::kRegion; }
    int put(const char* key, const void* value, size_t length) {
        return region_family() ? brp_strmap_put(map_, key, value, length, region_.data())
                               : strmap_put(map_, key, value, length);
    }
    // Stores the integer's bytes in host order while get_u64 reads them as little-endian, so the
    // round trip relies on a little-endian host.
    int put_u64(const char* key, uint64_t value) { return put(key, &value, sizeof value); }
    void* get(const char* key) {
        return region_family() ? brp_strmap_get(map_, key, region_.data()) : strmap_get(map_, key);
    }
    // Passes the result of get straight to the load, so it is meant for keys known to be present;
    // an absent key gives a null pointer.
    uint64_t get_u64(const char* key) { return load_le_u64(get(key)); }
    void remove(const char* key) {
        region_family() ? brp_strmap_remove(map_, key, region_.data()) : strmap_remove(map_, key);
    }
    std::vector<std::string> iterate() {
        std::vector<std::string> keys;
        StrMapIter iter = region_family() ? brp_strmap_iter_begin() : strmap_iter_begin();
        while (const char* key =
                   region_family() ? brp_strmap_iter_next(map_, &iter) : strmap_iter_next(map_, &iter)) {
            keys.emplace_back(key);
        }
        return keys;
    }

    static constexpr size_t kRegionBytes = 1 << 16;
    std::vector<uint64_t> region_;
    StrMap heap_map_{};
    StrMap* map_ = nullptr;
};

// The array doubles when the keys would outnumber the buckets: four keys fit in four buckets, the
// fifth makes it eight, the ninth sixteen. A map with no bucket array yet must still answer a
// lookup with null.
TEST_P(StrMapTest, BucketsDoubleAsKeysAreAdded) {
    struct Step {
        const char* key;
        uint32_t buckets;
    };
    EXPECT_EQ(map_->bucket_count, 0u);
    EXPECT_EQ(get("a"), nullptr);
    for (Step s : {Step{"a", 1}, Step{"b", 2}, Step{"c", 4}, Step{"d", 4}, Step{"e", 8}, Step{"f", 8},
                   Step{"g", 8}, Step{"h", 8}, Step{"i", 16}}) {
        ASSERT_EQ(put_u64(s.key, s.key[0]), 0);
        EXPECT_EQ(map_->bucket_count, s.buckets) << s.key;
    }
    EXPECT_EQ(map_->entry_count, 9u);
    // By now the nodes have been moved through 2, 4, 8 and 16 buckets, so this shows that no
    // growth step loses a key or its value.
    for (char c = 'a'; c <= 'i'; c++) {
        const char key[2] = {c, 0};
        EXPECT_EQ(get_u64(key), static_cast<uint64_t>(c));
    }
}

// Readers (dictdump's listings, the builder's walks) depend on this exact order.
TEST_P(StrMapTest, IterationOrderFollowsBucketsAndChains) {
    struct Case {
        std::vector<const char*> inserted;
        std::vector<std::string> order;
    };
    // Buckets are walked in ascending order and a chain from its newest node. In the second case
    // twelve keys sit in 16 buckets, chosen by the low four hash bits: k8 lands in 6 and k9 in 7,
    // so they come first. k0 and k11 share bucket 14, k1 and k10 share 15, which gives the tail
    // k11, k0, k10, k1.
    const Case cases[] = {
        {{"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa"},
         {"alpha", "gamma", "eta", "iota", "epsilon", "beta", "theta", "delta", "kappa", "zeta"}},
        {{"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11"},
         {"k8", "k9", "k6", "k7", "k4", "k5", "k2", "k3", "k11", "k0", "k10", "k1"}},
        // One hash, one chain: newest first, kept through every growth.
        {{"shared-prefix-16-a", "shared-prefix-16-b", "shared-prefix-16-c", "shared-prefix-16-d",
          "shared-prefix-16-e"},
         {"shared-prefix-16-e", "shared-prefix-16-d", "shared-prefix-16-c", "shared-prefix-16-b",
          "shared-prefix-16-a"}},
    };
    for (const Case& c : cases) {
        // Each case needs an empty map, as leftover keys would change both bucket count and order.
        // The explicit pair nests inside the framework's own SetUp and TearDown, which is harmless
        // because freeing an empty map is allowed.
        SetUp();
        for (const char* key : c.inserted) ASSERT_EQ(put_u64(key, 1), 0);
        EXPECT_EQ(iterate(), c.order);
        TearDown();
    }
}

TEST_P(StrMapTest, EmptyMapIteratesToNullAtOnce) {
    EXPECT_TRUE(iterate().empty());
    StrMapIter iter = strmap_iter_begin();
    EXPECT_EQ(strmap_iter_next(map_, &iter), nullptr);
    EXPECT_EQ(strmap_iter_value(&iter), nullptr);
}

// All four keys have the same hash, so only a full comparison separates them. The bare
// 16-character key checks that a prefix is not taken for a match, and the one ending in Z that an
// equal hash alone is not a hit.
TEST_P(StrMapTest, KeysSharingSixteenCharactersStayApart) {
    ASSERT_EQ(put_u64("0123456789abcdefX", 1), 0);
    ASSERT_EQ(put_u64("0123456789abcdefY", 2), 0);
    ASSERT_EQ(put_u64("0123456789abcdef", 3), 0);
    EXPECT_EQ(get_u64("0123456789abcdefX"), 1u);
    EXPECT_EQ(get_u64("0123456789abcdefY"), 2u);
    EXPECT_EQ(get_u64("0123456789abcdef"), 3u);
    EXPECT_EQ(get("0123456789abcdefZ"), nullptr);
}

// A pointer obtained from get must stay valid when the same key is stored again with a value of
// the same length; callers may hold on to it.
TEST_P(StrMapTest, OverwriteKeepsTheValueArea) {
    ASSERT_EQ(put_u64("key", 1), 0);
    void* area = get("key");
    ASSERT_EQ(put_u64("key", 77), 0);
    EXPECT_EQ(get("key"), area);
    EXPECT_EQ(load_le_u64(area), 77u);
    EXPECT_EQ(map_->entry_count, 1u);
}

TEST_P(StrMapTest, NodeLayoutPadsTheKeyToEightBytes) {
    struct Case {
        const char* key;
        size_t key_area;
    };
    // The key area is the length plus its terminator, rounded up to eight: 7 characters need 8
    // bytes, 8 characters need 9 and so take 16.
    for (Case c : {Case{"", 8}, Case{"1234567", 8}, Case{"12345678", 16}, Case{"123456789012345", 16}}) {
        ASSERT_EQ(put(c.key, "vvv", 3), 0);
        auto* value = static_cast<uint8_t*>(get(c.key));
        // Walks back from the value to the start of its node: the value follows the padded key,
        // and the key follows the fixed fields.
        uint8_t* node = value - c.key_area - kStrMapNodeKeyOffset;
        EXPECT_EQ(load_le_u64(node + kStrMapNodeValueOffset), reinterpret_cast<uintptr_t>(value)) << c.key;
        EXPECT_EQ(static_cast<uint32_t>(load_le_i32(node + kStrMapNodeHashOffset)), name_hash(c.key));
        EXPECT_STREQ(reinterpret_cast<char*>(node + kStrMapNodeKeyOffset), c.key);
        // Starts at the terminator, so both it and the padding behind it must be zero.
        for (size_t i = std::strlen(c.key); i < c.key_area; i++) EXPECT_EQ(node[kStrMapNodeKeyOffset + i], 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(value), 3), "vvv");
        if (region_family()) {
            StorageBlock* block = reinterpret_cast<StorageBlock*>(node - kBlockHeaderSize);
            // The value is not padded: the block asks for exactly the fixed fields, the key area
            // and three value bytes.
            EXPECT_EQ(brp_block_payload_size(block), kStrMapNodeKeyOffset + c.key_area + 3) << c.key;
        }
    }
}

TEST_P(StrMapTest, RemoveUnlinksOnlyThatKey) {
    for (const char* key : {"shared-prefix-16-a", "shared-prefix-16-b", "shared-prefix-16-c", "other"}) {
        // The last character serves as the value, so a lookup that lands on the wrong node of the
        // shared chain shows up as a wrong letter.
        ASSERT_EQ(put_u64(key, key[std::strlen(key) - 1]), 0);
    }
    remove("shared-prefix-16-b");  // middle of a chain
    remove("absent");
    // Four keys minus one: removing an absent key must not lower the count.
    EXPECT_EQ(map_->entry_count, 3u);
    EXPECT_EQ(get("shared-prefix-16-b"), nullptr);
    EXPECT_EQ(get_u64("shared-prefix-16-a"), static_cast<uint64_t>('a'));
    EXPECT_EQ(get_u64("shared-prefix-16-c"), static_cast<uint64_t>('c'));
    remove("shared-prefix-16-c");  // head of its chain
    EXPECT_EQ(get_u64("shared-prefix-16-a"), static_cast<uint64_t>('a'));
    EXPECT_EQ(iterate().size(), 2u);
}

TEST_P(StrMapTest, IteratorValueIsTheNodesValue) {
    ASSERT_EQ(put_u64("one", 1), 0);
    ASSERT_EQ(put_u64("two", 2), 0);
    StrMapIter iter = strmap_iter_begin();
    int seen = 0;
    while (const char* key = strmap_iter_next(map_, &iter)) {
        EXPECT_EQ(strmap_iter_value(&iter), get(key));
        seen++;
    }
    EXPECT_EQ(seen, 2);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, StrMapTest, testing::Values(Family::kRegion, Family::kHeap),
                         [](const testing::TestParamInfo<Family>& info) {
                             return info.param == Family::kRegion ? "Region" : "Heap";
                         });

// The counter is a 32-bit integer stored as the map's value, and counting an existing key updates
// it without adding an entry.
TEST(StrMapCount, NewKeyStartsAtOneThenGrows) {
    StrMap map{};
    ASSERT_EQ(strmap_count(&map, "hits"), 0);
    EXPECT_EQ(load_le_i32(strmap_get(&map, "hits")), 1);
    ASSERT_EQ(strmap_count(&map, "hits"), 0);
    EXPECT_EQ(load_le_i32(strmap_get(&map, "hits")), 2);
    EXPECT_EQ(map.entry_count, 1u);
    strmap_free(&map);
    EXPECT_EQ(map.buckets, 0u);
    EXPECT_EQ(map.bucket_count, 0u);
    EXPECT_EQ(map.entry_count, 0u);
    ASSERT_EQ(strmap_count(&map, "again"), 0);  // reusable after free
    strmap_free(&map);
}

TEST(RegionStrMap, FreeReleasesEveryBlockAndLeavesTheHeader) {
    std::vector<uint64_t> region(4096 / 8, 0);
    ASSERT_EQ(brp_init(region.data(), 4096), 0);
    auto* map = static_cast<StrMap*>(brp_calloc(region.data(), 1, sizeof(StrMap)));
    uint64_t in_use = brp_get_inuse(region.data());
    for (const char* key : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(brp_strmap_put(map, key, "1234", 4, region.data()), 0);
    // Unlike strmap_free, the region version leaves the header bytes as they were. They still name
    // released blocks afterwards, so the map must not be used again without being cleared.
    StrMap before = *map;
    brp_strmap_free(map, region.data());
    EXPECT_EQ(brp_get_inuse(region.data()), in_use);
    EXPECT_EQ(std::memcmp(&before, map, sizeof before), 0);
}

// Over a range of region sizes the failing step is sometimes the node, sometimes the
// growth of the bucket array; either way the map keeps its keys, size and memory.
TEST(RegionStrMap, FullRegionFailsAndKeepsTheMap) {
    // Steps of eight keep the size a whole number of uint64_t elements and move the point of
    // failure a little each time.
    for (uint64_t size = 160; size <= 800; size += 8) {
        std::vector<uint64_t> region(size / 8, 0);
        ASSERT_EQ(brp_init(region.data(), size), 0);
        auto* map = static_cast<StrMap*>(brp_calloc(region.data(), 1, sizeof(StrMap)));
        ASSERT_NE(map, nullptr);
        std::vector<std::string> keys;
        for (int i = 0;; i++) {
            keys.push_back("key" + std::to_string(i));
            // Taken anew before each attempt, so the comparison is with the state just before the
            // failing put. An equal in-use figure shows that whatever the failed call had
            // allocated was given back.
            StrMap before = *map;
            uint64_t in_use = brp_get_inuse(region.data());
            if (brp_strmap_put(map, keys.back().c_str(), "12345678", 8, region.data()) == 0) continue;
            EXPECT_EQ(std::memcmp(&before, map, sizeof before), 0) << size;
            EXPECT_EQ(brp_get_inuse(region.data()), in_use) << size;
            break;
        }
        // The last key is the one whose put failed; the rest must all be present.
        keys.pop_back();
        EXPECT_EQ(map->entry_count, keys.size()) << size;
        for (const std::string& key : keys)
            EXPECT_NE(brp_strmap_get(map, key.c_str(), region.data()), nullptr) << size;
        EXPECT_EQ(keys_in_order(map).size(), keys.size()) << size;
    }
}

TEST(RegionStrMap, UninitialisedRegionFailsWithTheArenaLine) {
    // Zeroed but never passed to brp_init, which the arena must detect and report instead of
    // allocating.
    std::vector<uint64_t> region(64, 0);
    StrMap map{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(brp_strmap_put(&map, "k", "v", 1, region.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "malloc was used without init of array\n");
    EXPECT_EQ(map.entry_count, 0u);
}

// The copies belong to the caller and are released with free. The length given to heap_strndup is
// an upper limit, so a shorter text is copied whole, and null input gives null.
TEST(HeapText, StrdupAndStrndup) {
    char* copy = heap_strdup("text");
    EXPECT_STREQ(copy, "text");
    std::free(copy);
    char* part = heap_strndup("text", 2);
    EXPECT_STREQ(part, "te");
    std::free(part);
    char* whole = heap_strndup("te", 10);
    EXPECT_STREQ(whole, "te");
    std::free(whole);
    EXPECT_EQ(heap_strdup(nullptr), nullptr);
    EXPECT_EQ(heap_strndup(nullptr, 3), nullptr);
}

}  // namespace
