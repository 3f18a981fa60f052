/*
 * Checks how a compiled PCRE pattern is reloaded from a file and how the danger-list directory is
 * opened. The pattern, its on/off switch and the remembered file time outlive a single test, so
 * the fixture resets the first two around each test and hands out ever later file times. A pattern
 * test writes an image, sets its time, asks for a reload and then looks at the pattern in use.
 */
#include <gtest/gtest.h>

#include <pcre.h>

#include <cstring>

#include "engine/admin_regex.h"
#include "tests/engine/ruleload_test_support.h"

namespace {

// The bytes regexfold writes: one compiled pattern, PCRE_INFO_SIZE bytes.
std::vector<uint8_t> compiled_pattern(const char* expression) {
    const char* error = nullptr;
    int offset = 0;
    pcre* re = pcre_compile(expression, 0, &error, &offset, nullptr);
    size_t size = 0;
    pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
    // PCRE keeps a compiled pattern in one block, so its bytes can be copied as an image; the copy
    // has to come before pcre_free.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(re), reinterpret_cast<uint8_t*>(re) + size);
    pcre_free(re);
    return bytes;
}

class AdminRegex : public ::testing::Test {
  protected:
    // Must be declared before path, whose initializer uses it.
    TempDataDir dir;
    std::string path = dir.file("tv-combined-compiled");
    void SetUp() override {
        admin_regex_free();
        admin_regex_set_enabled(1);
        // Each test starts from a remembered time below every file it writes.
        admin_regex_reload_file("/nonexistent");
    }
    void TearDown() override {
        admin_regex_free();
        admin_regex_set_enabled(0);
    }
    int matches(const char* text) { return admin_regex_match(text, static_cast<int>(std::strlen(text))); }
    // The remembered time only grows within the process: every test writes later times.
    static time_t fresh_time() {
        // The step of 100 leaves room for the later times a test sets itself, such as t + 5,
        // without reaching the next test's start.
        static time_t next = 2000000000;
        next += 100;
        return next;
    }
};

TEST_F(AdminRegex, ReloadsOnlyWhenTheFileIsNewer) {
    time_t t = fresh_time();
    write_bytes(path, compiled_pattern("/etc/passwd"));
    set_mtime(path, t);
    admin_regex_reload_file(path.c_str());
    ASSERT_NE(admin_regex_pattern(), nullptr);
    EXPECT_EQ(matches("/etc/passwd"), 1);
    EXPECT_EQ(matches("/tmp/x"), 0);

    // Same time, other content: not read again.
    write_bytes(path, compiled_pattern("/tmp/x"));
    // Writing changed the modification time, so t is put back to make the content the only
    // difference.
    set_mtime(path, t);
    admin_regex_reload_file(path.c_str());
    EXPECT_EQ(matches("/etc/passwd"), 1);

    // One nanosecond later: read again.
    set_mtime(path, t, 1);
    admin_regex_reload_file(path.c_str());
    EXPECT_EQ(matches("/tmp/x"), 1);
    EXPECT_EQ(matches("/etc/passwd"), 0);

    // Removed: the last pattern stays in use.
    std::remove(path.c_str());
    admin_regex_reload_file(path.c_str());
    EXPECT_EQ(matches("/tmp/x"), 1);

    // The pattern matched just above, so the 0 comes from the switch alone.
    admin_regex_set_enabled(0);
    EXPECT_EQ(matches("/tmp/x"), 0);
}

struct BadImageCase {
    const char* what;
    size_t keep;  // bytes of a good image to keep (0: all, SIZE_MAX: all but one)
    bool flip_magic;
    bool append_byte;
};

class AdminRegexBadImage : public AdminRegex, public ::testing::WithParamInterface<BadImageCase> {};

TEST_P(AdminRegexBadImage, LeavesNoPattern) {
    const BadImageCase& c = GetParam();
    std::vector<uint8_t> good = compiled_pattern("(eval|assert)\\s*\\(");
    time_t t = fresh_time();
    write_bytes(path, good);
    set_mtime(path, t);
    admin_regex_reload_file(path.c_str());
    // Makes sure a good pattern is in use first; a null pattern later then shows that the bad
    // image displaced it.
    ASSERT_NE(admin_regex_pattern(), nullptr);

    std::vector<uint8_t> bad = good;
    if (c.keep == SIZE_MAX)
        bad.pop_back();
    else if (c.keep != 0)
        bad.resize(c.keep);
    // PCRE's magic number sits at the very start of the block, so one changed bit there spoils it.
    if (c.flip_magic) bad[0] ^= 0x01;
    if (c.append_byte) bad.push_back(0);
    write_bytes(path, bad);
    // Newer than the good image, or the reload would skip the file.
    set_mtime(path, t + 1);
    admin_regex_reload_file(path.c_str());
    EXPECT_EQ(admin_regex_pattern(), nullptr) << c.what;
    EXPECT_EQ(matches("eval("), 0) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, AdminRegexBadImage,
                         ::testing::Values(BadImageCase{"truncated to half", 40, false, false},
                                           BadImageCase{"truncated to 3 bytes", 3, false, false},
                                           BadImageCase{"one byte short", SIZE_MAX, false, false},
                                           BadImageCase{"wrong magic", 0, true, false},
                                           BadImageCase{"trailing byte", 0, false, true}));

// Unlike a damaged image, an empty file leaves the earlier pattern in use, even though its time is
// newer.
TEST_F(AdminRegex, EmptyFileIsIgnored) {
    time_t t = fresh_time();
    write_bytes(path, compiled_pattern("abc"));
    set_mtime(path, t);
    admin_regex_reload_file(path.c_str());
    ASSERT_NE(admin_regex_pattern(), nullptr);
    write_bytes(path, nullptr, 0);
    set_mtime(path, t + 5);
    admin_regex_reload_file(path.c_str());
    EXPECT_EQ(matches("abc"), 1);
}

TEST(DangerList, OpensDirectoriesOnly) {
    TempDataDir dir;
    {
        // The list keeps its own copy of the path: the caller's text may be freed.
        std::string given = dir.dir();
        dangerlist_open(given.c_str());
        // Overwrites the characters the pointer referred to, so a list that kept only the pointer
        // would fail the path check below.
        given.assign(given.size(), 'x');
    }
    EXPECT_GE(dangerlist_fd(), 0);
    EXPECT_STREQ(dangerlist_path(), dir.dir().c_str());
    write_bytes(dir.file("plain"), "x", 1);
    std::string plain = dir.file("plain");
    dangerlist_open(plain.c_str());
    EXPECT_EQ(dangerlist_fd(), -1);
    dangerlist_open("");
    EXPECT_EQ(dangerlist_fd(), -1);
    // Opens the directory again so that the -1 after the null path comes from that call and not
    // from the empty path before it.
    dangerlist_open(dir.dir().c_str());
    EXPECT_GE(dangerlist_fd(), 0);
    dangerlist_open(nullptr);
    EXPECT_EQ(dangerlist_fd(), -1);
    EXPECT_EQ(dangerlist_path(), nullptr);
}

}  // namespace
