/*
 * Looks up rules per script in a temporary directory of index and rule files. The index maps a
 * script name, or "*", to a base name, and the rule file under that base name holds a linked list
 * of rules. Both kinds exist as storage files (.slist, .srule) and can also have a dump
 * (.slistdump, .sruledump), which is preferred unless it is older; the tests also cover a rootless
 * index dump and a script dump whose address is taken. Files are written first, then load_index
 * runs, then lookups follow, whose answers are cached until the cache is cleared.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string>
#include <vector>

#include "engine/current_script.h"
#include "engine/script_rules.h"
#include "formats/storage_records.h"
#include "tests/engine/ruleload_test_support.h"
#include "tests/support/storage_builder.h"
#include "tests/support/storage_dump_space.h"

namespace {

using namespace test_builders;

// Storage files get kOld and dumps kNew by default, so a dump counts as newer unless a test passes
// another time.
constexpr time_t kOld = 1700000000;
constexpr time_t kNew = 1700000100;

const std::string kBaseA = "autorules." + std::string(64, 'a');
const std::string kBaseB = "autorules." + std::string(64, 'b');
const std::string kBaseStar = "autorules." + std::string(64, 'c');

// Follows the next addresses from the entry's first rule until null. A null entry also gives an
// empty vector, so tests that expect no entry compare the pointer itself.
std::vector<int64_t> ids_of(const ScriptRulesEntry* entry) {
    std::vector<int64_t> ids;
    if (entry == nullptr) return ids;
    for (const void* r = entry->rule_list; r != nullptr; r = storage_get_address(r, kRuleNextOffset)) {
        ids.push_back(storage_get_i64(r, kRuleIdOffset));
    }
    return ids;
}

class ScriptRules : public ::testing::Test {
  protected:
    TempDataDir data;
    TestDumpSpace dumps;
    // Built from data, so data has to stay declared above it: members are initialised in
    // declaration order.
    std::string dir = data.file("phpzentrix.compiled.rules/");
    // Distinct identities, as the current script's name addresses would be.
    const char identity_one[4] = "one";
    const char identity_two[4] = "two";

    void TearDown() override { autorules_list_unload(); }

    std::string path(const std::string& name) const { return dir + name; }
    // Index dumps map back here, rule dumps at the first lookup of their script.
    void load_index() {
        // Has to come before the load: while the test still holds a dump's address range, the dump
        // cannot be mapped there.
        dumps.release();
        autorules_list_load_from(dir.c_str());
    }
    void storage(const std::string& name, const RegionBuild& build, time_t mtime = kOld) {
        ASSERT_TRUE(write_test_storage(path(name), build));
        set_mtime(path(name), mtime);
    }
    // Writes an ordinary storage file under a .src name, turns it into a dump and removes the
    // source, so just the dump is left. The time is set last because writing the file would change
    // it.
    void dump(const std::string& name, const RegionBuild& build, time_t mtime = kNew) {
        std::string raw = path(name + ".src");
        ASSERT_TRUE(write_test_storage(raw, build));
        ASSERT_TRUE(dumps.make(raw, path(name)));
        std::remove(raw.c_str());
        set_mtime(path(name), mtime);
    }
    void standard_index() {
        storage("autorules.slist", script_index_build({{"/var/www/a.php", kBaseA}, {"*", kBaseStar}}));
        storage(kBaseA + ".srule", script_rules_build({1, 2}));
        storage(kBaseStar + ".srule", script_rules_build({9}));
    }
};

TEST_F(ScriptRules, FindsScriptAndStarRulesFromStorageFiles) {
    standard_index();
    load_index();
    EXPECT_EQ(ids_of(rules_get_script_rules("/var/www/a.php", identity_one)), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(ids_of(rules_get_script_rules("*", identity_one)), (std::vector<int64_t>{9}));
    EXPECT_EQ(rules_get_script_rules("/var/www/other.php", identity_two), nullptr);
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", nullptr), nullptr);
}

TEST_F(ScriptRules, NoIndexMeansNoRules) {
    load_index();
    EXPECT_EQ(rules_get_script_rules("*", identity_one), nullptr);
}

TEST_F(ScriptRules, LookupsAreCachedForTheRequest) {
    standard_index();
    load_index();
    ScriptRulesEntry* a = rules_get_script_rules("/var/www/a.php", identity_one);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rules_get_script_rules("/var/www/nothing.php", identity_two), nullptr);
    // Files gone: cached answers stand until the request's cache is cleared.
    std::remove(path(kBaseA + ".srule").c_str());
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", identity_one), a);  // memo
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", identity_two), a);  // cache
    rules_script_cache_free();
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", identity_one), nullptr);
}

// Both lookups carry the same identity, so an answer remembered by identity alone would hand the
// rules of "*" to the script.
TEST_F(ScriptRules, StarAndScriptMemosAreSeparate) {
    standard_index();
    load_index();
    ScriptRulesEntry* star = rules_get_script_rules("*", identity_one);
    ScriptRulesEntry* a = rules_get_script_rules("/var/www/a.php", identity_one);
    ASSERT_NE(star, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(star, a);
    EXPECT_EQ(rules_get_script_rules("*", identity_one), star);
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", identity_one), a);
}

TEST_F(ScriptRules, ReusedNameAddressOfAnotherScriptIsNotAnsweredFromTheMemo) {
    storage("autorules.slist", script_index_build({{"/var/www/a.php", kBaseA}, {"/var/www/b.php", kBaseB}}));
    storage(kBaseA + ".srule", script_rules_build({1}));
    storage(kBaseB + ".srule", script_rules_build({2}));
    load_index();
    // One buffer holds the first script's name, then the next script's.
    char name[32] = "/var/www/a.php";
    // The name buffer doubles as the identity, so its address is the same for both scripts. The
    // current script is set again after the text changes, and rule 1 must then not be given for
    // b.php.
    rules_set_current_script(name, nullptr, 0);
    EXPECT_EQ(ids_of(rules_get_script_rules(name, name)), (std::vector<int64_t>{1}));
    std::snprintf(name, sizeof name, "/var/www/b.php");
    rules_set_current_script(name, nullptr, 0);
    EXPECT_EQ(ids_of(rules_get_script_rules(name, name)), (std::vector<int64_t>{2}));
    rules_clear_current_script();
}

TEST_F(ScriptRules, IndexDumpWithoutRootFallsBackToStorageFile) {
    standard_index();
    dump("autorules.slistdump", script_index_build({{"/var/www/b.php", kBaseB}}, false), kNew);
    load_index();
    EXPECT_EQ(ids_of(rules_get_script_rules("/var/www/a.php", identity_one)), (std::vector<int64_t>{1, 2}));
}

struct DumpAgeCase {
    const char* what;
    time_t dump_mtime;
    bool dump_used;
};

class ScriptDumpAge : public ScriptRules, public ::testing::WithParamInterface<DumpAgeCase> {};

// A dump older than its storage file would keep the rules of an earlier build in force.
TEST_P(ScriptDumpAge, IndexDumpUsedOnlyWhenNotOlder) {
    // The dump's index names b.php alone, the storage index a.php and "*". Exactly one of the two
    // lookups should therefore succeed, which shows the index in use.
    const DumpAgeCase& c = GetParam();
    standard_index();  // storage files at kOld
    storage(kBaseB + ".srule", script_rules_build({5}));
    dump("autorules.slistdump", script_index_build({{"/var/www/b.php", kBaseB}}), c.dump_mtime);
    load_index();
    bool b_found = rules_get_script_rules("/var/www/b.php", identity_one) != nullptr;
    bool a_found = rules_get_script_rules("/var/www/a.php", identity_two) != nullptr;
    EXPECT_EQ(b_found, c.dump_used) << c.what;
    EXPECT_EQ(a_found, !c.dump_used) << c.what;
}

TEST_P(ScriptDumpAge, ScriptDumpUsedOnlyWhenNotOlder) {
    const DumpAgeCase& c = GetParam();
    standard_index();
    dump(kBaseA + ".sruledump", script_rules_build({77}), c.dump_mtime);
    load_index();
    std::vector<int64_t> expected = c.dump_used ? std::vector<int64_t>{77} : std::vector<int64_t>{1, 2};
    EXPECT_EQ(ids_of(rules_get_script_rules("/var/www/a.php", identity_one)), expected) << c.what;
}

// A dump with the same time as its storage file is still used; the limit lies between kOld and
// kOld - 1.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptDumpAge,
                         ::testing::Values(DumpAgeCase{"same second", kOld, true},
                                           DumpAgeCase{"newer", kNew, true},
                                           DumpAgeCase{"one second older", kOld - 1, false}));

TEST_F(ScriptRules, ScriptDumpWhoseAddressIsTakenIsServedFromStorageFile) {
    standard_index();
    dump(kBaseA + ".sruledump", script_rules_build({77}), kNew);
    auto [address, length] = dump_mapping_of(read_bytes(path(kBaseA + ".sruledump")));
    dumps.release();  // for the range to be taken by another mapping instead
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, and a kernel that does
    // not know the flag may pick another address. The ASSERT below therefore compares the address
    // itself, so the test goes on only when the range is really blocked.
    void* taken = mmap(reinterpret_cast<void*>(address), length, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(taken, reinterpret_cast<void*>(address));
    load_index();
    EXPECT_EQ(ids_of(rules_get_script_rules("/var/www/a.php", identity_one)), (std::vector<int64_t>{1, 2}));
    munmap(taken, length);
    // Without this the cached answer 1, 2 would be given again. Once cleared, the lookup tries the
    // dump anew, and by now its range is free.
    rules_script_cache_clear();
    EXPECT_EQ(ids_of(rules_get_script_rules("/var/www/a.php", identity_one)), (std::vector<int64_t>{77}));
}

// The script is in the index and its rule file exists, yet the lookup has to give null and not an
// entry with an empty list.
TEST_F(ScriptRules, RootlessScriptStorageMeansNoRules) {
    storage("autorules.slist", script_index_build({{"/var/www/a.php", kBaseA}}));
    storage(kBaseA + ".srule", script_rules_build({}));
    load_index();
    EXPECT_EQ(rules_get_script_rules("/var/www/a.php", identity_one), nullptr);
}

}  // namespace
