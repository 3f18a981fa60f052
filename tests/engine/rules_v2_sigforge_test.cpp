// The loader and the view over files that the rule compiler itself writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/call_trace.h"
#include "engine/rules_load.h"
#include "tests/engine/ruleload_test_support.h"

namespace {

// Runs sigforge on a fixture source directory, writing `output`. True on exit status 0.
bool run_sigforge(const std::string& output, const std::string& sources) {
    // A child process runs the compiler with its output discarded, so the exit status is all that
    // comes back.
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string program = std::string(VEXA_BIN_DIR) + "/sigforge";
        execl(program.c_str(), "sigforge", output.c_str(), sources.c_str(), static_cast<char*>(nullptr));
        // Reached only when the program could not be started. The non-zero status then makes the
        // parent return false.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only for a child that ended by itself; one killed by a
    // signal counts as a failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string sigforge_fixture(const std::string& name) {
    return std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/sigforge/" + name;
}

// `names` and `records` grow together, so the same index in both is the same function. The record
// pointers are kept as given and used only while the set is loaded.
struct Seen {
    std::vector<std::string> names;
    std::vector<const uint8_t*> records;
    std::set<std::string> write_loggers;
};

void remember(const char* name, const char*, int, int write_logger, const uint8_t* record, void* user) {
    auto* seen = static_cast<Seen*>(user);
    seen->names.push_back(name);
    seen->records.push_back(record);
    if (write_logger) seen->write_loggers.insert(name);
}

class SigforgeOutput : public ::testing::Test {
  protected:
    TempDataDir data;
    void TearDown() override { rules_unload(); }
    // A failed ASSERT here returns to the test without stopping it, which is why the tests check
    // the file pointer again before using it.
    void compile_and_load(const std::string& fixture) {
        ASSERT_TRUE(run_sigforge(data.file(".rules.v2"), sigforge_fixture(fixture)));
        ASSERT_EQ(rules_load_from(data.dir().c_str(), nullptr), kRulesLoadOk);
        ASSERT_EQ(rules_v2_active(), 1);
    }
};

TEST_F(SigforgeOutput, SampleRuleSetLoadsAndEveryReferenceResolves) {
    compile_and_load("sample");
    EXPECT_EQ(rules_version(), 2024061201);
    EXPECT_NE(rules_v2_scratch(), nullptr);
    const RulesV2File* f = rules_v2_file();
    ASSERT_NE(f, nullptr);
    EXPECT_GE(f->bit_extra, 16);
    // The division rounds up to whole 64-bit words: 16 indexes take 1 word, 65 take 2.
    EXPECT_EQ(f->bit_words, (f->bit_extra + 63) / 64);

    Seen seen;
    rules_enum_functions(remember, &seen);
    ASSERT_FALSE(seen.names.empty());
    EXPECT_EQ(seen.names.front(), "fopen");
    EXPECT_EQ(std::set<std::string>(seen.names.begin(), seen.names.end()).count("rinit"), 0u);
    // Compared as a whole set, so a missing write logger and an extra one both fail.
    EXPECT_EQ(seen.write_loggers, (std::set<std::string>{"file_put_contents", "fopen"}));
    // A database function without a letter is listed but not traced.
    for (size_t i = 0; i < seen.names.size(); ++i) {
        if (seen.names[i] != "mysqli_query") continue;
        EXPECT_EQ(rules_v2_func_flag15(seen.records[i]), 1);
        EXPECT_EQ(rules_v2_function_letter(seen.records[i]), 0);
    }

    size_t rules = 0;
    for (const uint8_t* fn : seen.records) {
        ASSERT_NE(rules_v2_function_name(f, fn), nullptr);
        RulesV2Cursor fps = rules_v2_function_fp_list(f, fn);
        // The cursor gives one offset per call and 0 at the end of the list, so 0 can never be an
        // entry. Each offset still has to be resolved to a record, which gives null when it does
        // not fit.
        for (uint64_t off = rules_v2_cursor_next(f, &fps); off != 0; off = rules_v2_cursor_next(f, &fps)) {
            const uint8_t* fp = rules_v2_fp_at(f, off);
            ASSERT_NE(fp, nullptr);
            // The index selects a bit in sets sized by `bit_extra`, so an index equal to it would
            // already lie outside.
            EXPECT_LT(rules_v2_fp_index(fp), f->bit_extra);
        }
        RulesV2Cursor list = rules_v2_function_rule_list(f, fn);
        for (uint64_t off = rules_v2_cursor_next(f, &list); off != 0; off = rules_v2_cursor_next(f, &list)) {
            const uint8_t* rule = rules_v2_rule_at(f, off);
            ASSERT_NE(rule, nullptr);
            EXPECT_NE(rules_v2_rule_description(f, rule), nullptr);
            ++rules;
        }
        // Steps through the database offset fields, which are eight bytes each and stand next to
        // each other. Both 0 and RULES_V2_OFFSET_NONE mean that there is no database; with another
        // value the lookup must succeed.
        for (size_t field = RULES_V2_FN_DETECT_RE_HS; field <= RULES_V2_FN_FILE_OP_CONTENT_RE_HS;
             field += 8) {
            uint64_t raw = load_le_u64(fn + field);
            bool present = raw != 0 && raw != RULES_V2_OFFSET_NONE;
            EXPECT_EQ(rules_v2_function_hs(f, fn, field) != nullptr, present);
        }
    }
    // Keeps the loops above from passing on empty lists without having checked a single rule.
    EXPECT_GT(rules, 0u);
}

TEST_F(SigforgeOutput, PrefilteredPatternsGiveBoundedExtraIndexes) {
    compile_and_load("prefilter");
    const RulesV2File* f = rules_v2_file();
    ASSERT_NE(f, nullptr);
    ASSERT_GT(f->extra_index_count, 0u);
    for (uint64_t k = 0; k < f->extra_index_count; ++k) {
        const uint8_t* extra = rules_v2_extra_index_at(f, k);
        ASSERT_NE(extra, nullptr);
        EXPECT_LT(rules_v2_extra_target_index(extra), f->bit_extra);
        EXPECT_GT(rules_v2_extra_pattern_room(f, extra), 0u);
    }
    // The count itself is one past the last index and has to give null, which lets callers detect
    // the end.
    EXPECT_EQ(rules_v2_extra_index_at(f, f->extra_index_count), nullptr);
}

// Even without sources the compiler emits 16 indexes, the least the loader accepts, and (16 + 63)
// / 64 = 1 word for them.
TEST_F(SigforgeOutput, EmptySourcesGiveAMinimalLoadableFile) {
    compile_and_load("empty");
    const RulesV2File* f = rules_v2_file();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->bit_extra, 16);
    EXPECT_EQ(f->bit_words, 1);
    EXPECT_EQ(f->extra_index_count, 0u);
}

}  // namespace
