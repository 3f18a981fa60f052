/*
 * Checks how OS data is read from an os-release file, with the one-line system-release file as the
 * fallback. The optional found flag tells a missing file from one that gave no data.
 */
#include "maintenance/common/os_release.h"

#include <gtest/gtest.h>

#include "tests/maintenance/test_util.h"

namespace vexa::maint {
namespace {

TEST(OsRelease, ReadsKeysTrimsAndStripsQuotes) {
    testing::TempDir dir;
    // The doubled quotes around 9.3 must all go, and the line without "=" is passed over.
    std::string path =
        dir.write("os-release",
                  "  NAME=\"Rocky Linux\"  \nID=\"rocky\"\nbroken line\nVERSION_ID=\"\"9.3\"\"\nID=rocky2\n");
    bool found = false;
    OsInfo info = readOsReleaseFiles(path, dir.path("none"), &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(info["NAME"], "Rocky Linux");
    EXPECT_EQ(info["ID"], "rocky2");  // a later line wins
    EXPECT_EQ(info["VERSION_ID"], "9.3");
    EXPECT_EQ(info.count("broken line"), 0u);
}

TEST(OsRelease, FallsBackToSystemRelease) {
    testing::TempDir dir;
    std::string sys = dir.write("system-release", "CentOS Linux release 7.9.2009 (Core)\n");
    OsInfo info = readOsReleaseFiles(dir.path("missing"), sys);
    // The name's first word is put in lower case, and of 7.9.2009 just the major number is kept.
    EXPECT_EQ(info["ID"], "centos");
    EXPECT_EQ(info["VERSION_ID"], "7");
}

TEST(OsRelease, NeitherFileGivesEmptyMapAndNotFound) {
    testing::TempDir dir;
    // Starts as true to show that the reader sets it to false.
    bool found = true;
    EXPECT_TRUE(readOsReleaseFiles(dir.path("a"), dir.path("b"), &found).empty());
    EXPECT_FALSE(found);
    std::string odd = dir.write("system-release", "something else\n");
    EXPECT_TRUE(readOsReleaseFiles(dir.path("a"), odd, &found).empty());
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vexa::maint
