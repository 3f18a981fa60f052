// The `.rules.v2` matcher over small built rule files: condition bits from the scans and
// predicates, exceptions, candidate selection and the result it reports.
#include <gtest/gtest.h>
#include <pcre.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/call_trace.h"
#include "engine/rules_v1_match.h"
#include "engine/rules_v2_match.h"
#include "engine/rules_load.h"
#include "engine/script_rules.h"
#include "engine/timing.h"
#include "tests/support/rules_v2_builder.h"
#include "tests/support/storage_builder.h"
#include "tests/engine/matcher_test_env.h"

namespace matcher_test {
using namespace test_builders;
namespace {

// The enumerators double as indices: fixture_def() stores each FunctionDef at its own value, and
// the tests pass the same value to BuiltRulesV2::function(). kFnCount has to stay last because it
// sizes the table and bounds the loop over the damaged files.
enum Fn {
    kMail,
    kFsockopen,
    kStreamSocketClient,
    kSocketConnect,
    kFopen,
    kFilePut,
    kExec,
    kSystem,
    kPassthru,
    kProcOpen,
    kInclude,
    kCurl,
    kRinit,
    kFnCount
};

// Without special handling a logging rule reports cap 0 and a blocking one cap 1. The capped id
// range, condition bit 14 and internal ids change that, so the cap expected in a case does not
// follow from the action alone.
constexpr int32_t kLog = 0, kBlock = 1, kKill = 2, kNoAction = 4;
// Bits the fixture hands out itself, next to the built-in RULES_V2_BIT_* ones. All of them are
// below 64, which is why a test can read them from the first condition word.
constexpr unsigned kTraceBit = 16, kArgBit = 17, kScriptBit = 18, kFpBit = 19, kConfirmedBit = 20;

// Leaves rules, databases and exceptions empty for the caller to fill in. `extra` is a mask such
// as 1ULL << RULES_V2_FN_FLAG_BLOCK, not a flag number.
FunctionDef fn(const char* name, char letter, uint64_t extra = 0) {
    FunctionDef f;
    f.name = name;
    f.letter = letter;
    f.extra = extra;
    return f;
}

// Rules, groups and exceptions refer to each other by position, so inserting a rule in the middle
// of s.rules silently redirects every later index; append instead. The definition is returned by
// value, so a test can alter its own copy before building.
DatabaseDef fixture_def() {
    DatabaseDef s;
    s.id = 4242;
    // Numbers from here up stand for entries of `extras` rather than for condition bits. The
    // pattern of exec reports 64, the first such number, so a hit on "eval" still has to pass the
    // PCRE of extras[0] before kConfirmedBit is set: "eval($_POST[1])" passes, "evaluate" does
    // not.
    s.bit_extra = 64;
    // The second field is the enabled switch. Rules name a group by position: rule 2001 has index
    // 1, so it is skipped normally and reported only when the caller asks for group id 20.
    s.groups = {{10, 1, "enabled"}, {20, 0, "disabled"}};
    s.extras = {{kConfirmedBit, ".*eval\\("}};
    // The second pattern would match the whole argument "abcd". It is there to show that so short
    // an argument is not scanned: that case still expects rule 5001, nothing excluded.
    s.exclude_list = {{"/vendor/", RULES_V2_BIT_EXCLUDE_LIST_ARGS},
                      {"^abcd$", RULES_V2_BIT_EXCLUDE_LIST_ARGS}};
    s.black_list = {{"^evil\\.example$", RULES_V2_BIT_BLACK_LIST}};
    // When kArgBit is set this exception matches and clears kFpBit. Rule 3001 needs both bits, so
    // the argument that sets the first also removes the second, and the rule cannot be reported.
    s.fps = {{kFpBit, {kArgBit}}};
    // Fields in order: id, action, level, group index (-1 for none), description, required
    // condition bits. Every listed bit has to be set, and an empty list matches unconditionally.
    // The level must reach the caller's minimum: 2002 with level 3 is passed over at 4 and
    // accepted at 3.
    s.rules = {
        /*0*/ {1001, kBlock, 5, 0, "mail sent", {RULES_V2_BIT_MAIL}},
        /*1*/ {1002, kLog, 5, 0, "mail port", {RULES_V2_BIT_MAIL}},
        /*2*/ {85001, kKill, 5, 0, "fopen not read-only", {RULES_V2_BIT_FOPEN_READ_NEGATIVE}},
        /*3*/ {90002, kKill, 5, 0, "admin path", {RULES_V2_BIT_BLOCK_EXCLUDE}},
        /*4*/ {120001, kKill, 5, 0, "internal", {kConfirmedBit}},
        /*5*/ {2001, kBlock, 5, 1, "disabled group", {}},
        /*6*/ {2002, kBlock, 3, 0, "level three", {}},
        /*7*/ {2003, kBlock, 5, 0, "white-listed", {}},
        /*8*/ {2004, kBlock, 5, 0, "last resort", {}},
        /*9*/ {3001, kBlock, 5, 0, "needs exception bit", {kArgBit, kFpBit}},
        /*10*/ {4001, kLog, 5, 0, "trace and script", {kTraceBit, kScriptBit}},
        /*11*/
        {5001,
         kLog,
         5,
         0,
         "nothing excluded",
         {RULES_V2_BIT_EXCLUDE_LIST_ARGS_NEGATIVE, RULES_V2_BIT_EXCLUDE_LIST_SCRIPT_NEGATIVE}},
        /*12*/ {5002, kLog, 5, 0, "argument excluded", {RULES_V2_BIT_EXCLUDE_LIST_ARGS}},
        /*13*/ {6001, kBlock, 5, 0, "black host", {RULES_V2_BIT_BLACK_LIST}},
        /*14*/ {120500, kBlock, 5, 0, "before execution", {}},
        /*15*/ {1003, kNoAction, 5, -1, "no group", {}},
        /*16*/ {90003, kNoAction, 5, 0, "admin path, no action", {RULES_V2_BIT_BLOCK_EXCLUDE}},
        /*17*/ {1004, kLog, 5, 0, "dangerous file", {RULES_V2_BIT_BLOCK}},
    };
    // Has to come before the assignments below, which write by index.
    s.functions.resize(kFnCount);
    // All four functions carry the mail flag. The three socket functions also share the letter 'k'
    // and rule 1, yet the cases expect the port in different places: the second argument of
    // fsockopen, the text after the colon for stream_socket_client, the third argument of
    // socket_connect.
    auto mail_fn = [](const char* name, char letter, int rule) {
        FunctionDef f;
        f.name = name;
        f.letter = letter;
        f.extra = 1ULL << RULES_V2_FN_FLAG_MAIL;
        f.rules = {rule};
        return f;
    };
    s.functions[kMail] = mail_fn("mail", 'm', 0);
    s.functions[kFsockopen] = mail_fn("fsockopen", 'k', 1);
    s.functions[kStreamSocketClient] = mail_fn("stream_socket_client", 'k', 1);
    s.functions[kSocketConnect] = mail_fn("socket_connect", 'k', 1);
    // The flag asks for the "not read-only" bit that rule 85001 requires. The modes "r" and "rb"
    // clear it; "rt", "r+" and a missing mode leave it set.
    s.functions[kFopen] = fn("fopen", 'f', 1ULL << RULES_V2_FN_FLAG_FOPEN_READ_NEGATIVE);
    s.functions[kFopen].rules = {2};
    s.functions[kFilePut] = fn("file_put_contents", 'w',
                               (1ULL << RULES_V2_FN_FLAG_BLOCK) | (1ULL << RULES_V2_FN_FLAG_BLOCK_EXCLUDE));
    // Candidates are tried in this order. Rule 1004 needs a listed dangerous file, so without one
    // the matcher moves on to the administrator rule 90002.
    s.functions[kFilePut].rules = {17, 3};
    s.functions[kExec] = fn("exec", 'e');
    s.functions[kExec].args = {{"eval", 64, true}};
    s.functions[kExec].rules = {4};
    s.functions[kSystem] = fn("system", 's');
    // None of these five has a condition, so only the filters and the order decide. At level 4
    // with group 0: 1003 has no group, 2001 is in a disabled group, 2002 is below the level, 2003
    // is white-listed, and 2004 is reported.
    s.functions[kSystem].rules = {15, 5, 6, 7, 8};
    s.functions[kPassthru] = fn("passthru", 'p');
    s.functions[kPassthru].args = {{"base64_decode", kArgBit}};
    s.functions[kPassthru].fps = {0};
    s.functions[kPassthru].rules = {9};
    s.functions[kProcOpen] = fn("proc_open", 'o');
    // The trace lists the newest call first, so the pattern wants proc_open called right after an
    // 'e' function.
    s.functions[kProcOpen].detect = {{"^o\\|e\\|", kTraceBit}};
    s.functions[kProcOpen].script = {{"/uploads/", kScriptBit}};
    s.functions[kProcOpen].rules = {10};
    // The flags request the argument check and the negated script check. A script under /vendor/
    // with a harmless argument therefore matches neither rule: 5001 loses its script bit and 5002
    // never gets its argument bit.
    s.functions[kInclude] = fn("include", 'i',
                               (1ULL << RULES_V2_FN_FLAG_EXCLUDE_LIST_ARGS) |
                                   (1ULL << RULES_V2_FN_FLAG_EXCLUDE_LIST_SCRIPT_NEGATIVE));
    s.functions[kInclude].rules = {11, 12};
    s.functions[kCurl] = fn("curl_init", 'c', 1ULL << RULES_V2_FN_FLAG_BLACK_LIST);
    s.functions[kCurl].rules = {13};
    // The record has letter 0 and is reached through s.rinit below, since the rinit entry point
    // takes no function argument.
    s.functions[kRinit] = fn("rinit", 0);
    s.functions[kRinit].rules = {14};
    s.rinit = kRinit;
    s.fopen = kFopen;
    return s;
}

// min_level and group_id go to the matcher, with group 0 asking for no particular group. The last
// four fields are the expected result: recognizer 4 is the common one and 5 the internal one, and
// a miss expects zero in all four.
struct V2Case {
    const char* name;
    int function;
    std::vector<std::string> args;
    const char* script;
    const char* trace;
    int min_level;
    int group_id;
    int32_t found;
    int32_t sub_id;
    int32_t recognizer;
    int32_t cap;
};

// GoogleTest prints parameters through this operator, so a failing case shows its name instead of
// a byte dump of the struct.
std::ostream& operator<<(std::ostream& os, const V2Case& c) {
    return os << c.name;
}

// Some inputs are picked so that a shortcut gives the wrong answer. 4294967321 is 2^32 + 25 and
// would become port 25 if cut to 32 bits. "../etc/passwd" seen from /www/a.php becomes
// /etc/passwd, a file the machine running the test must have. "x/../../etc/passwd-none" joins to
// /etc/passwd-none, which the regex would accept, but the file does not exist and the text as
// written does not match.
const V2Case kV2Cases[] = {
    // mail ports: 25, 587 and 465 count, 2525 does not; the text is read as a number
    {"mail_always", kMail, {"to", "subject"}, "/www/a.php", "m|", 4, 0, 1, 1001, 4, 1},
    {"fsockopen_587", kFsockopen, {"mail.example.com", "587"}, "/www/a.php", "k|", 4, 0, 1, 1002, 4, 0},
    {"fsockopen_465_blanks", kFsockopen, {"mx", "  +465"}, "/www/a.php", "k|", 4, 0, 1, 1002, 4, 0},
    {"fsockopen_2525", kFsockopen, {"mx", "2525"}, "/www/a.php", "k|", 4, 0, 0, 0, 0, 0},
    {"fsockopen_empty_port", kFsockopen, {"mx", ""}, "/www/a.php", "k|", 4, 0, 0, 0, 0, 0},
    {"fsockopen_port_overflowing_to_25",
     kFsockopen,
     {"mx", "4294967321"},
     "/www/a.php",
     "k|",
     4,
     0,
     0,
     0,
     0,
     0},
    {"fsockopen_one_arg", kFsockopen, {"mx:25"}, "/www/a.php", "k|", 4, 0, 0, 0, 0, 0},
    {"stream_client_25",
     kStreamSocketClient,
     {"tcp://mail.example.com:25"},
     "/www/a.php",
     "k|",
     4,
     0,
     1,
     1002,
     4,
     0},
    {"stream_client_2525",
     kStreamSocketClient,
     {"tcp://mail.example.com:2525"},
     "/www/a.php",
     "k|",
     4,
     0,
     0,
     0,
     0,
     0},
    {"stream_client_no_colon",
     kStreamSocketClient,
     {"mail.example.com"},
     "/www/a.php",
     "k|",
     4,
     0,
     0,
     0,
     0,
     0},
    {"socket_connect_third_arg",
     kSocketConnect,
     {"sock", "10.0.0.1", "465"},
     "/www/a.php",
     "k|",
     4,
     0,
     1,
     1002,
     4,
     0},
    {"socket_connect_two_args", kSocketConnect, {"sock", "465"}, "/www/a.php", "k|", 4, 0, 0, 0, 0, 0},
    // read-only fopen clears bit 12; the capped range gives cap 1 even for a kill rule
    {"fopen_rb", kFopen, {"/etc/hosts", "rb"}, "/www/a.php", "f|", 4, 0, 0, 0, 0, 0},
    {"fopen_r", kFopen, {"/etc/hosts", "r"}, "/www/a.php", "f|", 4, 0, 0, 0, 0, 0},
    {"fopen_r_plus", kFopen, {"/etc/hosts", "r+"}, "/www/a.php", "f|", 4, 0, 1, 85001, 4, 1},
    {"fopen_rt", kFopen, {"/etc/hosts", "rt"}, "/www/a.php", "f|", 4, 0, 1, 85001, 4, 1},
    {"fopen_one_arg", kFopen, {"/etc/hosts"}, "/www/a.php", "f|", 4, 0, 1, 85001, 4, 1},
    // administrator regex sets bit 14: a rule that acts becomes log only (cap 2)
    {"admin_regex_cap_2", kFilePut, {"/etc/passwd", "x"}, "/www/a.php", "w|", 4, 0, 1, 90002, 4, 2},
    {"admin_regex_unresolvable_own_text",
     kFilePut,
     {"/nonexistent/dir/passwd.bak"},
     "/www/a.php",
     "w|",
     4,
     0,
     1,
     90002,
     4,
     2},
    {"admin_regex_miss", kFilePut, {"/tmp/x.txt"}, "/www/a.php", "w|", 4, 0, 0, 0, 0, 0},
    // a relative argument is resolved against the script's directory before the regex runs
    {"admin_regex_relative_resolved", kFilePut, {"../etc/passwd"}, "/www/a.php", "w|", 4, 0, 1, 90002, 4, 2},
    // unresolvable: the regex sees the argument as written, not the joined path
    {"admin_regex_unresolvable_not_joined",
     kFilePut,
     {"x/../../etc/passwd-none"},
     "/www/a.php",
     "w|",
     4,
     0,
     0,
     0,
     0,
     0},
    // prefiltered argument pattern needs its PCRE confirmation; id >= 120,000 is internal
    {"confirmed_internal", kExec, {"x; eval($_POST[1])"}, "/www/a.php", "e|", 4, 0, 1, 120001, 5, 0},
    {"prefilter_not_confirmed", kExec, {"evaluate"}, "/www/a.php", "e|", 4, 0, 0, 0, 0, 0},
    // candidates: no group, disabled group, level, white list, then the next one
    {"white_list_then_next", kSystem, {}, "/www/a.php", "s|", 4, 0, 1, 2004, 4, 1},
    {"disabled_group_asked_for", kSystem, {}, "/www/a.php", "s|", 4, 20, 1, 2001, 4, 1},
    {"level_three_passes_mode_three", kSystem, {}, "/www/a.php", "s|", 3, 0, 1, 2002, 4, 1},
    // exceptions clear their own bit and bit 1
    {"exception_clears_bit", kPassthru, {"base64_decode"}, "/www/a.php", "p|", 4, 0, 0, 0, 0, 0},
    // trace and script-path databases
    {"trace_and_script", kProcOpen, {}, "/www/uploads/x.php", "o|e|", 4, 0, 1, 4001, 4, 0},
    {"trace_only", kProcOpen, {}, "/www/x.php", "o|e|", 4, 0, 0, 0, 0, 0},
    // exclusion list: the argument hit stops the scan and flips bits 7 and 8
    {"nothing_excluded", kInclude, {"/www/lib/a.php"}, "/www/index2.php", "i|", 4, 0, 1, 5001, 4, 0},
    {"argument_excluded", kInclude, {"/www/vendor/a.php"}, "/www/index2.php", "i|", 4, 0, 1, 5002, 4, 0},
    {"script_excluded", kInclude, {"/www/lib/a.php"}, "/www/vendor/b.php", "i|", 4, 0, 0, 0, 0, 0},
    {"short_argument_not_scanned", kInclude, {"abcd"}, "/www/index2.php", "i|", 4, 0, 1, 5001, 4, 0},
    // black list on the host of an argument
    {"black_host", kCurl, {"https://www.evil.example:8080/x"}, "/www/a.php", "c|", 4, 0, 1, 6001, 4, 1},
    {"other_host", kCurl, {"https://good.example/x"}, "/www/a.php", "c|", 4, 0, 0, 0, 0, 0},
};

// The built file and the environment are shared by a whole suite, so each test calls set_call()
// before it evaluates. The TEST_F tests below use this class too: they form a suite of their own
// beside Fixture/V2Matcher, get a separate set-up, and must not call GetParam().
class V2Matcher : public ::testing::TestWithParam<V2Case> {
  protected:
    static void SetUpTestSuite() {
        built_ = new BuiltRulesV2(fixture_def());
        env_ = new MatcherEnv();
        // Each anchor binds to one alternative only: a path starting with /etc/passwd, or any text
        // ending in passwd.bak.
        env_->set_admin_regex("^/etc/passwd|passwd\\.bak$");
        // Rule 2003 is the candidate just before 2004 for system, so this entry is what lets 2004
        // be reached.
        env_->set_whitelist_global({2003});
    }
    static void TearDownTestSuite() {
        delete env_;
        delete built_;
    }
    // Static because SetUpTestSuite() and TearDownTestSuite() are static and run outside any test
    // object.
    static BuiltRulesV2* built_;
    static MatcherEnv* env_;
};
BuiltRulesV2* V2Matcher::built_ = nullptr;
MatcherEnv* V2Matcher::env_ = nullptr;

TEST_P(V2Matcher, ReportsExpectedRule) {
    const V2Case& c = GetParam();
    env_->set_call(c.args, c.script);
    // The matcher takes a mutable trace and may rewrite its newest letter, so it gets a copy
    // instead of the string literal held by the case.
    std::string trace = c.trace;
    RecognizerResult r;
    rules_v2_evaluate_in(built_->file(), built_->scratch(), &r, built_->function(c.function), trace.data(),
                         static_cast<int>(trace.size()), c.min_level, c.group_id);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.sub_id, c.sub_id);
    EXPECT_EQ(r.recognizer_id, c.recognizer);
    EXPECT_EQ(r.cap, c.cap);
    EXPECT_EQ(r.flag, 0);
    if (c.found) {
        ASSERT_NE(r.recognizer_name, nullptr);
        EXPECT_STREQ(r.recognizer_name, c.recognizer == 5 ? "Internal recognizer" : "Common recognizer");
        EXPECT_NE(r.description, nullptr);
    } else {
        EXPECT_EQ(r.recognizer_name, nullptr);
    }
}

// The case name becomes part of the test name, so it has to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Fixture, V2Matcher, ::testing::ValuesIn(kV2Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the scan directly because the condition word is not part of the result. Both arguments end
// without a rule but for different reasons: "base64_decode" triggers the exception and clears bit
// 1, while "ls" lacks kArgBit and keeps bit 1 set, which is what allows the per-script rules to be
// asked.
TEST_F(V2Matcher, ExceptionClearsFalsePositiveBitSoNoPerScriptFallback) {
    uint64_t word0 = 0;
    env_->set_call({"base64_decode"}, "/www/a.php");
    EXPECT_EQ(
        rules_v2_scan(built_->file(), built_->scratch(), built_->function(kPassthru), "p|", 2, 4, 0, &word0),
        nullptr);
    EXPECT_EQ(word0 >> RULES_V2_BIT_FALSE_POSITIVE & 1, 0u);
    EXPECT_EQ(word0 >> kFpBit & 1, 0u);

    env_->set_call({"ls"}, "/www/a.php");
    EXPECT_EQ(
        rules_v2_scan(built_->file(), built_->scratch(), built_->function(kPassthru), "p|", 2, 4, 0, &word0),
        nullptr);
    EXPECT_EQ(word0 >> RULES_V2_BIT_FALSE_POSITIVE & 1, 1u);
    // The argument bit says that the function has an argument database, not that a pattern
    // matched: "ls" hits nothing and the bit is still set.
    EXPECT_EQ(word0 >> RULES_V2_BIT_ARG & 1, 1u) << "the function has an argument database";
}

// Pushing 'w' and then 'm' gives "m|w|". Rule 1001 blocks and depends on an argument bit, so the
// matcher turns the newest letter into 'M' and leaves the older one alone.
TEST_F(V2Matcher, ActingRuleWithArgumentBitMarksNewestTraceLetter) {
    call_trace_begin(0);
    call_trace_push('w');
    call_trace_push('m');
    env_->set_call({"to"}, "/www/a.php");
    RecognizerResult r;
    // The live trace buffer is passed on purpose, hence the const_cast: the mark is written in
    // place, and a copy would hide it from call_trace_text().
    rules_v2_evaluate_in(built_->file(), built_->scratch(), &r, built_->function(kMail),
                         const_cast<char*>(call_trace_text()), static_cast<int>(call_trace_length()), 4, 0);
    EXPECT_EQ(r.sub_id, 1001);
    EXPECT_STREQ(call_trace_text(), "M|w|");

    // Starts a new trace; otherwise the letters of the first half would still follow the 's'.
    call_trace_begin(0);
    call_trace_push('s');
    env_->set_call({}, "/www/a.php");
    rules_v2_evaluate_in(built_->file(), built_->scratch(), &r, built_->function(kSystem),
                         const_cast<char*>(call_trace_text()), static_cast<int>(call_trace_length()), 4, 0);
    EXPECT_EQ(r.sub_id, 2004);
    EXPECT_STREQ(call_trace_text(), "s|") << "a rule without argument bits leaves the trace";
}

TEST_F(V2Matcher, CapStaysOneForCappedRuleWithoutAction) {
    // Rule 90003 carries bit 14 but has no action: the later cap-2 assignment does not apply.
    DatabaseDef s = fixture_def();
    // Index 16 is rule 90003. With the same argument, rule 90002, which differs in having an
    // acting action, is reported with cap 2.
    s.functions[kFilePut].rules = {16};
    BuiltRulesV2 built(s);
    env_->set_call({"/etc/passwd"}, "/www/a.php");
    std::string trace = "w|";
    RecognizerResult r;
    rules_v2_evaluate_in(built.file(), built.scratch(), &r, built.function(kFilePut), trace.data(), 2, 4, 0);
    EXPECT_EQ(r.sub_id, 90003);
    EXPECT_EQ(r.cap, 1);
}

TEST_F(V2Matcher, InternalFlagTurnsHitIntoInternalRecognizer) {
    env_->set_call({"to"}, "/www/a.php");
    // The flag outlives the call, so it is cleared right after the evaluation; left set, it would
    // turn the hits of later tests into recognizer 5 as well. Without it rule 1001 belongs to
    // recognizer 4.
    rules_internal_flag_set();
    std::string trace = "m|";
    RecognizerResult r;
    rules_v2_evaluate_in(built_->file(), built_->scratch(), &r, built_->function(kMail), trace.data(), 2, 4,
                         0);
    rules_internal_flag_clear();
    EXPECT_EQ(r.sub_id, 1001);
    EXPECT_EQ(r.recognizer_id, 5);
    EXPECT_STREQ(r.recognizer_name, "Internal recognizer");
}

TEST_F(V2Matcher, RinitScanReportsBeforeExecutionRule) {
    env_->set_call({}, "/www/a.php");
    RecognizerResult r{};
    // No function record is passed: the matcher finds it through the rinit entry of the file. Id
    // 120500 would count as internal in an ordinary evaluation, as 120001 does, but this entry
    // point keeps recognizer 4.
    rules_v2_evaluate_rinit_in(built_->file(), built_->scratch(), &r, 4, 0, "", 0);
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.sub_id, 120500);
    EXPECT_EQ(r.recognizer_id, 4) << "the internal step belongs to rules_evaluate_internal";
}

TEST_F(V2Matcher, EachScanIsTimedUnderItsLetter) {
    // Reset follows enabling so that the list read below holds only the two evaluations of this
    // test.
    timing_enable(1, 1);
    timing_reset();
    env_->set_call({"to"}, "/www/a.php");
    std::string trace = "m|";
    RecognizerResult r;
    rules_v2_evaluate_in(built_->file(), built_->scratch(), &r, built_->function(kMail), trace.data(), 2, 4,
                         0);
    rules_v2_evaluate_rinit_in(built_->file(), built_->scratch(), &r, 4, 0, "", 0);
    std::vector<uint32_t> ids;
    // The cursor is the iterator state: it starts at 0, and a null slot ends the walk.
    uint32_t cursor = 0;
    while (const TimingSlot* slot = timing_rules_next(&cursor)) ids.push_back(slot->id);
    // Timing is switched off again before the check, so later tests run untimed.
    timing_enable(0, 0);
    // A function scan is numbered 400 plus its trace letter, here 400 + 109 = 509, and the rinit
    // scan is 301. The slots come back in the order of the calls, not sorted by number.
    EXPECT_EQ(ids, (std::vector<uint32_t>{400 + 'm', 301}));
}

TEST(V2MatcherDamagedFile, OutOfFileRecordsCountAsNone) {
    DatabaseDef s = fixture_def();
    BuiltRulesV2 built(s);
    // Point the mail function's only rule outside the file: the candidate is skipped.
    std::vector<uint8_t> bytes = built.bytes();
    // Kept as an offset because the record is needed again inside the copy, which lies at another
    // address.
    uint64_t fn = static_cast<uint64_t>(built.function(kMail) - built.file()->base);
    uint64_t far = bytes.size() + 4096;
    memcpy(bytes.data() + fn + RULES_V2_FN_FP + 8, &far, 8);
    RulesV2File view;
    // Aligned to 64 bytes like the image of the other damaged-file test, and static to keep a
    // megabyte off the stack.
    alignas(64) static uint8_t copy[1 << 20];
    ASSERT_LT(bytes.size(), sizeof copy);
    memcpy(copy, bytes.data(), bytes.size());
    // Opened with the length of the file, not of the buffer, so the bounds the matcher checks are
    // those of the file. The header is untouched and has to be accepted, or the test would not
    // reach the bad record.
    ASSERT_EQ(rules_v2_view_open(copy, bytes.size(), &view), kRulesV2HeaderOk);
    MatcherEnv env;
    env.set_call({"to"}, "/www/a.php");
    std::string trace = "m|";
    RecognizerResult r;
    rules_v2_evaluate_in(&view, built.scratch(), &r, copy + fn, trace.data(), 2, 4, 0);
    EXPECT_EQ(r.found, 0);
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

TEST(V2MatcherDangerousFiles, ArgumentNamingListedFileSetsBlockBits) {
    BuiltRulesV2 built(fixture_def());
    MatcherEnv env;
    env.add_dangerous_file("/www/evil.php");
    // In the second case "evil.php" joins to /www/evil.php, which is listed; in the third it
    // becomes /other/evil.php, which is not. An empty script path disables the check even for an
    // absolute argument. The last case shows that an empty first argument does not end the search
    // and that "x/.." is collapsed before the lookup.
    struct Case {
        std::vector<std::string> args;
        const char* script;
        int32_t sub_id;
    } cases[] = {
        {{"/www/evil.php"}, "/www/a.php", 1004},
        {{"evil.php"}, "/www/a.php", 1004},  // joined to the script's directory
        {{"evil.php"}, "/other/a.php", 0},
        {{"/www/evil.php"}, "", 0},  // no current script: predicate false
        {{"", "/www/x/../evil.php"}, "/www/a.php", 1004},
    };
    for (const auto& c : cases) {
        env.set_call(c.args, c.script);
        std::string trace = "w|";
        RecognizerResult r;
        rules_v2_evaluate_in(built.file(), built.scratch(), &r, built.function(kFilePut), trace.data(), 2, 4,
                             0);
        EXPECT_EQ(r.sub_id, c.sub_id) << c.args.back() << " from " << c.script;
        if (r.found) {
            EXPECT_EQ(r.cap, 0) << "rule 1004 logs and lacks bit 14";
        }
    }
}

TEST(V2MatcherDangerousFiles, ScriptPathCheck) {
    MatcherEnv env;
    // Has to run before the first add_dangerous_file(), which sets up the directory.
    EXPECT_EQ(dangerlist_check_path("/www/evil.php"), 0) << "no directory configured";
    env.add_dangerous_file("/www/evil.php");
    env.add_dangerous_file("/www/index.php");
    EXPECT_EQ(dangerlist_check_path("/www/evil.php"), 1);
    // The file was listed just above, so the 0 comes from its name and not from a missing entry.
    EXPECT_EQ(dangerlist_check_path("/www/index.php"), 0) << "index.php is never reported";
    EXPECT_EQ(dangerlist_check_path("/www/good.php"), 0);
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

// Per-script rules: the script's own storage first, then the one of "*"; the `.rules.v2`
// matcher asks them only while bit 1 (no exception matched) stays set.
class ScriptRules : public ::testing::Test {
  protected:
    // Writes two rule storages and the index that maps a script path, or "*", to a storage name
    // without its ".srule" ending. Everything must be on disk before the list is loaded.
    void SetUp() override {
        std::string dir = env_.dir() + "/compiled/";
        std::filesystem::create_directories(dir);
        StoredRuleDef page;
        page.id = 7002;
        page.trace_letter = 'p';
        page.action = 1;
        page.check_block = 2;  // needs the admin regex; acts, so log only
        StoredRuleDef any;
        any.id = 7001;
        any.trace_letter = 'p';
        any.action = 0;
        write_rule_storage(dir + "autorules.page.srule", {page});
        write_rule_storage(dir + "autorules.any.srule", {any});
        write_script_index(dir + "autorules.slist",
                           {{"*", "autorules.any"}, {"/www/page.php", "autorules.page"}});
        autorules_list_load_from(dir.c_str());
        env_.set_admin_regex("^/etc/");
    }
    // The loaded list is global, so without this the matchers of other tests would go on
    // consulting these rules.
    void TearDown() override { autorules_list_unload(); }
    // Goes through passthru because its one regular rule, 3001, cannot match; whatever is found
    // comes from the per-script rules. The cache is cleared afterwards so that each call starts
    // from the stored files.
    RecognizerResult evaluate(std::vector<std::string> args, const char* script) {
        env_.set_call(args, script);
        std::string trace = "p|";
        RecognizerResult r;
        rules_v2_evaluate_in(built_.file(), built_.scratch(), &r, built_.function(kPassthru), trace.data(), 2,
                             4, 0);
        rules_script_cache_clear();
        return r;
    }
    // Unlike in V2Matcher, both members belong to the test object, so every test gets a new
    // environment and a newly built file.
    MatcherEnv env_;
    BuiltRulesV2 built_{fixture_def()};
};

// Three routes: /etc/hosts passes the administrator regex, so the page's own rule wins, and
// because it acts it is lowered to cap 2. /tmp/hosts fails that regex and falls through to "*".
// /www/other.php has no entry of its own and goes straight to "*".
TEST_F(ScriptRules, ScriptOwnRulesThenAnyScript) {
    RecognizerResult r = evaluate({"/etc/hosts"}, "/www/page.php");
    EXPECT_EQ(r.sub_id, 7002);
    EXPECT_EQ(r.cap, 2);
    EXPECT_STREQ(r.recognizer_name, "Common recognizer");
    r = evaluate({"/tmp/hosts"}, "/www/page.php");
    EXPECT_EQ(r.sub_id, 7001) << "the script's rule fails; the rule of \"*\" matches";
    EXPECT_EQ(r.cap, 0);
    EXPECT_EQ(evaluate({"ls"}, "/www/other.php").sub_id, 7001);
}

TEST_F(ScriptRules, OlderFormatFallsBackToPerScriptRules) {
    StorageBuilder storage;
    // An empty rule list keeps the older matcher from finding anything itself, so the hit can only
    // come from the per-script rules.
    storage.rules({});
    rules_v1_use_root(storage.root({}, {}, {}));
    env_.set_call({"/etc/hosts"}, "/www/page.php");
    std::string trace = "p|";
    RecognizerResult r;
    rules_v1_evaluate(&r, "passthru", trace.data(), 2, 4, 0);
    // The root points into the local storage object and must be dropped before that object is
    // destroyed.
    rules_v1_use_root(nullptr);
    EXPECT_EQ(r.sub_id, 7002);
    EXPECT_EQ(r.cap, 2);
}

TEST_F(ScriptRules, RecordOutsideTheFileIsNotRead) {
    env_.set_call({"ls"}, "/www/other.php");
    // Big enough for a whole fixed record, so it is turned down for its address alone. Script and
    // trace are ones for which rule 7001 matches with a proper record, so the rejection also keeps
    // the per-script rules from being asked.
    uint8_t elsewhere[RULES_V2_FN_FIXED_SIZE + 16] = {};
    std::string trace = "p|";
    RecognizerResult r;
    rules_v2_evaluate_in(built_.file(), built_.scratch(), &r, elsewhere, trace.data(), 2, 4, 0);
    EXPECT_EQ(r.found, 0);
}

// The same script reports 7001 for "ls"; here the exception has cleared bit 1, so the per-script
// rules are not consulted.
TEST_F(ScriptRules, MatchedExceptionSkipsPerScriptRules) {
    EXPECT_EQ(evaluate({"base64_decode"}, "/www/other.php").found, 0);
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

// Through the loaded rule set: the interfaces the module calls.
TEST(LoadedRuleSet, RinitAndInternalCheck) {
    MatcherEnv env;
    RecognizerResult r{};
    // The loaded rule set is global; unloading first makes the "nothing mapped" check independent
    // of the tests that ran earlier.
    rules_unload();
    EXPECT_EQ(rules_v2_evaluate_rinit(&r, 4, 0, "", 0), 0) << "nothing mapped";

    BuiltRulesV2 built(fixture_def());
    write_file(env.dir() + "/.rules.v2", built.bytes());
    ASSERT_EQ(rules_load_from((env.dir() + "/").c_str(), nullptr), 0);
    ASSERT_EQ(rules_v2_active(), 1);
    env.set_call({}, "/www/a.php");

    EXPECT_EQ(rules_v2_evaluate_rinit(&r, 4, 0, "", 0), 1);
    EXPECT_EQ(r.sub_id, 120500);

    // Unlike the rinit scan, which leaves an id from 120,000 up with the common recognizer, this
    // call files the same rule under the internal one.
    rules_evaluate_internal(&r, 4, 0, "/www/a.php");
    EXPECT_EQ(r.found, 1);
    EXPECT_EQ(r.sub_id, 120500);
    EXPECT_EQ(r.recognizer_id, 5) << "ids from 120,000 are internal";
    EXPECT_STREQ(r.recognizer_name, "Internal recognizer");
    EXPECT_STREQ(r.description, "before execution");

    // The module's call: the function record from the enumeration of the loaded file.
    const RulesV2File* file = rules_v2_file();
    ASSERT_NE(file, nullptr);
    // `built` and the loaded file hold the same bytes at different addresses, so only the offset
    // carries over. The record has to lie inside the loaded file, since records outside it are
    // rejected.
    const uint8_t* mail = file->base + (built.function(kMail) - built.file()->base);
    env.set_call({"to"}, "/www/a.php");
    std::string trace = "m|";
    rules_v2_evaluate(&r, mail, trace.data(), 2, 4, 0);
    EXPECT_EQ(r.sub_id, 1001);
    rules_unload();
}

}  // namespace
}  // namespace matcher_test

namespace matcher_test {
namespace {

// Every 8-byte field of a built file overwritten with hostile values: the matcher follows
// no offset out of the file (run under the sanitizers to see it). Scans are left out
// (no scratch): database images are checked by Hyperscan itself.
TEST(V2MatcherDamagedFile, HostileFieldsStayInsideTheFile) {
    BuiltRulesV2 built(fixture_def());
    const std::vector<uint8_t>& good = built.bytes();
    const uint64_t length = good.size();
    std::vector<uint64_t> function_offsets;
    for (int i = 0; i < kFnCount; ++i)
        function_offsets.push_back(static_cast<uint64_t>(built.function(i) - built.file()->base));
    // Zero, all ones so that an added offset wraps around, places just before, at and beyond the
    // end of the file, the largest signed 32-bit number, and a small offset near its start.
    const uint64_t hostile[] = {0, ~0ULL, length - 8, length - 1, length, length + 64, 0x7fffffffULL, 16};
    // aligned_alloc() wants a size that is a multiple of the alignment, so the length is rounded
    // up: 100 bytes would become (100 + 63) / 64 * 64 = 128.
    auto* image = static_cast<uint8_t*>(aligned_alloc(64, (length + 63) / 64 * 64));
    MatcherEnv env;
    // Three arguments, so that the checks reading a second one (open mode, port) or a third one
    // (socket_connect) have something to work on.
    env.set_call({"/etc/passwd", "r+", "25"}, "/www/vendor/a.php");
    int evaluations = 0;
    for (uint64_t at = 0; at + 8 <= length; at += 8) {
        for (uint64_t value : hostile) {
            // Restored from the good bytes each time, so exactly one field is damaged per round
            // and damage does not pile up.
            memcpy(image, good.data(), length);
            memcpy(image + at, &value, 8);
            RulesV2File view;
            // Refusing the file is a correct outcome too; only files that open go on to the
            // matcher.
            if (rules_v2_view_open(image, length, &view) != kRulesV2HeaderOk) continue;
            for (uint64_t fn : function_offsets) {
                std::string trace = "m|";
                RecognizerResult r;
                // The null scratch leaves out the scans, and minimum level 0 lets every rule pass
                // the level filter, so more records are followed.
                rules_v2_evaluate_in(&view, nullptr, &r, image + fn, trace.data(), 2, 0, 0);
                ++evaluations;
            }
        }
    }
    free(image);
    // Keeps the test from passing without testing anything: if nearly every damaged copy were
    // refused, the loops would prove little. With 13 functions per copy, at least 77 copies have
    // to open.
    EXPECT_GT(evaluations, 1000) << "most damaged files still open";
}

}  // namespace
}  // namespace matcher_test
