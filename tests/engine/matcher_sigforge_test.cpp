// The `.rules.v2` matcher over a file that the rule compiler builds from a small rules
// directory (tests/fixtures/engine/matcher/sigforge_rules).
#include <gtest/gtest.h>
#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/rules_v2_match.h"
#include "tests/engine/matcher_test_env.h"

namespace matcher_test {
namespace {

// Runs sigforge once with its output in dir, keeps the whole result in one aligned buffer and
// opens a view over it. The buffer stays allocated until the destructor, so a pointer from
// function() holds only as long as this object. A failed run shows in status(), which has to be
// checked before the view is used.
class CompiledRules {
  public:
    explicit CompiledRules(const std::string& dir) {
        std::string out = dir + "/.rules.v2";
        std::string command = std::string(VEXA_BIN_DIR) + "/sigforge '" + out + "' '" + VEXA_SOURCE_DIR +
                              "/tests/fixtures/engine/matcher/sigforge_rules'" + " >/dev/null 2>&1";
        status_ = std::system(command.c_str());
        std::ifstream f(out, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        length_ = bytes.size();
        // aligned_alloc wants a size that is a multiple of the alignment. The length is rounded up
        // to 64 and one more block is added: 100 bytes become 128, then 192. An empty file still
        // asks for 64 bytes.
        base_ = static_cast<uint8_t*>(aligned_alloc(64, (length_ + 63) / 64 * 64 + 64));
        memcpy(base_, bytes.data(), length_);
        if (rules_v2_view_open(base_, length_, &file_) != kRulesV2HeaderOk) return;
        // hs_alloc_scratch enlarges an existing scratch when the next database needs more, so
        // after the loop one scratch serves the databases visited.
        RulesV2Cursor cursor = rules_v2_hs_list(&file_);
        while (uint64_t offset = rules_v2_cursor_next(&file_, &cursor))
            if (const void* db = rules_v2_hs_database(&file_, offset))
                hs_alloc_scratch(static_cast<const hs_database_t*>(db), &scratch_);
    }
    ~CompiledRules() {
        hs_free_scratch(scratch_);
        free(base_);
    }
    int status() const { return status_; }
    const RulesV2File* file() const { return &file_; }
    hs_scratch_t* scratch() const { return scratch_; }
    // Walks the function list and returns the first record with exactly this name, passing over
    // records without a name; null when none matches.
    const uint8_t* function(const char* name) const {
        RulesV2Cursor cursor = rules_v2_function_list(&file_);
        while (uint64_t offset = rules_v2_cursor_next(&file_, &cursor)) {
            const uint8_t* fn = rules_v2_function_at(&file_, offset);
            const char* fn_name = fn != nullptr ? rules_v2_function_name(&file_, fn) : nullptr;
            if (fn_name != nullptr && strcmp(fn_name, name) == 0) return fn;
        }
        return nullptr;
    }

  private:
    int status_ = -1;
    uint8_t* base_ = nullptr;
    size_t length_ = 0;
    RulesV2File file_{};
    hs_scratch_t* scratch_ = nullptr;
};

// One call and the rule it should report. A sub_id of 0 means that no rule is expected, and the
// other result fields are then 0 as well.
struct CompiledCase {
    const char* name;
    const char* function;
    std::vector<std::string> args;
    const char* trace;
    int min_level;
    int group_id;
    int32_t sub_id;
    int32_t recognizer;
    int32_t cap;
};

std::ostream& operator<<(std::ostream& os, const CompiledCase& c) {
    return os << c.name;
}

// The rows rely on the suite's admin regex and white list. /etc/passwd matches ^/etc/ and reports
// 90002 with cap 2, while /tmp/notes.txt reports nothing. The same wget command gives nothing at
// min_level 4 but 3003 at min_level 3.
const CompiledCase kCompiledCases[] = {
    {"mail", "mail", {"root@example.com"}, "m|", 4, 0, 3001, 4, 1},
    {"fsockopen_25", "fsockopen", {"mx.example.com", "25"}, "k|", 4, 0, 3001, 4, 1},
    {"fsockopen_2525", "fsockopen", {"mx.example.com", "2525"}, "k|", 4, 0, 0, 0, 0},
    // the second function of letter k gets the letter's rules as well
    {"pfsockopen_shared_letter_587", "pfsockopen", {"mx.example.com", "587"}, "k|", 4, 0, 3001, 4, 1},
    {"stream_client_465", "stream_socket_client", {"ssl://mx.example.com:465"}, "n|", 4, 0, 3001, 4, 1},
    {"stream_client_2525", "stream_socket_client", {"tcp://mx.example.com:2525"}, "n|", 4, 0, 0, 0, 0},
    {"admin_excluded_path_cap_2", "file_put_contents", {"/etc/passwd", "x"}, "w|", 4, 0, 90002, 4, 2},
    {"other_path", "file_put_contents", {"/tmp/notes.txt", "x"}, "w|", 4, 0, 0, 0, 0},
    {"level_and_group_skip", "system", {"wget http://x/a"}, "x|", 4, 0, 0, 0, 0},
    {"level_three_mode_three", "system", {"wget http://x/a"}, "x|", 3, 0, 3003, 4, 0},
    {"disabled_group_asked_for", "system", {"ls"}, "x|", 4, 2, 3002, 4, 1},
    {"white_listed_then_next", "system", {"/bin/sh -c id"}, "x|", 4, 0, 85004, 4, 1},
    {"internal_id", "eval", {"echo $_POST['a'];"}, "e|", 4, 0, 120001, 5, 0},
};

class CompiledMatcher : public ::testing::TestWithParam<CompiledCase> {
  protected:
    // The rules are compiled once for the whole table. The environment comes first because its
    // directory receives the compiled file.
    static void SetUpTestSuite() {
        env_ = new MatcherEnv();
        rules_ = new CompiledRules(env_->dir());
        env_->set_admin_regex("^/etc/");
        env_->set_whitelist_global({3004});
    }
    static void TearDownTestSuite() {
        delete rules_;
        delete env_;
    }
    static MatcherEnv* env_;
    static CompiledRules* rules_;
};
MatcherEnv* CompiledMatcher::env_ = nullptr;
CompiledRules* CompiledMatcher::rules_ = nullptr;

TEST_P(CompiledMatcher, ReportsExpectedRule) {
    const CompiledCase& c = GetParam();
    // Status is checked first: without a compiled file there is no opened view to search.
    ASSERT_EQ(rules_->status(), 0) << "sigforge failed on the fixture";
    const uint8_t* fn = rules_->function(c.function);
    ASSERT_NE(fn, nullptr) << c.function;
    env_->set_call(c.args, "/var/www/site/page.php");
    // The evaluator takes a writable trace, so the literal is copied.
    std::string trace = c.trace;
    RecognizerResult r;
    rules_v2_evaluate_in(rules_->file(), rules_->scratch(), &r, fn, trace.data(),
                         static_cast<int>(trace.size()), c.min_level, c.group_id);
    EXPECT_EQ(r.found, c.sub_id != 0 ? 1 : 0);
    EXPECT_EQ(r.sub_id, c.sub_id);
    EXPECT_EQ(r.recognizer_id, c.recognizer);
    EXPECT_EQ(r.cap, c.cap);
}

INSTANTIATE_TEST_SUITE_P(Sigforge, CompiledMatcher, ::testing::ValuesIn(kCompiledCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace matcher_test
