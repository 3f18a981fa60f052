// The older-format matcher over rule records built in memory: every rule condition, the
// target test, exceptions, groups, the internal rules and the filters on results.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/current_script.h"
#include "engine/rules_result_filters.h"
#include "engine/rules_load.h"
#include "engine/rules_v2_match.h"
#include "engine/rules_v1_match.h"
#include "formats/storage_records.h"
#include "engine/timing.h"
#include "engine/rules_call_predicates.h"
#include "tests/support/storage_builder.h"
#include "tests/engine/matcher_test_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/turkish_locale.h"

namespace matcher_test {
using namespace test_builders;
namespace {

// One call judged against one stored rule. The newest call is the first letter of the trace, and
// the matcher may rewrite that letter, which trace_after records.
struct RuleCase {
    const char* name;
    StoredRuleDef rule;
    const char* function;
    std::vector<std::string> args;
    const char* script;
    const char* trace;
    int matches;
    const char* trace_after;  // null: unchanged
};

std::ostream& operator<<(std::ostream& os, const RuleCase& c) {
    return os << c.name;
}

// Starting rule for the tables, with a newest letter to compare. A letter of 0 drops that
// condition, and the trace rows then decide through trace_test and detection.
StoredRuleDef letter_rule(char letter) {
    StoredRuleDef r;
    r.id = 1;
    r.trace_letter = letter;
    return r;
}

// The rule comes in by value, so each change works on its own copy. The change must take its
// argument by reference, or its edits are lost.
template <typename F>
StoredRuleDef with(StoredRuleDef r, F change) {
    change(r);
    return r;
}

// The names end up in the test names, so they must be unique and made of letters, digits and
// underscores.
const std::vector<RuleCase>& rule_cases() {
    static const std::vector<RuleCase> cases = {
        // call-trace tests
        {"letter_hit", letter_rule('f'), "fopen", {"/x", "w"}, "/www/a.php", "f|e|", 1, nullptr},
        {"letter_miss", letter_rule('e'), "fopen", {"/x", "w"}, "/www/a.php", "f|e|", 0, nullptr},
        {"prefix_hit",
         with(letter_rule(0),
              [](auto& r) {
                  // trace_test 1 compares detection as plain text with the start of the trace:
                  // "f|e|" is the first four characters of "f|e|x|".
                  r.trace_test = 1;
                  r.detection = "f|e|";
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|e|x|",
         1,
         nullptr},
        {"prefix_longer_than_trace",
         with(letter_rule(0),
              [](auto& r) {
                  r.trace_test = 1;
                  r.detection = "f|e|x|";
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|e|",
         0,
         nullptr},
        {"regex_anchored",
         with(letter_rule(0),
              [](auto& r) {
                  // trace_test 0 treats detection as a regex that has to match at the start. "e|"
                  // does occur in "f|e|", but at offset 2, so the rule misses.
                  r.trace_test = 0;
                  r.detection = "e\\|";
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|e|",
         0,
         nullptr},
        {"regex_hit",
         with(letter_rule(0),
              [](auto& r) {
                  r.trace_test = 0;
                  r.detection = "f\\|(e\\|)+";
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|e|",
         1,
         nullptr},
        {"regex_failed_compile",
         with(letter_rule(0),
              [](auto& r) {
                  r.trace_test = 0;
                  r.detection = "f";
                  // The pattern itself would match "f|". The compile failure alone makes the rule
                  // miss, so a regex that cannot be used counts as no match.
                  r.detection_fails = true;
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        // mail rule: only the mail predicate decides
        {"mail_ignores_script_condition",
         with(letter_rule('m'),
              [](auto& r) {
                  r.check_mail = 1;
                  r.script_ext_kind = 1;
                  r.script_ext = ".never";
              }),
         "mail",
         {"to"},
         "/www/a.php",
         "m|",
         1,
         nullptr},
        {"mail_port_2525",
         with(letter_rule('k'), [](auto& r) { r.check_mail = 1; }),
         "fsockopen",
         {"mx", "2525"},
         "/www/a.php",
         "k|",
         0,
         nullptr},
        // script-path condition
        {"script_suffix",
         with(letter_rule('f'),
              [](auto& r) {
                  r.script_ext_kind = 1;
                  r.script_ext = "/upload.php";
              }),
         "fopen",
         {},
         "/www/upload.php",
         "f|",
         1,
         nullptr},
        {"script_suffix_miss",
         with(letter_rule('f'),
              [](auto& r) {
                  r.script_ext_kind = 1;
                  r.script_ext = "/upload.php";
              }),
         "fopen",
         {},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"script_regex",
         with(letter_rule('f'),
              [](auto& r) {
                  // Kind 2 searches a regex in the script path, and the match may begin inside it:
                  // here at offset 4 of /var/tmp/x.php.
                  r.script_ext_kind = 2;
                  r.script_ext = "/tmp/.*\\.php$";
              }),
         "fopen",
         {},
         "/var/tmp/x.php",
         "f|",
         1,
         nullptr},
        // argument conditions
        {"argument_suffix",
         with(letter_rule('f'), [](auto& r) { r.check_ext = ".phtml"; }),
         "fopen",
         {"a", "/www/x.phtml"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"argument_suffix_no_args",
         with(letter_rule('f'), [](auto& r) { r.check_ext = ".phtml"; }),
         "fopen",
         {},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"any_argument_prefix",
         with(letter_rule('f'),
              [](auto& r) {
                  // /x does not begin with <?php but the second argument does, so the match shows
                  // that arguments after the first are tried too.
                  r.check_buf = {1, "<?php"};
              }),
         "file_put_contents",
         {"/x", "<?php echo 1;"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"any_argument_first_only_with_target",
         with(letter_rule('f'),
              [](auto& r) {
                  r.check_buf = {1, "<?php"};
                  // With target 2 the first argument alone is compared, so the same call as in the
                  // row before now misses.
                  r.target = 2;
              }),
         "file_put_contents",
         {"/x", "<?php echo 1;"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"first_argument_regex",
         with(letter_rule('f'),
              [](auto& r) {
                  r.file_op_name = {2, "\\.ph(p|tml)$"};
              }),
         "file_put_contents",
         {"/www/x.php", "data"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"second_argument_missing",
         with(letter_rule('f'),
              [](auto& r) {
                  // file_op_content reads the second argument. The call passes just one, and a
                  // missing argument counts as a miss.
                  r.file_op_content = {1, "GIF89"};
              }),
         "file_put_contents",
         {"/www/x.php"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"second_argument_prefix",
         with(letter_rule('f'),
              [](auto& r) {
                  r.file_op_content = {1, "GIF89"};
              }),
         "file_put_contents",
         {"/www/x.php", "GIF89a<?php"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        // function list and path list
        {"function_list_miss",
         with(letter_rule('f'), [](auto& r) { r.funcnames = {"fwrite"}; }),
         "fopen",
         {},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"path_list_hit_marks_letter",
         with(letter_rule('f'), [](auto& r) { r.danger_files = {"/.htaccess"}; }),
         "fopen",
         {"/www/.htaccess", "w"},
         "/www/a.php",
         "f|",
         1,
         "F|"},
        {"path_list_short_argument",
         with(letter_rule('f'), [](auto& r) { r.danger_files = {"/.x"}; }),
         "fopen",
         {"/.x", "w"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        // target test
        {"target_1_fopen_rb",
         with(letter_rule('f'),
              [](auto& r) {
                  // The read mode "rb" makes fopen miss under target 1 when the rule names fopen;
                  // the next row differs only in its mode "w" and matches.
                  r.target = 1;
                  r.funcnames = {"fopen"};
              }),
         "fopen",
         {"/www/x.php", "rb"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"target_1_fopen_w",
         with(letter_rule('f'),
              [](auto& r) {
                  r.target = 1;
                  r.funcnames = {"fopen"};
              }),
         "fopen",
         {"/www/x.php", "w"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"target_1_arg_excluded_script_not",
         with(letter_rule('f'), [](auto& r) { r.target = 1; }),
         "fopen",
         {"/www/cache/x.php", "w"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"target_1_arg_and_script_excluded",
         with(letter_rule('f'), [](auto& r) { r.target = 1; }),
         "fopen",
         {"/www/cache/x.php", "w"},
         "/www/cache/run.php",
         "f|",
         0,
         nullptr},
        {"target_2_arg_excluded",
         with(letter_rule('f'), [](auto& r) { r.target = 2; }),
         "fopen",
         {"/www/cache/x.php", "w"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"target_2_arg_file_excluded",
         with(letter_rule('f'), [](auto& r) { r.target = 2; }),
         "fopen",
         {"/www/wp-config.php", "w"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"target_2_nothing_excluded",
         with(letter_rule('f'), [](auto& r) { r.target = 2; }),
         "fopen",
         {"/www/x.php", "w"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        {"target_4_readonly_open",
         with(letter_rule('f'), [](auto& r) { r.target = 4; }),
         "fopen",
         {"/www/x.php", "r"},
         "/www/a.php",
         "f|",
         0,
         nullptr},
        {"target_4_write_open",
         with(letter_rule('f'), [](auto& r) { r.target = 4; }),
         "fopen",
         {"/www/x.php", "a"},
         "/www/a.php",
         "f|",
         1,
         nullptr},
        // exceptions: the global set's list for the script; own set replaces it
        {"global_exception_excludes", letter_rule('x'), "exec", {}, "/www/a.php", "x|y|", 0, nullptr},
        {"global_exception_other_trace", letter_rule('x'), "exec", {}, "/www/a.php", "x|z|", 1, nullptr},
        {"own_exception_set_replaces_global",
         with(letter_rule('x'),
              [](auto& r) {
                  // The global set would exclude "x|y|" on a.php. This rule's own set has a list
                  // for other.php only and is not merged with the global one, so nothing excludes
                  // the call.
                  r.fp_lists = {{"other.php", {"x\\|"}}};
              }),
         "exec",
         {},
         "/www/a.php",
         "x|y|",
         1,
         nullptr},
        {"no_fp_check_skips_exceptions_and_marks",
         with(letter_rule('x'), [](auto& r) { r.no_fp_check = 1; }),
         "exec",
         {},
         "/www/a.php",
         "x|y|",
         1,
         "X|y|"},
        {"letter_marked_even_when_excluded",
         with(letter_rule('x'), [](auto& r) { r.danger_files = {"/.htaccess"}; }),
         "exec",
         {"/www/.htaccess"},
         "/www/a.php",
         "x|y|",
         0,
         "X|y|"},
    };
    return cases;
}

class V1RuleMatches : public ::testing::TestWithParam<RuleCase> {
  protected:
    static void SetUpTestSuite() { env_ = new MatcherEnv(); }
    static void TearDownTestSuite() {
        rules_v1_use_root(nullptr);
        delete env_;
    }
    static MatcherEnv* env_;
};
MatcherEnv* V1RuleMatches::env_ = nullptr;

// The root is attached for one row and detached at the end, before the storage behind it goes
// away. Both checks are EXPECT, so a failing row still reaches the detach.
TEST_P(V1RuleMatches, Decides) {
    const RuleCase& c = GetParam();
    StorageBuilder storage;
    storage.rules({c.rule});
    // Shared background for the whole table. /cache and wp-config.php form the exclusion set:
    // target 1 is dropped when both the argument and the script are in it, target 2 when the
    // argument alone is. The a.php exception ignores case because a path-list hit turns "x|y|"
    // into "X|y|" and the exclusion is still expected.
    rules_v1_use_root(
        storage.root({}, {{"a.php", {"(?i)x\\|y\\|"}}, {"***", {"q\\|"}}}, {"/cache", "wp-config.php"}));
    env_->set_call(c.args, c.script);
    std::string trace = c.trace;
    EXPECT_EQ(
        rules_v1_rule_matches(storage.rule_at(0), trace.data(), static_cast<int>(trace.size()), c.function),
        c.matches);
    EXPECT_EQ(trace, c.trace_after != nullptr ? c.trace_after : c.trace);
    rules_v1_use_root(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Conditions, V1RuleMatches, ::testing::ValuesIn(rule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A script may switch to a locale whose toupper turns "i" into 0xDD; the newest trace
// letter used to be upper-cased that way, and an exception written for "I|" stopped
// matching. The mail-port reader skipped the locale's white space the same way.
class TurkishLocale : public ::testing::Test {
  protected:
    // A skip or a failed ASSERT here keeps the test body from running, so the tests can rely on
    // the locale being active and on toupper('i') giving 0xDD.
    void SetUp() override {
        if (!test_support::build_turkish_locale(dir_.path()))
            GTEST_SKIP() << "localedef cannot build " << test_support::kTurkishLocale;
        ASSERT_NE(setlocale(LC_ALL, test_support::kTurkishLocale), nullptr);
        ASSERT_EQ(toupper('i'), 0xDD) << "the locale this test is about";
    }
    // The locale belongs to the whole process; left in place it would reach the tests that follow.
    void TearDown() override { setlocale(LC_ALL, "C"); }
    test_support::TempDir dir_;
};

// The path-list hit turns "i|y|" into "I|y|" before the exceptions are read. The pattern for I| is
// case-sensitive and needs the ASCII letter 0x49; with 0xDD it would miss and the rule would
// match.
TEST_F(TurkishLocale, NewestTraceLetterIsUpperCasedInAscii) {
    MatcherEnv env;
    StorageBuilder storage;
    storage.rules({with(letter_rule('i'), [](auto& r) { r.danger_files = {"/.htaccess"}; })});
    rules_v1_use_root(storage.root({}, {{"a.php", {"I\\|"}}}, {}));
    env.set_call({"/www/.htaccess"}, "/www/a.php");
    std::string trace = "i|y|";
    EXPECT_EQ(rules_v1_rule_matches(storage.rule_at(0), trace.data(), static_cast<int>(trace.size()), "exec"),
              0)
        << "the exception for I| applies";
    EXPECT_EQ(trace, "I|y|");
    rules_v1_use_root(nullptr);
}

// The six ASCII white-space characters are skipped and a sign is honoured, so "-25" gives -25. A
// leading 0xA0 or 0xDD stops the reading before the digits and gives 0.
TEST_F(TurkishLocale, MailPortSkipsOnlyAsciiWhiteSpace) {
    struct Case {
        const char* text;
        long port;
    };
    // The escape and the digits are separate literals because a hex escape takes in every hex
    // digit that follows it; written together, the 25 would become part of the escape.
    const Case cases[] = {
        {" \t\n\v\f\r25", 25},
        {"\xa0"
         "25",
         0},
        {"\xdd"
         "25",
         0},
        {"-25", -25},
        {"+587", 587},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rules_read_port(c.text), c.port);
    }
}

// Exception sets: "A" entries exclude only the empty trace; "***" counts only with
// allow-any and only when the script has no list of its own.
struct ExceptionCase {
    const char* name;
    const char* script;
    const char* trace;
    int allow_any;
    int excluded;
};

std::ostream& operator<<(std::ostream& os, const ExceptionCase& c) {
    return os << c.name;
}

// The set behind these rows gives cron.php the entries Aempty and k\|, and *** the entries q\| and
// Aany. So "q|" on cron.php is not excluded even with allow_any, since that script has its own
// list, and on other.php it is excluded only with allow_any. The empty trace is excluded on
// cron.php, but the A entry under *** does not do the same for other.php.
const ExceptionCase kExceptionCases[] = {
    {"A_entry_empty_trace", "/www/cron.php", "", 0, 1},
    {"A_entry_nonempty_trace", "/www/cron.php", "c|", 0, 0},
    {"own_list_pattern", "/www/cron.php", "k|", 0, 1},
    {"own_list_ignores_any_entry", "/www/cron.php", "q|", 1, 0},
    {"any_entry_without_allow_any", "/www/other.php", "q|", 0, 0},
    {"any_entry_with_allow_any", "/www/other.php", "q|", 1, 1},
    {"any_entry_A_record_never_counts", "/www/other.php", "", 1, 0},
    {"any_entry_no_hit", "/www/other.php", "z|", 1, 0},
};

class V1Exceptions : public ::testing::TestWithParam<ExceptionCase> {};

// Only exceptions are read here, so the storage has no rules. rules_fp_excluded takes the set from
// the attached root and the script from set_call.
TEST_P(V1Exceptions, GlobalSet) {
    const ExceptionCase& c = GetParam();
    MatcherEnv env;
    StorageBuilder storage;
    storage.rules({});
    rules_v1_use_root(storage.root({}, {{"cron.php", {"Aempty", "k\\|"}}, {"***", {"q\\|", "Aany"}}}, {}));
    env.set_call({}, c.script);
    EXPECT_EQ(rules_fp_excluded(c.trace, static_cast<int>(strlen(c.trace)), c.allow_any), c.excluded);
    rules_v1_use_root(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sets, V1Exceptions, ::testing::ValuesIn(kExceptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(V1Exceptions, NoSetExcludesNothing) {
    EXPECT_EQ(rules_fp_excluded_in("x|", 2, 1, nullptr), 0);
}

// Groups, levels, caps and the result.
class V1Evaluate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The group lists below hold positions in this vector, not rule ids. Within a group the
        // rules are tried in order and the first match is the result, so moving a rule changes
        // what the tests see.
        std::vector<StoredRuleDef> rules(8, letter_rule('f'));
        rules[0].id = 101;
        rules[0].group_id = 2;  // disabled group
        rules[1].id = 102;
        rules[1].level = 3;  // below mode 4
        rules[2].id = 103;
        rules[2].target = 8;  // before execution only
        // No test uses a script ending in /never.php, so 103 stays a miss and the search at
        // request start goes on to 105.
        rules[2].script_ext_kind = 1;
        rules[2].script_ext = "/never.php";
        rules[3].id = 85000;
        rules[3].action = 0;  // capped range
        rules[4].id = 104;
        rules[4].action = 1;
        rules[4].check_block = 2;  // needs admin regex
        rules[4].trace_letter = 'w';
        rules[5].id = 120007;
        rules[5].trace_letter = 'i';  // internal
        rules[6].id = 105;
        rules[6].target = 8;
        rules[6].no_fp_check = 1;
        rules[6].script_ext_kind = 1;
        rules[6].script_ext = "/boot.php";
        // Id 0 with a letter of its own: a rule that can match, which keeps "found" apart from a
        // nonzero id.
        rules[7].id = 0;
        rules[7].trace_letter = 'z';
        storage_.rules(rules);
        // Group 2 is disabled and holds only 101; group 1 is enabled and holds the other seven
        // rules.
        root_ = storage_.root({{2, 0, {0}}, {1, 1, {1, 2, 3, 4, 5, 6, 7}}}, {}, {"/cache"});
        rules_v1_use_root(root_);
        env_.set_admin_regex("^/etc/");
    }
    void TearDown() override { rules_v1_use_root(nullptr); }

    RecognizerResult evaluate(const char* function, const char* trace, int min_level, int group_id) {
        std::string t = trace;
        RecognizerResult r;
        rules_v1_evaluate(&r, function, t.data(), static_cast<int>(t.size()), min_level, group_id);
        return r;
    }

    MatcherEnv env_;
    StorageBuilder storage_;
    void* root_ = nullptr;
};

// At mode 4 rule 102 with level 3 is passed over and 85000 is the next to match. At mode 3 both
// match, and 102 wins by standing earlier. Group id 2 brings in 101 although its group is
// disabled.
TEST_F(V1Evaluate, DisabledGroupOnlyWhenAskedFor) {
    env_.set_call({"/x", "w"}, "/www/a.php");
    EXPECT_EQ(evaluate("fopen", "f|", 4, 0).sub_id, 85000);
    EXPECT_EQ(evaluate("fopen", "f|", 4, 2).sub_id, 101);
    EXPECT_EQ(evaluate("fopen", "f|", 3, 0).sub_id, 102) << "level 3 passes mode 3";
}

TEST_F(V1Evaluate, CapsAndRecognizers) {
    env_.set_call({"/x", "w"}, "/www/a.php");
    RecognizerResult r = evaluate("fopen", "f|", 4, 0);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.recognizer_id, 4);
    EXPECT_EQ(r.cap, 1) << "ids 80,000-119,999 carry cap 1";
    EXPECT_STREQ(r.recognizer_name, "Common recognizer");
    EXPECT_STREQ(r.description, "rule");

    env_.set_call({"/etc/shadow"}, "/www/a.php");
    r = evaluate("file_put_contents", "w|", 4, 0);
    EXPECT_EQ(r.sub_id, 104);
    EXPECT_EQ(r.cap, 2) << "a blocking check_block_excl rule is log only";
    env_.set_call({"/tmp/shadow"}, "/www/a.php");
    EXPECT_EQ(evaluate("file_put_contents", "w|", 4, 0).found, 0);

    env_.set_call({}, "/www/a.php");
    r = evaluate("include", "i|", 4, 0);
    EXPECT_EQ(r.sub_id, 120007);
    EXPECT_EQ(r.recognizer_id, 5);
    EXPECT_STREQ(r.recognizer_name, "Internal recognizer");
}

// The recorded ids follow the order of testing. 102 is absent because its level is below 4, and
// 103 and 105 because target 8 belongs to the check before execution. The last rule, id 0, is
// tested and found but leaves no slot.
TEST_F(V1Evaluate, RuleIdZeroIsNotTimed) {
    timing_enable(1, 1);
    timing_reset();
    env_.set_call({}, "/www/a.php");
    RecognizerResult r = evaluate("zz", "z|", 4, 0);
    std::vector<uint32_t> ids;
    uint32_t cursor = 0;
    while (const TimingSlot* slot = timing_rules_next(&cursor)) ids.push_back(slot->id);
    // Timing is process-wide, so it goes off before the checks.
    timing_enable(0, 0);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.sub_id, 0);
    // Every tested rule of the enabled group is timed under its id, except id 0.
    EXPECT_EQ(ids, (std::vector<uint32_t>{85000, 104, 120007}));
}

// The path passed in is what gets tested: /www/cache/boot.php ends in /boot.php, yet it contains
// /cache from the exclusion set and finds nothing, although the current script is still
// /www/boot.php.
TEST_F(V1Evaluate, InternalRulesAtRequestStart) {
    env_.set_call({}, "/www/boot.php");
    const void* rule = rules_v1_find_internal(4, 0, "/www/boot.php");
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(storage_get_i64(rule, kRuleIdOffset), 105);
    EXPECT_EQ(rules_v1_find_internal(4, 0, "/www/cache/boot.php"), nullptr) << "an excluded script path";
    env_.set_call({}, "/www/a.php");
    EXPECT_EQ(rules_v1_find_internal(4, 0, "/www/a.php"), nullptr);
}

// Filters applied to every result.
TEST(ResultFilters, ActionFilter) {
    // Action 2 passes unchanged for id 1001 under recognizer 4. Id 127510 gives 0 for the modes 0,
    // 1 and 2, and under recognizer 5 mode 1 gives 0 for id 1001 too.
    RecognizerResult r{};
    r.recognizer_id = 4;
    r.sub_id = 1001;
    EXPECT_EQ(rules_action_filter(&r, 2), 2);
    r.sub_id = 127510;
    for (int mode : {0, 1, 2}) EXPECT_EQ(rules_action_filter(&r, mode), 0);
    r.sub_id = 1001;
    r.recognizer_id = 5;
    EXPECT_EQ(rules_action_filter(&r, 1), 0);
}

struct ExemptCase {
    const char* function;
    std::vector<std::string> args;
    int recognizer;
    int64_t rule_id;
    int exempt;
};

// Exempt are ids 80000 to 119999, both ends included, under recognizer 4. fopen also needs a plain
// read mode as its second argument, in upper or lower case: R, rb and rt pass, while a plus sign,
// w or a missing mode do not. file_get_contents needs no arguments. fopen64 shows that the name is
// compared whole, not by prefix.
TEST(ResultFilters, ReadonlyExemption) {
    const ExemptCase cases[] = {
        {"fopen", {"/x", "R"}, 4, 80000, 1},    {"fopen", {"/x", "rb"}, 4, 119999, 1},
        {"fopen", {"/x", "rt"}, 4, 90000, 1},   {"fopen", {"/x", "r+"}, 4, 90000, 0},
        {"fopen", {"/x", "w"}, 4, 90000, 0},    {"fopen", {"/x", "rb+"}, 4, 90000, 0},
        {"fopen", {"/x"}, 4, 90000, 0},         {"file_get_contents", {}, 4, 90000, 1},
        {"file_get_contents", {}, 5, 90000, 0}, {"file_get_contents", {}, 4, 120000, 0},
        {"file_get_contents", {}, 4, 79999, 0}, {"fopen64", {"/x", "r"}, 4, 90000, 0},
    };
    MatcherEnv env;
    for (const auto& c : cases) {
        env.set_call(c.args, "/www/a.php");
        EXPECT_EQ(rules_readonly_exempt(c.function, 'f', c.recognizer, c.rule_id), c.exempt)
            << c.function << " " << (c.args.size() > 1 ? c.args[1] : "") << " " << c.rule_id;
    }
    EXPECT_EQ(rules_readonly_exempt(nullptr, 'f', 4, 90000), 0);
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

// rules_unload comes after SetUp has attached the root, and the lookup still works from that root.
// The same result object serves both checks, so the second one has to clear the found of 1 left by
// the first.
TEST_F(V1Evaluate, InternalCheckFillsResultFromOlderStorage) {
    rules_unload();
    env_.set_call({}, "/www/boot.php");
    RecognizerResult r;
    rules_evaluate_internal(&r, 4, 0, "/www/boot.php");
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.sub_id, 105);
    EXPECT_EQ(r.recognizer_id, 4);
    EXPECT_EQ(r.cap, 0);
    env_.set_call({}, "/www/a.php");
    rules_evaluate_internal(&r, 4, 0, "/www/a.php");
    EXPECT_EQ(r.found, 0);
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

// The older storage through the real loader: groups, exception and exclusion sets come
// from the loaded root.
TEST(LoadedOlderStorage, MatchesThroughLoadedViews) {
    MatcherEnv env;
    std::vector<StoredRuleDef> rules(4, letter_rule('f'));
    // First in the group and with the same letter as 4001, so 4003 would win for "f|" if the white
    // list did not remove it.
    rules[0].id = 4003;  // white-listed below
    rules[1].id = 4001;
    rules[2].id = 4002;
    rules[2].trace_letter = 'x';  // excluded on a.php
    rules[3].id = 4004;
    rules[3].trace_letter = 'w';
    rules[3].target = 2;
    std::string dir = env.dir() + "/data/";
    std::filesystem::create_directories(dir);
    write_rule_set_storage(dir + ".rules", rules, {{1, 1, {0, 1, 2, 3}}},
                           {{"a.php", {"x\\|y\\|"}}, {"***", {"q\\|"}}}, {"/cache"});
    std::ofstream(dir + ".vexa-lock") << "";
    {
        // Goes into the data directory that is loaded below: 4 + 2 + 1 + 1 + 4 = 12 bytes for one
        // global record with the id 4003.
        std::string wl;
        uint32_t api = 4, id = 4003;
        uint16_t name_length = 1;
        uint8_t count = 1;
        wl.append(reinterpret_cast<char*>(&api), 4).append(reinterpret_cast<char*>(&name_length), 2);
        wl.push_back('\0');
        wl.append(reinterpret_cast<char*>(&count), 1).append(reinterpret_cast<char*>(&id), 4);
        std::ofstream(dir + "rules_whitelist", std::ios::binary) << wl;
    }
    ASSERT_EQ(rules_load_from(dir.c_str(), nullptr), 0);
    // The calls below go to the older matcher, so the load must not have activated the newer
    // format.
    ASSERT_EQ(rules_v2_active(), 0);

    // env has loaded no white list of its own, so set_call passes null and the skip of 4003 comes
    // from the file in the data directory.
    env.set_call({"/www/x.php", "w"}, "/www/a.php");
    std::string trace = "f|";
    RecognizerResult r;
    rules_v1_evaluate(&r, "fopen", trace.data(), 2, 4, 0);
    EXPECT_EQ(r.sub_id, 4001) << "4003 is white-listed";

    trace = "x|y|";
    rules_v1_evaluate(&r, "exec", trace.data(), 4, 4, 0);
    EXPECT_EQ(r.found, 0) << "the global exception list of a.php";
    EXPECT_EQ(rules_fp_excluded("q|", 2, 1), 0) << "a.php has its own list";
    // b.php has no list, so the *** entry applies with allow_any 1, and "x|y|" is no longer
    // excluded there.
    env.set_call({}, "/www/b.php");
    EXPECT_EQ(rules_fp_excluded("q|", 2, 1), 1);
    trace = "x|y|";
    rules_v1_evaluate(&r, "exec", trace.data(), 4, 4, 0);
    EXPECT_EQ(r.sub_id, 4002);

    // /www/cache/page.html contains /cache and is dropped; /www/pages/page.html does not, so
    // changing the argument alone brings 4004 back.
    env.set_call({"/www/cache/page.html"}, "/www/b.php");
    trace = "w|";
    rules_v1_evaluate(&r, "file_put_contents", trace.data(), 2, 4, 0);
    EXPECT_EQ(r.found, 0) << "argument in the exclusion set";
    env.set_call({"/www/pages/page.html"}, "/www/b.php");
    rules_v1_evaluate(&r, "file_put_contents", trace.data(), 2, 4, 0);
    EXPECT_EQ(r.sub_id, 4004);
    // Releases the loaded rules while env still exists, so the next test starts without them.
    rules_unload();
}

}  // namespace
}  // namespace matcher_test
