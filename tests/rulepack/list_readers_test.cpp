/*
 * Checks the list-file code at two levels: the parsers of a single line against tables of raw
 * lines, then the readers that turn a whole file into entries, sets, maps or record chains.
 * Suspicious entries collect in one working list that outlives a read, so a test that looks at it
 * clears it first. The other readers fill structures inside a heap region that each test owns.
 * Missing files are part of the contract: the readers tried with one return and leave their target
 * empty.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/storage_records.h"
#include "engine/suffix_set.h"
#include "tests/rulepack/rulepack_test_util.h"
#include "rulepack/list_lines.h"
#include "rulepack/list_readers.h"
#include "shared-storage/string_map.h"

namespace {

struct RceCase {
    const char* line;
    bool kept;
    const char* text;
    int32_t log_only;
};

TEST(ListLines, RcePatternLines) {
    // With fewer than two bars the whole line is the pattern, so a|b stays a|b. With two, the
    // middle field sets log_only and everything after the second bar is the pattern: a|log|b|c
    // gives b|c with 1, a|block|c gives c with 0. A line of one character is dropped.
    const RceCase cases[] = {
        {"x|log|^eval\n", true, "^eval", 1},
        {"^base64\r\n", true, "^base64", 0},
        {"a|b", true, "a|b", 0},
        {"a|block|c", true, "c", 0},
        {"a|log|b|c", true, "b|c", 1},
        {"  p|log|q  \t\r\n", true, "q", 1},
        {"\n", false, "", 0},
        {"z\n", false, "", 0},
    };
    for (const RceCase& c : cases) {
        char text[kListLineSize];
        // No row expects -1, so a parser that left log_only unset on a kept line would fail.
        int32_t log_only = -1;
        ASSERT_EQ(rce_line_parse(c.line, text, &log_only), c.kept) << c.line;
        if (!c.kept) continue;
        EXPECT_STREQ(text, c.text) << c.line;
        EXPECT_EQ(log_only, c.log_only) << c.line;
    }
}

struct ParamsCase {
    const char* line;
    bool named;
    const char* name;
    uint32_t flags;
};

TEST(ListLines, ParamsPatternLines) {
    // Flags add up one bit for each known word: 1 suspicious files, 2 black URLs, 4 RCE patterns,
    // 8 log check. The second row is thus 2 + 8 = 10. Unknown words add nothing, but the line
    // still yields its name.
    const ParamsCase cases[] = {
        {"fopen: suspicious_files_list, rce_patterns_list\n", true, "fopen", 5},
        {"curl_exec:black_urls_list,log_check_list", true, "curl_exec", 10},
        {"  mail log_check_list rce_patterns_list\r\n", true, "mail", 12},
        {"fopen: unknown_word\n", true, "fopen", 0},
        {"fopen: rce_patterns_list\tx\n", true, "fopen", 0},  // a tab is part of the word
        {"barename", false, "", 0},
        {"", false, "", 0},
    };
    for (const ParamsCase& c : cases) {
        char name[kListLineSize];
        // Starts at a value no row expects; the unknown_word row shows that the parser overwrites
        // it with 0 instead of adding bits to it.
        uint32_t flags = 99;
        ASSERT_EQ(params_line_parse(c.line, name, &flags), c.named) << c.line;
        if (!c.named) continue;
        EXPECT_STREQ(name, c.name) << c.line;
        EXPECT_EQ(flags, c.flags) << c.line;
    }
}

TEST(ListLines, BlackUrlAndSuspiciousLines) {
    char out[kListLineSize];
    EXPECT_TRUE(black_url_key("  bad.test \t\r\n", out));
    EXPECT_STREQ(out, "bad.test");
    // The length is judged after trimming: one character is refused, two are enough.
    EXPECT_FALSE(black_url_key("x\n", out));
    EXPECT_TRUE(black_url_key("xy\n", out));
    EXPECT_FALSE(black_url_key("   \n", out));

    EXPECT_TRUE(suspicious_line_entry("x.php # a comment\n", out));
    EXPECT_STREQ(out, "x.php");
    EXPECT_TRUE(suspicious_line_entry("\t .htaccess\r\n", out));
    EXPECT_STREQ(out, ".htaccess");
    EXPECT_FALSE(suspicious_line_entry("   # only a comment\n", out));
}

// Copies the texts in list order, so the result stays valid after the list is cleared.
std::vector<std::string> working_list() {
    std::vector<std::string> entries;
    for (const SuspiciousEntry* e = suspicious_list_first(); e; e = e->next) entries.emplace_back(e->text);
    return entries;
}

TEST(SuspiciousList, SuffixDeduplication) {
    // Of two entries where one ends in the other, the shorter survives in either order: a path
    // that ends in wp-config.php also ends in config.php.
    struct Case {
        const char* content;
        std::vector<std::string> expected;
    } cases[] = {
        {"wp-config.php\nconfig.php\n", {"config.php"}}, {"config.php\nwp-config.php\n", {"config.php"}},
        {".htaccess\npasswd\n", {".htaccess"}},          {"passwd\n.htaccess\n", {"passwd", ".htaccess"}},
        {"a.php\nb.php\na.php\n", {"b.php", "a.php"}},  // an equal entry moves to the end
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Without this, entries of the previous case would take part in the de-duplication.
        suspicious_list_clear();
        read_suspicious_list(dir.write("list", c.content).c_str());
        EXPECT_EQ(working_list(), c.expected) << c.content;
    }
    // Two files read one after the other are de-duplicated together.
    suspicious_list_clear();
    read_suspicious_list(dir.write("one", "wp-config.php\n").c_str());
    read_suspicious_list(dir.write("two", "config.php\n").c_str());
    EXPECT_EQ(working_list(), std::vector<std::string>{"config.php"});
    suspicious_list_clear();
    read_suspicious_list(dir.path("missing").c_str());
    EXPECT_TRUE(working_list().empty());
}

TEST(ListReaders, ExcludeFilesBecomeARegionSet) {
    TempDir dir;
    TestRegion region;
    SuffixSet set{};
    read_exclude_files(dir.write("exclude_files_list", "/var/www/cache.php\n.tmp.php # temp\n").c_str(), &set,
                       region.get());
    EXPECT_EQ(set.count, 2u);
    EXPECT_EQ(set.region, region.get());
    // Find looks up a stored entry itself, while match accepts a longer path that ends in one: the
    // last 8 of the 12 characters here are .tmp.php.
    EXPECT_GE(suffix_set_find(&set, ".tmp.php", 8), 0);
    EXPECT_GE(suffix_set_match(&set, "/x/y.tmp.php", 12), 0);
    // The shared working list must be empty afterwards, or excluded names would mix into the next
    // suspicious list.
    EXPECT_TRUE(working_list().empty());

    SuffixSet untouched{};
    read_exclude_files(dir.path("missing").c_str(), &untouched, region.get());
    EXPECT_EQ(untouched.capacity, 0u);
}

TEST(ListReaders, RcePatternsInFileOrder) {
    TempDir dir;
    TestRegion region;
    // The blank line makes no record. The pattern that does not compile still gets one, with
    // status -1, and keeps its place in the chain.
    void* first =
        read_rce_patterns(dir.write("rce", "\nx|log|^eval\n^base64\n(unbalanced\n").c_str(), region.get());
    ASSERT_NE(first, nullptr);
    struct Expected {
        const char* text;
        int32_t log_only;
        int32_t status;
    } expected[] = {{"^eval", 1, 1}, {"^base64", 0, 1}, {"(unbalanced", 0, -1}};
    const void* p = first;
    for (const Expected& e : expected) {
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(storage_get_text(p, kRcePatternTextOffset), e.text);
        EXPECT_EQ(storage_get_i32(p, kRcePatternLogOnlyOffset), e.log_only);
        EXPECT_EQ(storage_get_i32(p, kRcePatternStatusOffset), e.status);
        if (e.status == 1) {
            EXPECT_GT(storage_get_u64(p, kRcePatternCodeSizeOffset), 0u);
        }
        p = storage_get_address(p, kRcePatternNextOffset);
    }
    // The third record must close the chain; a record made from the blank line would have shifted
    // the order above.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(read_rce_patterns(dir.path("missing").c_str(), region.get()), nullptr);
}

TEST(ListReaders, BlackUrlsAndParamsFlags) {
    TempDir dir;
    TestRegion region;
    StrMap urls{};
    read_black_urls(dir.write("urls", "x\nab\n  evil.test  \r\n\n").c_str(), &urls, region.get());
    EXPECT_EQ(urls.entry_count, 2u);
    EXPECT_NE(strmap_get(&urls, "ab"), nullptr);
    EXPECT_NE(strmap_get(&urls, "evil.test"), nullptr);
    EXPECT_EQ(strmap_get(&urls, "x"), nullptr);

    StrMap functions{};
    // The third character is the flags digit, and the fourth byte is the terminator that must be
    // stored with the value.
    const char category[4] = {'a', 's', '0', 0};
    ASSERT_EQ(brp_strmap_put(&functions, "fopen", category, 4, region.get()), 0);
    read_params_patterns(dir.write("params",
                                   "fopen: black_urls_list\nfopen: suspicious_files_list, rce_patterns_list\n"
                                   "fopen: nothing_known\nghost: rce_patterns_list\n")
                             .c_str(),
                         &functions);
    // The first line sets the digit to 2 and the second replaces it with 5 (1 + 4). The third has
    // no known word and leaves it alone. A function that is not in the map, such as ghost, is not
    // added.
    EXPECT_STREQ(static_cast<const char*>(strmap_get(&functions, "fopen")), "as5");
    EXPECT_EQ(strmap_get(&functions, "ghost"), nullptr);
}

}  // namespace
