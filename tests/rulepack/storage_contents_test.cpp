/*
 * Loads the fixture sources into a region and checks what the root's slots then hold: maps, the
 * environment name table, the version and the groups with their rules. The fixture rebuilds the
 * storage for each test, so no test sees another's changes. Further tests link rules to groups
 * from small YAML files, compare a finished storage with its sources again, and load the same
 * sources twice to show that only addresses depend on where the region lies.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/storage_records.h"
#include "engine/text_helpers.h"
#include "tests/rulepack/rulepack_test_util.h"
#include "rulepack/dictionary.h"
#include "formats/mnemonic_table.h"
#include "rulepack/record_views.h"
#include "rulepack/storage_contents.h"
#include "rulepack/verify_storage.h"
#include "rulepack/yaml_rules.h"
#include "rulepack/yaml_sections.h"
#include "shared-storage/storage_arena.h"
#include "shared-storage/string_map.h"

namespace {

// Ends in a slash because file names are appended to it directly.
const std::string kSources = std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/rulepack/sources/";

// Owns the path strings. The result of get() only points into them, so this object must outlive
// every RuleSourcePaths taken from it.
struct FixturePaths {
    std::string rce = kSources + "rce_patterns_list";
    std::string urls = kSources + "black_urls_list";
    std::string params = kSources + "params_pattern_list";
    std::string yaml = kSources + "rules.yaml";
    std::string exclude = kSources + "exclude_files_list";
    RuleSourcePaths get() const {
        return RuleSourcePaths{rce.c_str(),  urls.c_str(),    params.c_str(),
                               yaml.c_str(), exclude.c_str(), kSources.c_str()};
    }
};

// One storage of the fixture sources, as mkbin builds it.
class FixtureStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order matters: the root must exist before it can be registered as pointer 0, and the
        // loader fills the slots of that root. verify_storage is later given the region alone,
        // without root_.
        root_ = brp_calloc(region_.get(), 1, (int32_t)kStorageRootSize);
        ASSERT_NE(root_, nullptr);
        ASSERT_EQ(brp_make_pointers_table(region_.get(), 1), 0);
        brp_set_pointer_to_number(region_.get(), 0, root_);
        load_all_sources(paths_.get(), region_.get(), root_);
    }
    StrMap map_at(size_t slot) const { return load_strmap(root_, storage_root_slot_offset(slot)); }
    FixturePaths paths_;
    TestRegion region_;
    void* root_ = nullptr;
};

// Gives -1 for a missing key, so that a stored 0, as for Reserved, can be told from no entry at
// all.
int32_t int_value(const StrMap& map, const char* key) {
    const void* value = strmap_get(&map, key);
    if (!value) return -1;
    int32_t v;
    memcpy(&v, value, sizeof v);
    return v;
}

TEST_F(FixtureStorage, DictionaryAndLetterMaps) {
    StrMap dictionary = map_at(kRootSlotDictionaryMap);
    EXPECT_EQ(dictionary.entry_count, 57u);
    EXPECT_EQ(int_value(dictionary, "exec"), 50);
    EXPECT_EQ(int_value(dictionary, "mail"), 53);
    EXPECT_EQ(int_value(dictionary, "NoCommand"), 255);
    EXPECT_EQ(int_value(dictionary, "gzuncompress"), 47);
    EXPECT_EQ(int_value(dictionary, "Reserved"), 0);

    StrMap letters = map_at(kRootSlotLetterMap);
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&letters, "b")), "system");
    // Two functions of the letter a: the one that the map's iteration meets first.
    const char* a = static_cast<const char*>(strmap_get(&letters, "a"));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(strcmp(a, "file_get_contents") == 0 || strcmp(a, "fread") == 0) << a;
    StrMap functions = map_at(kRootSlotFunctionNameMap);
    // Both names are valid for the letter a, and which one wins depends on the map's iteration
    // order. The expected name is therefore taken from the function map itself: the first entry
    // whose category starts with a.
    StrMapIter it = strmap_iter_begin();
    const char* first_a = nullptr;
    while (const char* name = strmap_iter_next(&functions, &it)) {
        if (static_cast<const char*>(strmap_iter_value(&it))[0] == 'a') {
            first_a = name;
            break;
        }
    }
    ASSERT_NE(first_a, nullptr);
    EXPECT_STREQ(a, first_a);
    // One entry for each first letter of a category: a, b, c, d and e. A second function of the
    // letter a adds none.
    EXPECT_EQ(letters.entry_count, 5u);
}

TEST_F(FixtureStorage, FunctionCategories) {
    StrMap functions = map_at(kRootSlotFunctionNameMap);
    // A category is two letters and a flags character, which is '0' plus the flag sum. Flags 5
    // give '5'; flags 10 give ':', the character ten places after '0'.
    struct {
        const char* name;
        const char* category;
    } expected[] = {
        {"system", "bd0"},  // first preffix pair wins, listed under danger
        {"fopen", "ds5"},   // the later params line replaces the earlier flags
        {"file_get_contents", "as:"},
        {"exec", "ed0"},
        {"include", "cs0"},
    };
    for (const auto& e : expected)
        EXPECT_STREQ(static_cast<const char*>(strmap_get(&functions, e.name)), e.category) << e.name;
    EXPECT_EQ(strmap_get(&functions, "not_a_function"), nullptr);
    // This slot holds the number itself, not a map, so it is read straight from the root.
    EXPECT_EQ(storage_get_i64(root_, storage_root_slot_offset(kRootSlotRulesVersion)), 20240101);
    StrMap loggers = map_at(kRootSlotWriteLoggerMap);
    EXPECT_EQ(int_value(loggers, "fwrite"), 1);
    StrMap urls = map_at(kRootSlotBlackUrlMap);
    EXPECT_EQ(urls.entry_count, 2u);
    EXPECT_NE(strmap_get(&urls, "bad.test"), nullptr);
}

TEST_F(FixtureStorage, EnvironmentNameTable) {
    int filled = 0;
    // Empty slots hold 0, so counting the others shows how many names were stored, including any
    // that the loop below does not look for.
    for (size_t slot = kRootSlotEnvNameTable; slot < kRootSlotEnvNameTable + kRootEnvNameSlotCount; ++slot)
        if (storage_root_get_slot(root_, slot)) ++filled;
    EXPECT_EQ(filled, 21);
    for (const StorageEnvName& env : kStorageEnvNames) {
        // A name's slot is the table start plus its CRC-8, so the precomputed value must agree
        // with the function. Two names with one checksum would share a slot, and the text
        // comparison would fail for one of them.
        EXPECT_EQ(crc8_nrsc5(env.name), env.crc8_slot) << env.name;
        const char* stored = reinterpret_cast<const char*>(
            storage_root_get_slot(root_, kRootSlotEnvNameTable + env.crc8_slot));
        ASSERT_NE(stored, nullptr) << env.name;
        EXPECT_STREQ(stored, env.name);
    }
}

TEST_F(FixtureStorage, RulesLinkedIntoTheirGroups) {
    const void* group = reinterpret_cast<const void*>(storage_root_get_slot(root_, kRootSlotGroupList));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(storage_get_i32(group, kGroupIdOffset), 1);
    // Rules hang on a group through small cells, each with a rule address and a next address. A
    // rule's own next field could not serve here, since one rule may belong to several groups.
    const void* cell = storage_get_address(group, kGroupRulesOffset);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(storage_get_i64(storage_get_address(cell, kGroupCellRuleOffset), kRuleIdOffset), 1001);
    cell = storage_get_address(cell, kGroupCellNextOffset);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(storage_get_i64(storage_get_address(cell, kGroupCellRuleOffset), kRuleIdOffset), 1002);
    // Rule 1003 belongs to the second group, so the first group's chain must end after 1002.
    EXPECT_EQ(storage_get_address(cell, kGroupCellNextOffset), nullptr);
    const void* second = storage_get_address(group, kGroupNextOffset);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(storage_get_u32(second, kGroupAppNameIdOffset), 0x10u);
    const void* only = storage_get_address(second, kGroupRulesOffset);
    EXPECT_EQ(storage_get_i64(storage_get_address(only, kGroupCellRuleOffset), kRuleIdOffset), 1003);
}

// A rule joins every group of its id; a rule whose group id no group has stops the build.
TEST(GroupLinks, SharedIdAndMissingGroup) {
    TempDir dir;
    TestRegion region;
    std::string path = dir.write("rules.yaml",
                                 "rules_group:\n"
                                 "  - group:\n      group_id: 3\n      group_name: one\n"
                                 "  - group:\n      group_id: 4\n      group_name: other\n"
                                 "  - group:\n      group_id: 3\n      group_name: two\n"
                                 "rules:\n"
                                 "  - rule:\n      id: 10\n      group_id: 3\n"
                                 "  - rule:\n      id: 11\n      group_id: 3\n");
    void* rules = read_yaml_rules(path.c_str(), region.get(), nullptr, "");
    void* groups = read_yaml_rules_group(path.c_str(), region.get());
    link_rules_to_groups(rules, groups, region.get());
    // One row for each group in file order, with ids 3, 4 and 3. Both rules name group 3, so the
    // first and third groups list 10 and 11 in rule order, and group 4 stays empty.
    const std::vector<int64_t> expected[] = {{10, 11}, {}, {10, 11}};
    const void* group = groups;
    for (const std::vector<int64_t>& ids : expected) {
        ASSERT_NE(group, nullptr);
        std::vector<int64_t> linked;
        for (const void* cell = storage_get_address(group, kGroupRulesOffset); cell;
             cell = storage_get_address(cell, kGroupCellNextOffset))
            linked.push_back(storage_get_i64(storage_get_address(cell, kGroupCellRuleOffset), kRuleIdOffset));
        EXPECT_EQ(linked, ids) << storage_get_text(group, kGroupNameOffset);
        group = storage_get_address(group, kGroupNextOffset);
    }

    std::string orphan = dir.write("orphan.yaml",
                                   "rules_group:\n  - group:\n      group_id: 3\n"
                                   "rules:\n  - rule:\n      id: 12\n      group_id: 7\n");
    void* orphan_rules = read_yaml_rules(orphan.c_str(), region.get(), nullptr, "");
    void* orphan_groups = read_yaml_rules_group(orphan.c_str(), region.get());
    // The link step ends the process on a rule without a group, so it runs in a child process,
    // where the exit code and the error text can be checked.
    EXPECT_EXIT(link_rules_to_groups(orphan_rules, orphan_groups, region.get()),
                ::testing::ExitedWithCode(255),
                "^\\[0126\\] Something wrong in rule id 12 and group 7 does not exists\n$");
}

TEST_F(FixtureStorage, VerificationAcceptsItsOwnBuild) {
    RulepackError err;
    EXPECT_TRUE(verify_storage(region_.get(), true, paths_.get(), &err)) << err.text;
}

TEST_F(FixtureStorage, VerificationRefusesAChangedSource) {
    TempDir dir;
    std::string urls = dir.write("black_urls_list", "bad.test\nnew.example\n");
    // Only the one path is replaced, so a refusal can come from no other source. The struct keeps
    // a bare pointer, so urls must live until the last use of changed.
    RuleSourcePaths changed = paths_.get();
    changed.black_urls = urls.c_str();
    RulepackError err;
    EXPECT_FALSE(verify_storage(region_.get(), false, changed, &err));
    // bad.test is in the storage and passes, so the message names new.example, the first entry
    // that cannot be found.
    EXPECT_EQ(err.text, "[0132] Something wrong on finding of new.example, filename: '" + urls + "'");
    std::string rce = dir.write("rce_patterns_list", "x|log|^eval\\(\n^whole_line\n");
    // Starts again from the fixture paths; otherwise the changed URL list would still be in force.
    // The same err is reused, and its text must be replaced, not extended.
    changed = paths_.get();
    changed.rce_patterns = rce.c_str();
    EXPECT_FALSE(verify_storage(region_.get(), false, changed, &err));
    EXPECT_EQ(err.text, "[0137] Something wrong on rce checking ^whole_line\n");
}

// Two loads on two regions of one size differ only where they hold addresses, which is
// what the storage file writer relies on.
TEST(StorageContents, TwoLoadsDifferOnlyInAddresses) {
    FixturePaths paths;
    const size_t size = 1 << 20;
    // Both regions are alive together, so they cannot share an address and every stored pointer
    // differs between them.
    TestRegion one(size), two(size);
    for (TestRegion* r : {&one, &two}) {
        void* root = brp_calloc(r->get(), 1, (int32_t)kStorageRootSize);
        brp_make_pointers_table(r->get(), 1);
        brp_set_pointer_to_number(r->get(), 0, root);
        load_all_sources(paths.get(), r->get(), root);
    }
    const unsigned char* a = static_cast<const unsigned char*>(one.get());
    const unsigned char* b = static_cast<const unsigned char*>(two.get());
    // Unsigned arithmetic makes this work even when two lies below one: delta then wraps around,
    // and vb - va wraps in the same way.
    const uint64_t delta = reinterpret_cast<uint64_t>(b) - reinterpret_cast<uint64_t>(a);
    size_t differing = 0;
    // The bound keeps each 8-byte read inside the region.
    for (size_t i = 0; i + 8 <= size;) {
        if (a[i] == b[i]) {
            ++i;
            continue;
        }
        // A difference must be inside an address that points into its own region.
        bool explained = false;
        // The first differing byte need not be the first byte of the address, because the low
        // bytes can be equal. Up to 7 earlier starts are tried: for an address at offset 1000 that
        // first differs at 1003, back = 3 finds it. The test on back and i prevents a read before
        // the region.
        for (size_t back = 0; back < 8 && back <= i && !explained; ++back) {
            uint64_t va, vb;
            memcpy(&va, a + i - back, 8);
            memcpy(&vb, b + i - back, 8);
            // Both halves are needed: the value must point into the first region, and its
            // counterpart must lie at the same offset in the second.
            if (va >= reinterpret_cast<uint64_t>(a) && va < reinterpret_cast<uint64_t>(a) + size &&
                vb - va == delta) {
                explained = true;
                // Continues after the whole address, here 1003 - 3 + 8 = 1008, so its remaining
                // bytes are not examined again.
                i = i - back + 8;
            }
        }
        ASSERT_TRUE(explained) << "unexplained difference at offset " << i;
        ++differing;
    }
    // A storage holds addresses, so no difference at all would mean that the loop had compared
    // nothing of use.
    EXPECT_GT(differing, 0u);
}

}  // namespace
