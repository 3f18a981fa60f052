/*
 * Checks the package managers for RHEL-like and Debian-like systems without running any package
 * tool. NewPackageManager picks the class from the OS id, and a recording commander takes the
 * place of the real one: it stores each command and returns the answer a test queued. One group of
 * tests compares the exact commands, others feed sample tool output to the parsers or check the
 * error texts. Install times come from rpm output on one family and from a file's modification
 * time on the other.
 */
#include "maintenance/updwarden/packagemanager/packagemanager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "maintenance/common/record_scanner.h"
#include "maintenance/updwarden/packagemanager/debianlike.h"
#include "maintenance/updwarden/packagemanager/rhel.h"
#include "tests/maintenance/recording_commander.h"
#include "tests/maintenance/test_util.h"

namespace updwarden::packagemanager {
namespace {

using testing::RecordedCommand;
using testing::RecordingCommander;

// The last field holds either the expected family or the whole error message, so a single
// comparison covers both outcomes.
struct KindCase {
    const char* label;
    vexa::maint::OsInfo os;
    const char* kind;  // "rhel", "debian" or the error text
};

class ChooseKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(ChooseKind, FromTheOsId) {
    const KindCase& c = GetParam();
    auto pm = NewPackageManager("p", {}, c.os, std::make_shared<RecordingCommander>());
    // The error is looked at first, because the manager pointer is of use only when there is none.
    // The "?" at the end makes a manager of an unexpected class fail the comparison.
    std::string kind = pm.err                                                    ? pm.err.message()
                       : dynamic_cast<RhelPackageManager*>(pm.value.get())       ? "rhel"
                       : dynamic_cast<DebianLikePackageManager*>(pm.value.get()) ? "debian"
                                                                                 : "?";
    EXPECT_EQ(kind, c.kind);
}

// Ids match without regard to case, as AlmaLinux and Ubuntu show. With no ID in the map the
// message ends right after the colon.
INSTANTIATE_TEST_SUITE_P(Table, ChooseKind,
                         ::testing::Values(KindCase{"rocky", {{"ID", "rocky"}}, "rhel"},
                                           KindCase{"centos", {{"ID", "centos"}}, "rhel"},
                                           KindCase{"almalinux", {{"ID", "AlmaLinux"}}, "rhel"},
                                           KindCase{"norwel", {{"ID", "norwel"}}, "rhel"},
                                           KindCase{"ubuntu", {{"ID", "Ubuntu"}}, "debian"},
                                           KindCase{"debian", {{"ID", "debian"}}, "debian"},
                                           KindCase{"arch", {{"ID", "arch"}}, "unsupported OS: arch"},
                                           KindCase{"none", {}, "unsupported OS: "}),
                         [](const auto& info) { return std::string(info.param.label); });

// Each case calls one method and ignores its result, since only the recorded command matters here.
struct CommandCase {
    const char* label;
    const char* family;  // "debian" or "rhel"
    std::vector<std::string> deps;
    std::function<void(PackageManager&)> call;
    RecordedCommand expected;
};

class ExactCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ExactCommands, RunsTheToolWithTheseArguments) {
    const CommandCase& c = GetParam();
    auto rec = std::make_shared<RecordingCommander>();
    vexa::maint::OsInfo os = {{"ID", std::string(c.family) == "rhel" ? "rocky" : "debian"}};
    auto pm = NewPackageManager("zentrix-php-vexa", c.deps, os, rec);
    ASSERT_FALSE(pm.err);
    c.call(*pm.value);
    // The method must run exactly one command, and this check also guards the index in the next
    // line.
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0], c.expected);
}

// The dependencies are passed in the query cases too, which shows that queries name the main
// package alone.
const std::vector<std::string> kAB = {"a", "b"};
const char kPkg[] = "zentrix-php-vexa";

// A downgrade pins the package and its dependencies to the same version, joined with "=" for
// apt-get and with "-" for yum. The "-y" answers the tools' prompts, as nobody is there to do so.
// With "--quiet=0" apt-cache also prints its notices when the output is not a terminal, and the
// parser needs the one about a package that cannot be located.
INSTANTIATE_TEST_SUITE_P(
    Table, ExactCommands,
    ::testing::Values(CommandCase{"deb_current",
                                  "debian",
                                  kAB,
                                  [](PackageManager& p) { p.CurrentVersion(); },
                                  {"dpkg-query", {"--showformat=${Version}", "--show", kPkg}}},
                      CommandCase{"deb_latest",
                                  "debian",
                                  kAB,
                                  [](PackageManager& p) { p.LatestAvailableVersion(); },
                                  {"apt-cache", {"policy", "--quiet=0", kPkg}}},
                      CommandCase{"deb_update",
                                  "debian",
                                  kAB,
                                  [](PackageManager& p) { p.UpdatePackage(); },
                                  {"apt-get", {"install", kPkg, "a", "b", "-y"}}},
                      CommandCase{"deb_update_no_deps",
                                  "debian",
                                  {},
                                  [](PackageManager& p) { p.UpdatePackage(); },
                                  {"apt-get", {"install", kPkg, "-y"}}},
                      CommandCase{"deb_downgrade",
                                  "debian",
                                  kAB,
                                  [](PackageManager& p) { p.DowngradeToVersion("1.2-3"); },
                                  {"apt-get",
                                   {"install", "zentrix-php-vexa=1.2-3", "a=1.2-3", "b=1.2-3",
                                    "--allow-downgrades", "-y"}}},
                      CommandCase{"rhel_current",
                                  "rhel",
                                  kAB,
                                  [](PackageManager& p) { p.CurrentVersion(); },
                                  {"rpm", {"-q", "--queryformat=%{VERSION}-%{RELEASE}", kPkg}}},
                      CommandCase{"rhel_latest",
                                  "rhel",
                                  kAB,
                                  [](PackageManager& p) { p.LatestAvailableVersion(); },
                                  {"yum", {"list", "available", kPkg}}},
                      CommandCase{"rhel_update",
                                  "rhel",
                                  kAB,
                                  [](PackageManager& p) { p.UpdatePackage(); },
                                  {"yum", {"install", kPkg, "a", "b", "-y"}}},
                      CommandCase{
                          "rhel_downgrade",
                          "rhel",
                          kAB,
                          [](PackageManager& p) { p.DowngradeToVersion("1.2-3"); },
                          {"yum", {"downgrade", "zentrix-php-vexa-1.2-3", "a-1.2-3", "b-1.2-3", "-y"}}},
                      CommandCase{"rhel_install_time",
                                  "rhel",
                                  kAB,
                                  [](PackageManager& p) { p.PackageLastInstallTime(); },
                                  {"rpm", {"-q", "--qf", "%{INSTALLTIME}", kPkg}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NameAndDeps, PinsEveryArgument) {
    // The names are not filtered: an empty dependency still gives an entry, "=1.0". An empty list
    // stays empty.
    auto [pkg, deps] = nameAndDepsWithVersion("p", "1.0", "=", {"x", ""});
    EXPECT_EQ(pkg, "p=1.0");
    EXPECT_EQ(deps, (std::vector<std::string>{"x=1.0", "=1.0"}));
    EXPECT_TRUE(nameAndDepsWithVersion("p", "1.0", "-", {}).second.empty());
}

// Used for both the apt and the yum parser. An empty error text means that the parse must succeed,
// even where the version is empty too.
struct ParseCase {
    const char* label;
    const char* output;
    const char* version;
    const char* error;
};

class AptPolicy : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AptPolicy, CandidateVersion) {
    auto r = parseAptCachePolicy(GetParam().output);
    EXPECT_EQ(r.value, GetParam().version);
    EXPECT_EQ(r.err.message(), GetParam().error);
}

// A missing candidate line gives an empty version without an error, while apt's "(none)" is passed
// on as if it were a version. The notice about an unknown package becomes the error, in lower
// case.
INSTANTIATE_TEST_SUITE_P(
    Table, AptPolicy,
    ::testing::Values(ParseCase{"indented", "zentrix-php-vexa:\n  Installed: 8.6.0-1\n  Candidate: 8.7.0-1\n",
                                "8.7.0-1", ""},
                      ParseCase{"none", "p:\n  Installed: (none)\n  Candidate: (none)\n", "(none)", ""},
                      // The version keeps its letters; only the label ignores case.
                      ParseCase{"keeps_case", "p:\n  CANDIDATE:   8.7.0-RC1~Beta  \n", "8.7.0-RC1~Beta", ""},
                      ParseCase{"no_candidate", "p:\n  Installed: 1\n", "", ""},
                      ParseCase{"not_found", "N: Unable to locate package Zentrix-X\n", "",
                                "n: unable to locate package zentrix-x"},
                      ParseCase{"empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(AptPolicy, OverlongLineEndsWithTheReaderError) {
    // The line of 70,000 characters is longer than the 64 KiB a record may have, so the candidate
    // line behind it is not reached and the reader's error is returned.
    std::string out = "p:\n" + std::string(70000, 'x') + "\n  Candidate: 1\n";
    auto r = parseAptCachePolicy(out);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(r.err.message(), vexa::maint::kRecordTooLong);
}

class YumList : public ::testing::TestWithParam<ParseCase> {};

// The version is the second field of the line after the heading.
TEST_P(YumList, VersionAfterTheHeading) {
    auto r = parseYumList(GetParam().output);
    EXPECT_EQ(r.value, GetParam().version);
    EXPECT_EQ(r.err.message(), GetParam().error);
}

// The heading matches in lower case as well. A missing heading, no line after it or a line with
// one field each give an empty version and no error.
INSTANTIATE_TEST_SUITE_P(
    Table, YumList,
    ::testing::Values(
        ParseCase{"normal",
                  "Loaded plugins: x\nAvailable Packages\nzentrix-php-vexa.x86_64   8.7.0-1.el9   repo\n",
                  "8.7.0-1.el9", ""},
        ParseCase{"one_field", "available packages\nzentrix-php-vexa.x86_64\n", "", ""},
        ParseCase{"no_heading", "zentrix 1 repo\n", "", ""},
        ParseCase{"heading_last", "Available Packages\n", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Both managers share one recorder, so an answer goes to whichever is called next. The recorder
// must stay the first member, because members are initialised in the order of declaration and the
// other two copy its pointer.
struct Fixture {
    std::shared_ptr<RecordingCommander> rec = std::make_shared<RecordingCommander>();
    std::unique_ptr<PackageManager> deb =
        std::make_unique<DebianLikePackageManager>(PackageManagerFields{"pkg", {"dep"}, rec}, "/nonexistent");
    std::unique_ptr<PackageManager> rhel =
        std::make_unique<RhelPackageManager>(PackageManagerFields{"pkg", {"dep"}, rec});
};

TEST(PackageManagerErrors, CarryNameOutputAndCause) {
    Fixture f;
    // Blanks and the line end around the tool's output are trimmed from the version.
    f.rec->answer(" 1.0-1 \n");
    EXPECT_EQ(f.deb->CurrentVersion().value, "1.0-1");
    f.rec->answer("dpkg-query: no packages found", "exit status 1");
    EXPECT_EQ(f.deb->CurrentVersion().err.message(),
              "failed to get version of pkg: output: dpkg-query: no packages found, error: exit status 1");
    f.rec->answer("E: oops", "exit status 100");
    EXPECT_EQ(f.deb->UpdatePackage().message(), "failed install pkg: output E: oops, error: exit status 100");
    // Each call uses up one answer, so it is queued again for the next call.
    f.rec->answer("E: oops", "exit status 100");
    // On Debian a failed downgrade has the same wording as a failed install, as both go through
    // "apt-get install". The RHEL manager has a text of its own for it.
    EXPECT_EQ(f.deb->DowngradeToVersion("1").message(),
              "failed install pkg: output E: oops, error: exit status 100");
    f.rec->answer("boom", "signal: killed");
    EXPECT_EQ(f.deb->LatestAvailableVersion().err.message(),
              "failed to get package info pkg, output: boom, error: signal: killed");
    f.rec->answer("x", "exit status 1");
    EXPECT_EQ(f.rhel->DowngradeToVersion("1").message(),
              "failed to downgrade pkg: output x, error: exit status 1");
    f.rec->answer("x", "exit status 1");
    EXPECT_EQ(f.rhel->UpdatePackage().message(), "failed install pkg: output x, error: exit status 1");
    f.rec->answer("x", "exit status 1");
    EXPECT_EQ(f.rhel->CurrentVersion().err.message(),
              "failed to get version of pkg: output: x, error: exit status 1");
    // yum also exits with 1 when there is just nothing to list. This output is turned into
    // ErrNoNewerVersion, so that callers can tell it from a real failure such as the next one,
    // which has the same exit status.
    f.rec->answer("Error: No matching Packages to list\n", "exit status 1");
    EXPECT_TRUE(f.rhel->LatestAvailableVersion().err.is(ErrNoNewerVersion));
    f.rec->answer("Error: repo down\n", "exit status 1");
    EXPECT_EQ(f.rhel->LatestAvailableVersion().err.message(),
              "failed to get package info pkg: output: Error: repo down\n, error: exit status 1");
    // No answer is queued, since the Debian manager looks at the package's list file instead of
    // running a command.
    EXPECT_EQ(f.deb->PackageLastInstallTime().err.message(),
              "stat /nonexistent/pkg.list: no such file or directory");
}

TEST(RhelInstallTime, ReadsSecondsAndRefusesTheRest) {
    // Zero and negative numbers parse but are refused as times. The biggest 64-bit number is
    // accepted and capped to what a nanosecond clock holds, 9223372036 whole seconds. One digit
    // more no longer parses and gives the range error.
    struct Case {
        const char* output;
        const char* error;
        int64_t seconds;
    } cases[] = {
        {"1700000000\n", "", 1700000000},
        {"0", "invalid time pkg: 0", 0},
        // Past the clock's range: the latest second it holds.
        {"9223372036854775807", "", INT64_MAX / 1000000000},
        {"-5", "invalid time pkg: -5", 0},
        {"abc", "failed to convert time pkg: strconv.ParseInt: parsing \"abc\": invalid syntax", 0},
        {"99999999999999999999",
         "failed to convert time pkg: strconv.ParseInt: parsing \"99999999999999999999\": value out of range",
         0},
    };
    for (const Case& c : cases) {
        // A new fixture for each case keeps answers and recorded calls from carrying over.
        Fixture f;
        f.rec->answer(c.output);
        auto r = f.rhel->PackageLastInstallTime();
        EXPECT_EQ(r.err.message(), c.error) << c.output;
        if (!*c.error) {
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r.value.time_since_epoch()).count(),
                      c.seconds);
        }
    }
    Fixture f;
    // The exit status is checked before the output is parsed, so the message shows rpm's text
    // rather than a failed conversion.
    f.rec->answer("package pkg is not installed", "exit status 1");
    EXPECT_EQ(f.rhel->PackageLastInstallTime().err.message(),
              "failed to query package: package pkg is not installed, error: exit status 1");
}

TEST(DebianInstallTime, IsTheListFileModificationTime) {
    // The first case shows that nanoseconds are kept. In the second, 10,000,000,000 seconds would
    // be 10^19 nanoseconds, more than the 9.22 * 10^18 that 64 bits hold.
    struct Case {
        timespec mtime;
        int64_t nanos;
    } cases[] = {
        {{1700000000, 500}, 1700000000000000500},
        // A far-future time (year 2286) saturates at the latest point the clock holds.
        {{10000000000, 0}, INT64_MAX},
    };
    for (const Case& c : cases) {
        vexa::maint::testing::TempDir dir;
        // The file is the package name plus ".list" in the directory handed to the manager. It
        // must exist before its times can be set.
        std::string list = dir.write("pkg.list", "/usr/lib/x\n");
        // utimensat takes the access time first and the modification time second, and both are set
        // alike.
        timespec times[2] = {c.mtime, c.mtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, list.c_str(), times, 0), 0);
        DebianLikePackageManager pm(PackageManagerFields{"pkg", {}, std::make_shared<RecordingCommander>()},
                                    dir.path());
        auto r = pm.PackageLastInstallTime();
        ASSERT_FALSE(r.err);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(r.value.time_since_epoch()).count(),
                  c.nanos)
            << c.mtime.tv_sec;
    }
}

}  // namespace
}  // namespace updwarden::packagemanager
