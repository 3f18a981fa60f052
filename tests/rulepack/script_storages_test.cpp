/*
 * Builds the per-script rule storages from a YAML fixture and reads them back from disk. The build
 * leaves one list file, whose map leads from a script path to a base name, and one .srule file
 * under each base name with the chain of rules for that script. The test follows the same path:
 * list, base name, rule file, rule ids and levels.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/storage_records.h"
#include "tests/rulepack/rulepack_test_util.h"
#include "rulepack/build_commands.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"
#include "shared-storage/string_map.h"

namespace {

// Runs in a temporary current directory, where the builder writes its files.
class InTempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir(dir_.path("").c_str()), 0);
    }
    // Runs before dir_ is destroyed, so the process has left the temporary directory by then.
    void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }
    TempDir dir_;
    char saved_[4096];
};

// Returns the ids in chain order and appends the levels in step with them. A file that cannot be
// loaded gives an empty result, which the caller's comparison reports.
std::vector<int64_t> rule_ids(const char* path, std::vector<int32_t>* levels) {
    std::vector<int64_t> ids;
    void* image = load_storage_file(path, kStorageScrambleKey);
    if (!image) return ids;
    for (const void* rule = brp_get_pointer_with_number(image, 0); rule;
         rule = storage_get_address(rule, kRuleNextOffset)) {
        ids.push_back(storage_get_i64(rule, kRuleIdOffset));
        levels->push_back(storage_get_i32(rule, kRuleLevelOffset));
    }
    free(image);
    return ids;
}

TEST_F(InTempDir, ScriptListAndRuleFilesReadBack) {
    std::string rules = std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/rulepack/script_rules.yaml";
    ASSERT_EQ(build_script_storages(rules.c_str()), 0);

    void* list = load_storage_file("autorules.slist", kStorageScrambleKey);
    ASSERT_NE(list, nullptr);
    StrMap map;
    // Only the map header is copied; its entries stay in the loaded image, so list is freed after
    // the last lookup.
    memcpy(&map, brp_get_pointer_with_number(list, 0), sizeof map);
    EXPECT_EQ(map.entry_count, 3u);
    struct Expected {
        const char* script;
        std::vector<int64_t> ids;
        std::vector<int32_t> levels;
    } expected[] = {
        {"/var/www/site/index.php", {5001}, {0}},
        {"/var/www/other/index.php", {5001}, {0}},
        // level follows script in the source: it belongs to this rule.
        {"*", {5002}, {3}},
    };
    for (const Expected& e : expected) {
        const void* value = strmap_get(&map, e.script);
        ASSERT_NE(value, nullptr) << e.script;
        const char* base = nullptr;
        // The map value holds the address of the base name, not its characters.
        memcpy(&base, value, sizeof base);
        char want[96];
        script_base_name(e.script, want);
        EXPECT_STREQ(base, want);
        std::vector<int32_t> levels;
        EXPECT_EQ(rule_ids((std::string(base) + ".srule").c_str(), &levels), e.ids) << e.script;
        EXPECT_EQ(levels, e.levels) << e.script;
    }
    free(list);
}

TEST(ScriptBaseName, HashesTheValueWithItsZeroByte) {
    // The name needs 75 bytes: 10 for the prefix, 64 hex digits and the terminating zero.
    char name[96];
    // SHA-256 of the two bytes "*" and 0.
    script_base_name("*", name);
    EXPECT_STREQ(name, "autorules.17d5f5a33ab5f6aed0395d2bc0a4e5df61d92441ea8d77b0952c01bc8aa8bde0") << name;
}

}  // namespace
