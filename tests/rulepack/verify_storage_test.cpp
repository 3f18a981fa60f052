/*
 * Checks that verify_storage passes while a storage region agrees with its source files and gives
 * a numbered message once they differ. Tests copy the fixture sources to a temporary directory,
 * have build load them into a region, and then verify that region. The moment of an edit decides
 * what is tested: one made after build sets the sources against the storage, while one made before
 * it is in both, leaving only the storage's own rules to fail. The last test changes no source; it
 * writes to the root slots and rule records directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "formats/storage_records.h"
#include "tests/rulepack/rulepack_test_util.h"
#include "rulepack/storage_contents.h"
#include "rulepack/verify_storage.h"
#include "shared-storage/storage_arena.h"

namespace {

// Whether a failed verification's text (what the command at the top prints) holds the
// regular expression; a verification that passes gives no text.
bool verify_error_matches(void* image, bool region_checks, const RuleSourcePaths& paths, const char* expression) {
    // Gives false both when the verification passes and when the text does not match, so callers
    // wrap it in EXPECT_TRUE and an unexpected pass fails the test too. The expression may match
    // anywhere in the text. A dot does not cross a line end in this regex syntax, which is why
    // multi-line expectations spell out the newline.
    RulepackError err;
    if (verify_storage(image, region_checks, paths, &err)) return false;
    if (std::regex_search(err.text, std::regex(expression))) return true;
    ADD_FAILURE() << err.text << "\ndoes not match: " << expression;
    return false;
}

const std::string kSources = std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/rulepack/sources/";

// A file that can't be opened gives an empty string rather than an error; edit then fails because
// it doesn't find its search text.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A copy of the fixture sources in a temporary directory, with one edit of rules.yaml.
class EditedSources {
  public:
    EditedSources() {
        for (const auto& entry : std::filesystem::directory_iterator(kSources))
            std::filesystem::copy_file(entry.path(), dir_.path(entry.path().filename().string()));
        list_dir_ = dir_.path("");
        rce_ = dir_.path("rce_patterns_list");
        urls_ = dir_.path("black_urls_list");
        params_ = dir_.path("params_pattern_list");
        yaml_ = dir_.path("rules.yaml");
        exclude_ = dir_.path("exclude_files_list");
    }
    // Replaces just the first occurrence, and rereads the file each time, so successive edits add
    // up. When the text is missing, the ASSERT leaves only this method: the test goes on with the
    // unedited file but is already marked as failed.
    void edit(const std::string& from, const std::string& to) {
        std::string text = read_text(yaml_);
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        dir_.write("rules.yaml", text);
    }
    // The result holds pointers into this object's strings, so it must not outlive the object.
    // Edits rewrite the file under the same name and leave earlier results usable.
    RuleSourcePaths paths() const {
        return RuleSourcePaths{rce_.c_str(),  urls_.c_str(),    params_.c_str(),
                               yaml_.c_str(), exclude_.c_str(), list_dir_.c_str()};
    }

  private:
    TempDir dir_;
    std::string list_dir_, rce_, urls_, params_, yaml_, exclude_;
};

// The root is allocated zeroed and entered as number 0 of the region's pointer table before
// loading, since verify_storage is later handed the region alone. A failed load is recorded but
// doesn't stop the test.
void* build(TestRegion* region, const RuleSourcePaths& paths) {
    void* root = brp_calloc(region->get(), 1, (int32_t)kStorageRootSize);
    brp_make_pointers_table(region->get(), 1);
    brp_set_pointer_to_number(region->get(), 0, root);
    RulepackError err;
    EXPECT_TRUE(load_all_sources(paths, region->get(), root, &err)) << err.text;
    return root;
}

// The two tables read message differently. The first test takes it as a regular expression, with
// "^$" marking an edit that must still verify; the group test compares it as the whole text, with
// an empty string for a pass.
struct SourceEdit {
    const char* from;
    const char* to;
    const char* message;  // regular expression of the expected line
};

// The storage is built from the fixture sources and then compared with edited ones.
TEST(VerifyStorage, EveryEditedSectionIsReported) {
    // The last three cases edit an fp_rule: a file name the storage lacks, a detection missing
    // from that file's list, and a sample that breaks its expectation. There the check_wrong text
    // becomes "a|", which a|b matches although it must not.
    const SourceEdit edits[] = {
        {"  - d: fopen", "  - q: fopen", "\\[0141\\] Something wrong in STRING PREPARE\nArray --"},
        {"  - other: e", "  - other: e\n  - zzz: f", "^$"},  // a new pair of an absent name is not reported
        {"  - exec: e", "  - oops: e", "\\[0142\\] Something wrong in STRING PREPARE"},
        {"  - not_a_function", "  - fopen", "\\[0143\\] Something wrong in STRING DANGER PREPARE"},
        {"  - fwrite", "  - fputs",
         "\\[0144\\] Something wrong in WRITELOGGERS PREPARE\nArray --fwrite-- --> --1--"},
        {"signs: 20240101", "signs: 20240102", "\\[0190\\] Something wrong in signs"},
        {"filename: wp-config.php", "filename: other.php", "\\[0097\\] .*Can't find info for other.php"},
        {"detection: \"a|b\"", "detection: \"a|c\"",
         "\\[0099\\] .*Can't find info for wp-config.php. Rule a|c"},
        {"check_wrong: \"c|\"", "check_wrong: \"a|\"", "\\[0108\\] .*\\(wrong\\) a\\|b:.*a\\|"},
    };
    for (const SourceEdit& e : edits) {
        EditedSources original;
        TestRegion region;
        // Building has to come before the edit; the other way round the storage would hold the
        // edited values and nothing would differ.
        build(&region, original.paths());
        original.edit(e.from, e.to);
        // This case can't go through verify_error_matches, which returns false for a verification
        // that passes.
        if (std::string(e.message) == "^$") {
            RulepackError err;
            EXPECT_TRUE(verify_storage(region.get(), true, original.paths(), &err)) << err.text;
            continue;
        }
        EXPECT_TRUE(verify_error_matches(region.get(), true, original.paths(), e.message))
            << e.from << " -> " << e.to;
    }
}

// Rules are matched to group cells by id: every cell holding a rule of that id must be in
// a group of the rule's own id, the first other group met is the one reported.
TEST(VerifyStorage, GroupCellsAreMatchedByRuleId) {
    // The first case gives id 1001 a second rule that claims group 2, while a cell of group 1
    // already holds that id. The second repeats an id within group 1, and the third repeats group
    // 2 itself; both pass because only the ids are compared.
    const SourceEdit edits[] = {
        {"\nrules:\n", "\nrules:\n  - rule:\n      id: 1001\n      group_id: 2\n",
         "[0128] Something wrong in rule id 1001 and group. Should be in 2 but it is in 1"},
        {"\nrules:\n", "\nrules:\n  - rule:\n      id: 1002\n      group_id: 1\n", ""},
        {"rules_group:\n", "rules_group:\n  - group:\n      group_id: 2\n      group_name: again\n", ""},
    };
    for (const SourceEdit& e : edits) {
        EditedSources sources;
        sources.edit(e.from, e.to);
        TestRegion region;
        build(&region, sources.paths());
        RulepackError err;
        const bool ok = verify_storage(region.get(), true, sources.paths(), &err);
        EXPECT_EQ(ok, std::string(e.message).empty()) << e.to;
        if (!ok) {
            EXPECT_EQ(err.text, e.message) << e.to;
        }
    }
}

// The module needs system, include and fopen among the hooked functions.
TEST(VerifyStorage, StorageWithoutSystemIsRefused) {
    EditedSources sources;
    sources.edit("  - b: system", "  - b: sys");
    // The fixture lists system under two keys, and either pair alone would still bring the name
    // in, so both are renamed.
    sources.edit("  - x: system", "  - x: sys");
    TestRegion region;
    build(&region, sources.paths());
    RulepackError err;
    EXPECT_FALSE(verify_storage(region.get(), true, sources.paths(), &err));
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // text begins with this message.
    EXPECT_EQ(err.text.rfind("[0145] Something wrong in STRING PREPARE_exec\nArray --", 0), 0u) << err.text;
}

// The unclosed parenthesis doesn't make loading fail, as build expects success. It shows up later,
// when verification comes to the samples of that pattern.
TEST(VerifyStorage, PatternThatDoesNotCompileFailsAtItsSample) {
    EditedSources sources;
    sources.edit("detection: \"a|b\"", "detection: \"(a|b\"");
    TestRegion region;
    build(&region, sources.paths());
    EXPECT_TRUE(verify_error_matches(region.get(), true, sources.paths(), "\\[0106\\] .*Can't find info for \\(a\\|b:"));
}

TEST(VerifyStorage, DamagedTablesAndGroupLinks) {
    EditedSources sources;
    TestRegion region;
    void* root = build(&region, sources.paths());
    RulepackError err;
    EXPECT_TRUE(verify_storage(region.get(), false, sources.paths(), &err)) << err.text;

    // The slot of an environment name is the table's first slot plus the name's own crc8_slot. The
    // old value is kept so that the later steps damage nothing but the rule.
    const size_t method_slot = kRootSlotEnvNameTable + kStorageEnvNames[0].crc8_slot;
    const uint64_t saved = storage_root_get_slot(root, method_slot);
    storage_root_set_slot(root, method_slot, 0);
    EXPECT_FALSE(verify_storage(region.get(), false, sources.paths(), &err));
    EXPECT_EQ(err.text, "[0120] Something wrong on env table test can't find REQUEST_METHOD");
    // A slot holding another entry's value is not empty but wrong, which has its own message, 0121
    // instead of 0120.
    storage_root_set_slot(root, method_slot,
                          storage_root_get_slot(root, kRootSlotEnvNameTable + kStorageEnvNames[1].crc8_slot));
    EXPECT_FALSE(verify_storage(region.get(), false, sources.paths(), &err));
    EXPECT_EQ(err.text, "[0121] Something wrong on env table test wrong value REQUEST_METHOD=>PHPE_REQUEST_METHOD");
    storage_root_set_slot(root, method_slot, saved);

    // The third rule (id 1003, group 2) claims group 1: it is found in group 2's cells.
    void* rule = reinterpret_cast<void*>(storage_root_get_slot(root, kRootSlotRuleList));
    rule = storage_get_address(storage_get_address(rule, kRuleNextOffset), kRuleNextOffset);
    // Only the record changes here. The group cells were filled during loading and still hold the
    // rule under group 2, so the two now disagree.
    storage_set_i32(rule, kRuleGroupIdOffset, 1);
    EXPECT_FALSE(verify_storage(region.get(), false, sources.paths(), &err));
    EXPECT_EQ(err.text, "[0128] Something wrong in rule id 1003 and group. Should be in 1 but it is in 2");
    // Group 0 gets a different message, 0127, which names no groups.
    storage_set_i32(rule, kRuleGroupIdOffset, 0);
    EXPECT_FALSE(verify_storage(region.get(), false, sources.paths(), &err));
    EXPECT_EQ(err.text, "[0127] Something wrong in rule id 1003 and group");
}

}  // namespace
