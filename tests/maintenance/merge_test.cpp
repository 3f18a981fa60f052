/*
 * Checks the update of an admin's ini file from new defaults, the saving of the result, the report
 * of differences and the command line flags. runUpdate loads the old defaults, the current file
 * and the new defaults, and merges them in memory. saveIni is tested apart from it, for how it
 * replaces a file on disk and what it leaves alone. runCheckAndReport compares just the old
 * defaults with the current file.
 */
#include "maintenance/iniblend/merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "tests/maintenance/module_ini_reference.h"
#include "tests/maintenance/test_util.h"

namespace iniblend {
namespace {

using vexa::maint::testing::readAll;
using vexa::maint::testing::TempDir;

// The old and new texts are two generations of defaults, and the current text is the file the
// admin may have edited. The expected text is the compact form, so the blanks and order of the
// lines count too.
struct MergeCase {
    const char* label;
    std::string old, cur, next;
    bool removeKeys;
    std::string expected;
};

class ThreeWayMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(ThreeWayMerge, CurrentFileAfterwards) {
    const MergeCase& c = GetParam();
    TempDir dir;
    auto merged =
        runUpdate(dir.write("old", c.old), dir.write("cur", c.cur), dir.write("new", c.next), c.removeKeys);
    ASSERT_FALSE(merged.err);
    EXPECT_EQ(merged.value.serialize(false).value, c.expected);
}

// A current value equal to the old default follows the new one: a=1, 1, 2 gives 2, but a=1, 5, 2
// keeps 5. A key missing from the old defaults counts as empty, so an empty "g" takes the new 5,
// and an empty "f" that the new file lacks is removed when the flag is set. An empty new value
// never replaces a filled one here, and keys inside a section are left alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ThreeWayMerge,
    ::testing::Values(MergeCase{"default_follows_new", "a=1\n", "a=1\n", "a=2\n", false, "a=2\n"},
                      MergeCase{"admin_value_kept", "a=1\n", "a=5\n", "a=2\n", false, "a=5\n"},
                      MergeCase{"new_key_added_at_end", "a=1\n", "a=1\n[s]\nz=0\n", "a=1\nb=7\n", false,
                                "a=1\nb=7\n[s]\nz=0\n"},
                      MergeCase{"empty_new_value_ignored", "c=1\n", "c=1\n", "c=\n", false, "c=1\n"},
                      MergeCase{"removed_when_default", "d=1\ne=1\n", "d=1\ne=1\n", "e=1\n", true, "e=1\n"},
                      MergeCase{"kept_when_changed", "d=1\n", "d=2\n", "x=1\n", true, "d=2\nx=1\n"},
                      MergeCase{"empty_unknown_removed", "", "f=\n", "", true, ""},
                      MergeCase{"no_removal_without_flag", "d=1\n", "d=1\n", "", false, "d=1\n"},
                      MergeCase{"missing_counts_as_empty", "", "g=\n", "g=5\n", false, "g=5\n"},
                      MergeCase{"sections_untouched", "a=1\n", "a=1\n[s]\na=1\n", "a=2\n", false,
                                "a=2\n[s]\na=1\n"},
                      MergeCase{"comments_and_order_kept", "a=1\nb=1\n", "# admin\nb=1\n# keep\na=1\n",
                                "a=2\nb=3\n", false, "# admin\nb=3\n# keep\na=2\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ThreeWayMerge, LoadFailuresComeInOrder) {
    TempDir dir;
    std::string ok = dir.write("ok", "a=1\n");
    // All three files are missing here, yet the error names the old one. The next calls supply one
    // more file each time to show the order of loading.
    EXPECT_EQ(runUpdate(dir.path("o"), dir.path("c"), dir.path("n"), false).err.message(),
              "open " + dir.path("o") + ": no such file or directory");
    EXPECT_EQ(runUpdate(ok, dir.path("c"), dir.path("n"), false).err.message(),
              "open " + dir.path("c") + ": no such file or directory");
    // A parse error carries the path in front, as an open error does.
    EXPECT_EQ(runUpdate(ok, ok, dir.write("n", std::string("a\0", 2)), false).err.message(),
              dir.path("n") + ": zero byte in line 1");
}

TEST(SaveIni, ReplacesByRenameKeepingModeAndOwner) {
    TempDir dir;
    std::string path = dir.write("module.ini", "a=1\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Giving a file to another owner needs root rights, so the test has to run with them. The ids
    // need not belong to real accounts.
    ASSERT_EQ(::chown(path.c_str(), 123, 456), 0);
    struct stat before;
    ::stat(path.c_str(), &before);
    auto f = IniFile::parse("a=2\n").value;
    ASSERT_FALSE(saveIni(f, path, false));
    struct stat after;
    ::stat(path.c_str(), &after);
    EXPECT_EQ(readAll(path), "a=2\n");
    // The mask cuts off the file type bits and leaves the permissions.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, 123u);
    EXPECT_EQ(after.st_gid, 456u);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took its place
    // Nothing left behind in the directory.
    int entries = 0;
    // Each regular file adds one, so a leftover temporary file would make the count 2.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

TEST(SaveIni, LinkStaysAndItsTargetIsReplaced) {
    TempDir dir;
    std::string target = dir.write("real.ini", "a=1\n");
    std::string link = dir.path("link.ini");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_FALSE(saveIni(IniFile::parse("a=3\n").value, link, false));
    struct stat st;
    // Uses lstat because stat would follow the link and describe its target.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readAll(target), "a=3\n");
}

TEST(SaveIni, UnrepresentableValueChangesNothing) {
    TempDir dir;
    std::string path = dir.write("module.ini", "a=1\n");
    IniFile f = IniFile::parse("a=1\n").value;
    // Written as it stands, this value would add a second line that the module reads as key "y".
    f.set("a", "x\ny=1");
    EXPECT_TRUE(saveIni(f, path, false));
    EXPECT_EQ(readAll(path), "a=1\n");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

TEST(Report, DifferencesFromTheDefaults) {
    TempDir dir;
    std::string old = dir.write("old", "a=1\nz=9\nsame=1\n");
    std::string cur = dir.write("cur", "a=2\nsame=1\nextra=\n[s]\nz=0\n");
    auto difs = runCheckAndReport(old, cur);
    // The entries come in key order. "same" is equal and left out; "extra" is listed though both
    // its values are empty, because the old file lacks the key; "z" counts as missing, since its
    // only line in the current file lies inside [s].
    std::vector<keyDif> expected = {{"a", "1", "2"}, {"extra", "", ""}, {"z", "9", ""}};
    EXPECT_EQ(difs, expected);
    EXPECT_EQ("Configs differ: " + describeDifferences(difs),
              "Configs differ: key: a, default value: 1, current value: 2|key: extra, default value: , "
              "current value: "
              "|key: z, default value: 9, current value: ");
    EXPECT_TRUE(runCheckAndReport(old, old).empty());
    // A file that cannot be opened, on either side, gives an empty list, the same result as two
    // equal files.
    EXPECT_TRUE(runCheckAndReport(old, dir.path("missing")).empty());
    EXPECT_TRUE(runCheckAndReport(dir.path("missing"), cur).empty());
}

TEST(IniblendFlags, UsageAndDefaults) {
    arguments a;
    // Both parseFlags calls share this stream. The exact comparison at the end therefore also
    // proves that the first call, without arguments, printed nothing.
    std::ostringstream out;
    ASSERT_EQ(parseFlags("iniblend", {}, a, out), vexa::maint::ParseOutcome::ok);
    EXPECT_EQ(a.oldPath, "/usr/share/vexa-php-opts/.default.module.ini");
    EXPECT_EQ(a.curPath, "/usr/share/vexa-php-opts/module.ini");
    EXPECT_EQ(a.newPath, "/var/zentrix/files/tavrin/module.ini");
    EXPECT_FALSE(a.isUpdate || a.isPrettyFormat || a.isRemoveKeys);
    EXPECT_EQ(parseFlags("iniblend", {"-help"}, a, out), vexa::maint::ParseOutcome::help);
    EXPECT_EQ(
        out.str(),
        "Usage of iniblend:\n"
        "  -cur string\n    \tPath to module.ini file (default \"/usr/share/vexa-php-opts/module.ini\")\n"
        "  -new string\n    \tPath to new (downloaded) default ini file (default "
        "\"/var/zentrix/files/tavrin/module.ini\")\n"
        "  -old string\n    \tPath to default ini file (default "
        "\"/usr/share/vexa-php-opts/.default.module.ini\")\n"
        "  -pretty\n    \tFormat output of ini file to align '=' sign with spaces\n"
        "  -remove-keys\n    \tRemove keys that the new config file no longer has\n"
        "  -sentry_dsn string\n    \tSentry data source name\n"
        "  -update\n    \tUpdate module.ini with values from new config file\n");
}

}  // namespace
}  // namespace iniblend
