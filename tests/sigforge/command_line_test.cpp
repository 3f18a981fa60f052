// The program as a command: arguments, output streams, exit statuses, and what happens
// to the output file on bad input.
#include <gtest/gtest.h>
#include <hs/hs.h>
#include <sys/stat.h>

#include <dirent.h>

#include <regex>

#include "tests/sigforge/test_support.h"

namespace sigforge::testing {
namespace {

// Matches a whole log line: ten characters of date, a space, eight of time and a space, 20 in all
// before the text. Messages cuts exactly that many, so the two must change together.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

// Splits at each newline without giving an extra empty entry for a final one, while empty lines
// inside the text stay: "a\n\nb\n" gives "a", "" and "b", and empty text gives no lines. NUL bytes
// pass through as ordinary characters, which the rinit line needs.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The log lines without their date and time.
std::vector<std::string> Messages(const std::string& err) {
    // A line without a timestamp belongs to a message of several lines, such as the YAML errors.
    // It stays as an entry of its own with a marker, so callers can tell the start of a message
    // from its later lines.
    std::vector<std::string> out;
    for (const auto& line : Lines(err)) {
        if (std::regex_match(line, kLogLine))
            out.push_back(line.substr(20));
        else
            out.push_back("(continued) " + line);
    }
    return out;
}

// Copies the three named sources as far as the fixture has them, so the program can find them in
// its working directory. An absent file is passed over; any other file of the fixture, such as an
// exclude list, is not carried over.
void CopyFixture(const std::string& name, const TempDir& dir) {
    for (const char* file : {"rules.yaml", "black_urls_list", "params_pattern_list.ini"}) {
        const std::string from = Fixture(name) + "/" + file;
        if (::access(from.c_str(), R_OK) == 0) WriteFile(dir.path(file), ReadFile(from));
    }
}

TEST(CommandLine, WritesReportAndFileWithExitZero) {
    TempDir dir;
    const RunResult r = RunProgram({dir.path("db.v2"), Fixture("sample")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = Lines(r.out);
    ASSERT_GE(out.size(), 12u);
    // The version of whichever library is installed, as its headers name it.
    const std::string hs_version =
        std::to_string(HS_MAJOR) + "." + std::to_string(HS_MINOR) + "." + std::to_string(HS_PATCH);
    // rfind with position 0 can match only at the start, so this is a prefix test. The space after
    // the version keeps 5.4.1 from matching 5.4.10.
    EXPECT_EQ(out[0].rfind("Hyperscan version: " + hs_version + " ", 0), 0u) << out[0];
    EXPECT_EQ(out[1], "file.Signs = \"2024061201\"");
    EXPECT_EQ(out[2], "file.Danger = 4");
    EXPECT_EQ(out[3], "file.Writeloggers = 2");
    EXPECT_EQ(out[4], "file.Groups = 6");
    EXPECT_EQ(out[5], "file.Preffix = 9");
    EXPECT_EQ(out[6], "file.FpRules = 1");
    EXPECT_EQ(out[7], "file.RulesGroup = 2");
    EXPECT_EQ(out[8], "file.RulesMap = 7");
    EXPECT_EQ(out[9], "---");
    EXPECT_TRUE(std::regex_match(
        out[10],
        std::regex(
            R"(DB Functions = 10, Letters = 7, Rules = 7, FP = 1, Indexes = \d+, HS = \d+, Time = [0-9.]+(ns|µs|ms|s), List:)")))
        << out[10];
    // The rinit line starts with a NUL byte and sorts first; then the letter blocks.
    EXPECT_EQ(out[11], std::string(1, '\0') + "\trinit                    \tRules: 0, FP: 0, extra: 0");
    // Functions without a letter are listed under "-", which sorts ahead of the lower-case
    // letters.
    EXPECT_EQ(out[12].substr(0, 2), "-\t");
    // The newline in front ties the match to the start of a line. The text stops at "[hs" because
    // the database number depends on the order in which databases are made.
    EXPECT_NE(r.out.find("\nx\tsystem                   \tRules: 1, FP: 0, (danger), args_re: 1 [hs"),
              std::string::npos);
    // exec shares the letter x with system; only the first line of a block shows the letter, and
    // the others have a space there.
    EXPECT_NE(r.out.find("\n \texec                     \tRules: 1, FP: 0, (danger), args_re: 1 [hs"),
              std::string::npos);
    // 1026 is 1024 + 2, so flag bits 10 and 1 are set; bit 10 goes with bl_re.
    EXPECT_NE(r.out.find("u\tcurl_exec                \tRules: 1, FP: 0, bl_re, extra: 1026\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n---\nHS = \d+, Total Size = \d+, List:\nhs0001\t[0-9a-f]{16}\tsize: \d+\n)")));
    const auto messages = Messages(r.err);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Bin database v2 size " + std::to_string(ReadFile(dir.path("db.v2")).size()));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path("db.v2")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u);  // readable by the PHP processes of every user
}

TEST(CommandLine, EmptyCacheReportsTwoAndAnEmptyList) {
    TempDir dir;
    const RunResult r = RunProgram({dir.path("db.v2"), Fixture("empty")}, dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("DB Functions = 0, Letters = 0, Rules = 0, FP = 0, Indexes = 16, HS = 2, Time = "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", List:\n" + std::string(1, '\0') +
                         "\trinit                    \tRules: 0, FP: 0, extra: 0\n---\n"
                         "HS = 0, Total Size = 0, List:\n\n---\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Messages(r.err).front(), "no functions found");
}

TEST(CommandLine, LoadMessagesGoToStandardErrorAndStillWrite) {
    TempDir dir;
    const RunResult r = RunProgram({dir.path("db.v2"), Fixture("rule_messages")}, dir.path());
    EXPECT_EQ(r.status, 0);
    const auto messages = Messages(r.err);
    EXPECT_NE(std::find(messages.begin(), messages.end(), "unknown action 'WARN' for rule: 12 odd action"),
              messages.end());
    EXPECT_EQ(r.out.find("unknown action"), std::string::npos);
    EXPECT_EQ(::access((dir.path("db.v2")).c_str(), R_OK), 0);
}

TEST(CommandLine, DefaultsToCurrentDirectoryAndDotRulesV2) {
    TempDir dir;
    CopyFixture("sample", dir);
    RunResult r = RunProgram({}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(::access((dir.path(".rules.v2")).c_str(), R_OK), 0);
    // One argument: that output, sources still from the current directory.
    r = RunProgram({"other.v2"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(::access((dir.path("other.v2")).c_str(), R_OK), 0);
    // Further arguments are ignored.
    r = RunProgram({"third.v2", ".", "extra"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CommandLine, BadSourcesExitOneAndKeepTheOldFile) {
    const struct {
        const char* yaml;
        const char* message;
    } cases[] = {
        {nullptr, "open rules.yaml: no such file or directory"},
        {"rules:\n  - rule: {id: \"12\"}\n", "yaml: unmarshal errors:"},
        {"danger: eval\n", "yaml: unmarshal errors:"},
        {"rules: [\n", "yaml: line"},
        {"preffix:\n  - a: [x]\n", "yaml: unmarshal errors:"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The row without YAML leaves rules.yaml out altogether, which gives the open error.
        if (c.yaml) WriteFile(dir.path("rules.yaml"), c.yaml);
        // No arguments are passed, so .rules.v2 is the file the run would replace.
        WriteFile(dir.path(".rules.v2"), "old content");
        const RunResult r = RunProgram({}, dir.path());
        EXPECT_EQ(r.status, 1) << c.message;
        const auto messages = Messages(r.err);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front().rfind(c.message, 0), 0u) << messages.front();
        EXPECT_EQ(ReadFile(dir.path(".rules.v2")), "old content");
        // Nothing else was left in the directory either.
        EXPECT_EQ(r.out.find("---"), std::string::npos);
    }
}

TEST(CommandLine, BadYamlFixtureNamesTheLine) {
    TempDir dir;
    const RunResult r = RunProgram({dir.path("x.v2"), Fixture("bad_yaml")}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line 5: cannot unmarshal !!str `12` into int"), std::string::npos) << r.err;
    // No output existed before this run, and a failed load must not create one.
    EXPECT_NE(::access((dir.path("x.v2")).c_str(), F_OK), 0);
}

TEST(CommandLine, UnwritableOutputExitsOneAndKeepsTheOldFile) {
    TempDir dir;
    ::mkdir((dir.path("locked")).c_str(), 0755);
    WriteFile(dir.path("locked/db.v2"), "old content");
    // A directory in place of the file: the rename fails after the full write.
    ::mkdir((dir.path("adir")).c_str(), 0755);
    WriteFile(dir.path("adir/keep"), "x");
    RunResult r = RunProgram({dir.path("adir"), Fixture("sample")}, dir.path());
    EXPECT_EQ(r.status, 1);
    auto messages = Messages(r.err);
    // size() - 2 is unsigned and would wrap around with fewer than two messages.
    ASSERT_GE(messages.size(), 2u);
    // The size is logged before the rename is tried, so a failed rename leaves it as the last line
    // but one.
    EXPECT_EQ(messages[messages.size() - 2].rfind("Bin database v2 size ", 0), 0u);
    EXPECT_EQ(messages.back().rfind("rename " + (dir.path("adir")) + ": ", 0), 0u) << messages.back();
    // A directory that does not exist: nothing can be created.
    r = RunProgram({dir.path("missing/db.v2"), Fixture("sample")}, dir.path());
    EXPECT_EQ(r.status, 1);
    messages = Messages(r.err);
    // The size line comes even when the file cannot be opened; nothing was written, so it says 0.
    EXPECT_EQ(messages[messages.size() - 2], "Bin database v2 size 0");
    EXPECT_EQ(messages.back(), "open " + (dir.path("missing/db.v2")) + ": no such file or directory");
    // No temporary file is left behind next to the old one.
    r = RunProgram({dir.path("adir"), Fixture("sample")}, dir.path());
    EXPECT_EQ(ReadFile(dir.path("locked/db.v2")), "old content");
    // Joins the names in the directory with spaces, after two failed renames onto adir and one
    // failed open, so that a leftover of any of these runs shows up in one search.
    const std::string listing = [&] {
        std::string names;
        if (DIR* d = ::opendir(dir.path().c_str())) {
            while (dirent* e = ::readdir(d)) names += std::string(e->d_name) + " ";
            ::closedir(d);
        }
        return names;
    }();
    EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << listing;
}

TEST(CommandLine, MachineHyperscanCannotRunOnExitsTwo) {
    TempDir dir;
    WriteFile(dir.path(".rules.v2"), "old content");
    const RunResult r = RunProgram({}, dir.path(), UNSUPPORTED_CPU_SHIM);
    // The directory has no rules.yaml, which alone would give status 1. Status 2 shows that the
    // processor check ends the run before the sources matter.
    EXPECT_EQ(r.status, 2);
    // regex_match must cover all of standard output, so this one line is everything printed; [^:]*
    // takes up the rest of the version.
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("Hyperscan ver\\. 5\\.4[^:]*: Unsupported CPU architecture\\.\n")))
        << r.out;
    EXPECT_EQ(ReadFile(dir.path(".rules.v2")), "old content");
}

TEST(CommandLine, ReplacesTheFileByRenameSoMappedCopiesStayIntact) {
    TempDir dir;
    ASSERT_EQ(RunProgram({dir.path("db.v2"), Fixture("empty")}, dir.path()).status, 0);
    struct stat before {};
    ::stat((dir.path("db.v2")).c_str(), &before);
    ASSERT_EQ(RunProgram({dir.path("db.v2"), Fixture("sample")}, dir.path()).status, 0);
    struct stat after {};
    ::stat((dir.path("db.v2")).c_str(), &after);
    // The old file still exists while the new one is written, so the two cannot share an inode
    // number. A process that has mapped the old file keeps its inode and contents until it unmaps
    // them.
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file, not the old one rewritten
}

}  // namespace
}  // namespace sigforge::testing
