// Path normalising, joining, resolving and the dangerous-file lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/dangerlist_check.h"
#include "engine/path_text.h"
#include "engine/sha256_text.h"
#include "tests/support/temp_dir.h"

namespace {

struct NormalizeCase {
    const char* in;
    const char* out;  // null: no result
};

// Empty because the test needs only its parameter; the class exists to give TEST_P a fixture.
class PathNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PathNormalize, Normalises) {
    const NormalizeCase& c = GetParam();
    char out[kPathBufferSize];
    const char* result = path_normalize(c.in, out);
    // A null expectation means the path must be refused, so the buffer is not looked at in that
    // branch.
    if (c.out == nullptr) {
        EXPECT_EQ(result, nullptr) << c.in;
    } else {
        ASSERT_NE(result, nullptr) << c.in;
        EXPECT_STREQ(result, c.out) << c.in;
    }
}

// "/a//b/./c/../d/" loses the empty and "." segments, ".." removes c, and the final slash goes.
// Dot segments count only when a slash follows, so "/a/b/.." stays as it is. ".." at the root is
// dropped, a relative path that steps up comes out absolute ("a/../b" gives "/b"), and "...b" is
// an ordinary name.
INSTANTIATE_TEST_SUITE_P(Paths, PathNormalize,
                         ::testing::Values(NormalizeCase{"/a//b/./c/../d/", "/a/b/d"},
                                           NormalizeCase{"/", "/"}, NormalizeCase{"/../x", "/x"},
                                           NormalizeCase{"//", "/"}, NormalizeCase{"/a/b/..", "/a/b/.."},
                                           NormalizeCase{"/a/.", "/a/."}, NormalizeCase{"a/../b", "/b"},
                                           NormalizeCase{"/a/b/../../../c", "/c"},
                                           NormalizeCase{"/a/./././b", "/a/b"},
                                           NormalizeCase{"x.php", "x.php"}, NormalizeCase{"", ""},
                                           NormalizeCase{"/a/...b/", "/a/...b"}));

// The longest accepted result has 4095 characters, which with the terminator fill 4096 bytes; one
// more gives null. The limit applies to the result: the last input has 4097 characters but shrinks
// to 4095.
TEST(PathNormalize, LengthLimit) {
    char out[kPathBufferSize];
    std::string fits = "/" + std::string(4094, 'a');
    ASSERT_NE(path_normalize(fits.c_str(), out), nullptr);
    EXPECT_EQ(strlen(out), 4095u);
    std::string too_long = fits + "b";
    EXPECT_EQ(path_normalize(too_long.c_str(), out), nullptr);
    // Collapsing happens before the limit counts.
    std::string collapses = "/" + std::string(4094, 'a') + "//";
    EXPECT_NE(path_normalize(collapses.c_str(), out), nullptr);
}

struct JoinCase {
    const char* path;
    const char* base;
    const char* out;
};

// Every case here expects a result; joins that fail are checked in OutputSizeAndOverflow.
class PathJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PathJoin, Joins) {
    const JoinCase& c = GetParam();
    char out[kPathBufferSize];
    const char* result = path_join(c.path, c.base, out, sizeof out);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, c.out);
}

// A base with a trailing slash does not produce a double one, and an empty base leaves the path
// relative. An absolute path ignores the base but is still normalised.
INSTANTIATE_TEST_SUITE_P(Paths, PathJoin,
                         ::testing::Values(JoinCase{"x.php", "/var/www/", "/var/www/x.php"},
                                           JoinCase{"x.php", "", "x.php"}, JoinCase{"x.php", "/", "/x.php"},
                                           JoinCase{"../x.php", "/var/www", "/var/x.php"},
                                           JoinCase{"/etc//passwd", "/var/www", "/etc/passwd"},
                                           JoinCase{"./a/./b", "/srv", "/srv/a/b"}));

TEST(PathJoin, OutputSizeAndOverflow) {
    // Six bytes hold five characters and the terminator, so "/var/www/x.php" is cut to "/var/" and
    // still counts as success.
    char small[6];
    ASSERT_NE(path_join("x.php", "/var/www", small, sizeof small), nullptr);
    EXPECT_STREQ(small, "/var/");

    char out[kPathBufferSize];
    std::string base = "/" + std::string(3000, 'b');
    std::string rel(1200, 'r');
    // 3001 characters of base, a slash and 1200 more make 4202, above the 4095 limit, so the join
    // fails instead of being cut.
    EXPECT_EQ(path_join(rel.c_str(), base.c_str(), out, sizeof out), nullptr);

    // An absolute path that cannot be normalised is taken as it is.
    std::string absolute = "/" + std::string(5000, 'a');
    ASSERT_NE(path_join(absolute.c_str(), "/x", out, sizeof out), nullptr);
    // The 5001 characters are cut to what the buffer holds, leaving room for the terminator.
    EXPECT_EQ(strlen(out), kPathBufferSize - 1);
}

class PathsOnDisk : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = temp_.path(); }
    test_support::TempDir temp_;
    std::string dir_;
};

// A return of 0 means the path exists and its links were followed. 1 means it could not be
// resolved, and the output is then the joined text with "link" still in it.
TEST_F(PathsOnDisk, ResolvePathFollowsLinks) {
    std::filesystem::create_directories(dir_ + "/real");
    close(open((dir_ + "/real/f.php").c_str(), O_CREAT | O_WRONLY, 0600));
    ASSERT_EQ(symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
    char out[kPathBufferSize];
    EXPECT_EQ(resolve_path("link/f.php", dir_.c_str(), out, sizeof out), 0);
    // Compared with the canonical form because the temporary directory may itself lie behind a
    // link.
    EXPECT_EQ(std::string(out), std::filesystem::canonical(dir_ + "/real/f.php").string());
    EXPECT_EQ(resolve_path("link/missing.php", dir_.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir_ + "/link/missing.php");
}

TEST_F(PathsOnDisk, DangerListByPathAndByLinkTarget) {
    std::string list = dir_ + "/dangerlist";
    std::string site = dir_ + "/site";
    std::filesystem::create_directories(list);
    std::filesystem::create_directories(site + "/sub");
    // A path is listed by an empty file named after its SHA-256 in hex: 64 digits plus the
    // terminator. The listed paths themselves are not created, so the lookup cannot depend on them
    // existing.
    auto list_entry = [&](const std::string& path) {
        char name[65];
        sha256_hex_text(path.c_str(), name);
        close(open((list + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600));
    };
    list_entry(site + "/bad.php");
    list_entry(site + "/sub/target.php");
    // A relative target counts from the directory of the link, so this one means sub/target.php,
    // not target.php beside the script.
    ASSERT_EQ(symlink("target.php", (site + "/sub/rel-link.php").c_str()), 0);
    ASSERT_EQ(symlink((site + "/bad.php").c_str(), (site + "/abs-link.php").c_str()), 0);
    // Two hops: chain-link.php leads to chain.php, which leads to the listed bad.php. Only the
    // first hop is followed, and chain.php itself is not listed.
    ASSERT_EQ(symlink("chain.php", (site + "/chain-link.php").c_str()), 0);
    ASSERT_EQ(symlink("bad.php", (site + "/chain.php").c_str()), 0);

    int fd = open(list.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string script = site + "/index.php";
    EXPECT_EQ(dangerlist_check("bad.php", script.c_str(), fd), 1);
    EXPECT_EQ(dangerlist_check("./sub/../bad.php", script.c_str(), fd), 1);
    // An absolute argument does not depend on the directory of the script.
    EXPECT_EQ(dangerlist_check((site + "/bad.php").c_str(), "/elsewhere/x.php", fd), 1);
    EXPECT_EQ(dangerlist_check("good.php", script.c_str(), fd), 0);
    EXPECT_EQ(dangerlist_check("sub/rel-link.php", script.c_str(), fd), 1);
    EXPECT_EQ(dangerlist_check("abs-link.php", script.c_str(), fd), 1);
    EXPECT_EQ(dangerlist_check("chain-link.php", script.c_str(), fd), 0) << "one level only";
    // A descriptor of -1 stands for a list that is not open and gives 0 even for a listed path.
    EXPECT_EQ(dangerlist_check("bad.php", script.c_str(), -1), 0);
    close(fd);
}

}  // namespace
