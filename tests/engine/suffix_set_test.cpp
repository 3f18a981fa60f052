// Suffix sets on the heap and in a storage region.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/suffix_set.h"
#include "shared-storage/storage_arena.h"

namespace {

// Runs each test twice: with false the set lives on the heap, with true in the storage region
// inside region_. The capacity is 16 both times, so a test that needs its inserts to succeed must
// stay within 16 different texts.
class SuffixSetTest : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        region_.assign(1 << 16, 0);
        ASSERT_EQ(brp_init(region_.data(), region_.size()), 0);
        suffix_set_init(&set_, 16, GetParam() ? region_.data() : nullptr);
        ASSERT_EQ(set_.capacity, 16u);
    }
    void TearDown() override { suffix_set_free(&set_); }
    int32_t insert(const std::string& s) { return suffix_set_insert(&set_, s.data(), s.size()); }
    int32_t match(const std::string& s) { return suffix_set_match(&set_, s.data(), s.size()); }
    int32_t find(const std::string& s) { return suffix_set_find(&set_, s.data(), s.size()); }
    std::vector<unsigned char> region_;
    SuffixSet set_{};
};

// match asks whether some entry is the end of the text, find whether an entry equals it. So php
// does not match the longer entry .php, while .php matches itself.
TEST_P(SuffixSetTest, SuffixAndExactLookups) {
    ASSERT_GE(insert(".php"), 0);
    EXPECT_GE(match("/var/www/index.php"), 0);
    EXPECT_EQ(match("/var/www/index.phps"), -1);
    EXPECT_EQ(match("php"), -1);
    EXPECT_GE(match(".php"), 0);

    ASSERT_GE(insert("index.php"), 0);
    EXPECT_GE(find("index.php"), 0);
    EXPECT_EQ(find("xindex.php"), -1);
    EXPECT_EQ(find("ndex.php"), -1);
}

TEST_P(SuffixSetTest, StoredReversedSortedWithoutDuplicates) {
    // Six inserts leave five items, since the second a is already present and is not stored again.
    for (const char* s : {"b", "ab", "a", "\xe9", "ba", "a"}) insert(s);
    std::vector<std::string> stored;
    for (uint32_t i = 0; i < set_.count; ++i) stored.emplace_back(suffix_set_item(&set_, i));
    // Reversed texts, ascending as signed bytes: 0xE9 is negative and sorts first.
    EXPECT_EQ(stored, (std::vector<std::string>{"\xe9", "a", "ab", "b", "ba"}));
    EXPECT_EQ(insert("ba"), 2) << "ba is stored reversed as ab, at index 2";
}

TEST_P(SuffixSetTest, SuffixFoundPastALongerEntrySortedBetween) {
    // Reversed: "php.gifnoc" < "php.gifnoc-pw" < "php.gifnocx" ...; a bisection that
    // stops at the first probe can step past the shorter one.
    for (const char* s :
         {"config.php", "wp-config.php", "xconfig.php", "zconfig.php", "a.txt", "-config.php", "_config.php"})
        ASSERT_GE(insert(s), 0);
    // Reversed, the text is php.gifnoc/s/. The slash sorts after '-', so the nearest smaller entry
    // is php.gifnoc-pw, which is no prefix of it; the lookup has to go further back to reach
    // php.gifnoc.
    int32_t hit = match("/s/config.php");
    ASSERT_GE(hit, 0);
    EXPECT_STREQ(suffix_set_item(&set_, hit), "php.gifnoc");
    EXPECT_GE(match("/s/wp-config.php"), 0);
    EXPECT_EQ(match("/s/yconfig.phq"), -1);
    // Every single entry of a larger set is found as a suffix of a longer text.
    std::vector<std::string> extra = {"sconfig.php", "x.php", "nfig.php", "fig.php"};
    for (const std::string& s : extra) ASSERT_GE(insert(s), 0);
    // Turning a stored text round again gives the original, and the /q/ in front makes it a true
    // suffix. The set holds eleven entries by now, below its capacity of 16.
    for (uint32_t i = 0; i < set_.count; ++i) {
        std::string entry(suffix_set_item(&set_, i));
        std::string text = "/q/" + std::string(entry.rbegin(), entry.rend());
        EXPECT_GE(match(text), 0) << text;
    }
}

TEST_P(SuffixSetTest, FullSetRefusesNewEntries) {
    for (int i = 0; i < 16; ++i) ASSERT_GE(insert("e" + std::to_string(i)), 0);
    EXPECT_EQ(insert("new"), -1);
    EXPECT_GE(insert("e3"), 0) << "present entries still answer";
    EXPECT_EQ(set_.count, 16u);
}

INSTANTIATE_TEST_SUITE_P(HeapAndRegion, SuffixSetTest, ::testing::Bool());

TEST(SuffixSet, EmptySetAndNoCapacity) {
    SuffixSet set{};
    // Capacity 0 is permitted: lookups find nothing and the first insert is refused as in a full
    // set.
    suffix_set_init(&set, 0, nullptr);
    EXPECT_EQ(suffix_set_match(&set, "x", 1), -1);
    EXPECT_EQ(suffix_set_insert(&set, "x", 1), -1);
    suffix_set_free(&set);
}

}  // namespace
