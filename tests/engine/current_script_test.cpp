// Current script: forcing, pseudo-scripts, eval suffixes, white-list lookup, generation.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/current_script.h"
#include "shared-storage/string_map.h"

namespace {

struct EvalCase {
    const char* in;
    const char* out;
};

class EvalSuffix : public ::testing::TestWithParam<EvalCase> {};

// The suffix is cut in place, so the test hands over a writable copy of the input.
TEST_P(EvalSuffix, Strips) {
    std::string path = GetParam().in;
    script_path_strip_eval_suffix(path.data());
    EXPECT_STREQ(path.c_str(), GetParam().out);
}

// With a bracketed number before the colon the cut falls at the bracket, and two such numbers in a
// row both go. Without one it falls at the colon, which leaves the space before it. Brackets
// inside the file name stay, as in a(1).php, and a leading (12) is kept as well.
INSTANTIATE_TEST_SUITE_P(Names, EvalSuffix,
                         ::testing::Values(EvalCase{"/w/a.php(12) : eval()'d code", "/w/a.php"},
                                           EvalCase{"/w/a.php : runtime", "/w/a.php "},
                                           EvalCase{"/w/a.php", "/w/a.php"}, EvalCase{"(12) : eval", "(12) "},
                                           EvalCase{"/w/a(1).php(3) : x", "/w/a(1).php"},
                                           EvalCase{"/w/a.php(7)(2) : x", "/w/a.php"}));

// The script name, its white list and the map source outlive a single test, so the fixture resets
// the source and forces a null name before each one.
class CurrentScript : public ::testing::Test {
  protected:
    void SetUp() override {
        rules_set_whitelist_map_source(nullptr);
        rules_set_current_script(nullptr, nullptr, 1);
    }
    void TearDown() override {
        // The source is removed before the map is freed, because a test may have installed one
        // that returns this very map.
        rules_set_whitelist_map_source(nullptr);
        strmap_free(&map_);
    }
    StrMap map_{};
};

// A bracketed name is no real file. Without force it is ignored and the previous script stays
// current; with force it leaves no script at all.
TEST_F(CurrentScript, PseudoScriptsAndForce) {
    rules_set_current_script("/w/a.php", nullptr, 1);
    rules_set_current_script("[internal]", nullptr, 0);
    EXPECT_STREQ(rules_current_script(), "/w/a.php");
    rules_set_current_script("[internal]", nullptr, 1);
    EXPECT_EQ(rules_has_current_script(), 0);
    EXPECT_EQ(rules_current_script_length(), 0u);
}

// The stored name is cut to 4095 characters, but the identity is the caller's own pointer. It is
// meant for comparison, not as a second copy of the name.
TEST_F(CurrentScript, LongNameCut) {
    std::string name(5000, 'p');
    rules_set_current_script(name.c_str(), nullptr, 1);
    EXPECT_EQ(std::string(rules_current_script()), std::string(4095, 'p'));
    EXPECT_EQ(rules_current_script_length(), 4095u);
    EXPECT_EQ(rules_current_script_identity(), name.c_str());
}

TEST_F(CurrentScript, WhitelistFromGivenMapOrLoadedRuleSet) {
    static const int kEntry = 42;
    const void* address = &kEntry;
    // The map's value is the entry's address, not the entry, so the size given is that of a
    // pointer.
    ASSERT_EQ(strmap_put(&map_, "/w/a.php", &address, sizeof address), 0);
    // The lookup uses the name after the eval suffix is stripped, so code evaluated in a.php gets
    // the white list of a.php.
    EXPECT_EQ(rules_set_current_script("/w/a.php(3) : eval()'d code", &map_, 1), &kEntry);
    EXPECT_EQ(rules_current_whitelist(), &kEntry);
    // The map remembers where the last hit's value lies. A miss sets this back to 0, as the lookup
    // of b.php shows next.
    EXPECT_EQ(map_.last_found, reinterpret_cast<uintptr_t>(strmap_get(&map_, "/w/a.php")));
    EXPECT_EQ(rules_set_current_script("/w/b.php", &map_, 0), nullptr);
    EXPECT_EQ(map_.last_found, 0u);

    // Static, because a lambda without captures is passed as the source and can reach nothing but
    // static variables.
    static StrMap* loaded = &map_;
    rules_set_whitelist_map_source([] { return loaded; });
    // With a null map argument the lookup falls back to the map that the installed source returns.
    EXPECT_EQ(rules_set_current_script("/w/a.php", nullptr, 0), &kEntry);
    rules_current_whitelist_forget();
    EXPECT_EQ(rules_current_whitelist(), nullptr);
}

TEST_F(CurrentScript, SameNameWithoutForceKeepsEverything) {
    std::string first = "/w/a.php";
    rules_set_current_script(first.c_str(), nullptr, 1);
    uint64_t generation = rules_current_script_generation();
    // Equal text in another string: names are compared by content, so the call changes nothing.
    // The identity still points to the first string and the generation does not advance.
    std::string again = "/w/a.php";
    rules_set_current_script(again.c_str(), nullptr, 0);
    EXPECT_EQ(rules_current_script_identity(), first.c_str());
    EXPECT_EQ(rules_current_script_generation(), generation);
}

TEST_F(CurrentScript, ReusedNameAddressGetsANewGeneration) {
    // A memo keyed on the identity address alone would answer the second script with the
    // first one's rules: the same buffer holds another script's name.
    char buffer[64] = "/w/first.php";
    rules_set_current_script(buffer, nullptr, 1);
    const char* identity = rules_current_script_identity();
    uint64_t generation = rules_current_script_generation();
    rules_clear_current_script();
    // Overwrites the same buffer, so the address stays equal while the script differs. Anything
    // cached per script therefore has to compare the generation along with the identity.
    strcpy(buffer, "/w/second.php");
    rules_set_current_script(buffer, nullptr, 0);
    EXPECT_EQ(rules_current_script_identity(), identity);
    EXPECT_NE(rules_current_script_generation(), generation);
    EXPECT_STREQ(rules_current_script(), "/w/second.php");
}

TEST(InternalFlag, SetAndClear) {
    // Another test may have left the flag set in this thread, so the starting state is made
    // explicit.
    rules_internal_flag_clear();
    EXPECT_EQ(rules_internal_flag(), 0);
    rules_internal_flag_set();
    EXPECT_EQ(rules_internal_flag(), 1);
    rules_internal_flag_clear();
    EXPECT_EQ(rules_internal_flag(), 0);
}

// The clear before each hooked call skips the per-thread access while no flag was ever set;
// a flag set in any thread must still be cleared before that thread's next call.
TEST(InternalFlag, ClearBeforeACallClearsAFlagSetInAnyThread) {
    // Starts at -1 so that the 0 expected at the end can come from the thread alone.
    int in_thread = -1;
    std::thread other([&in_thread] {
        rules_internal_flag_clear_before_call();
        rules_internal_flag_set();
        rules_internal_flag_clear_before_call();
        in_thread = rules_internal_flag();
    });
    // Joining first makes the thread's write to in_thread visible here and ends its use of this
    // local variable.
    other.join();
    EXPECT_EQ(in_thread, 0);
    // The same check in the main thread, whose flag is separate from the one the other thread set
    // and cleared.
    rules_internal_flag_set();
    rules_internal_flag_clear_before_call();
    EXPECT_EQ(rules_internal_flag(), 0);
}

}  // namespace
