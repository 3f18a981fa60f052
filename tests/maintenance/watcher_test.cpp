#include "maintenance/updwarden/watcher.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "maintenance/common/files.h"
#include "maintenance/common/logger.h"
#include "tests/maintenance/recording_transport.h"
#include "maintenance/updwarden/reporting.h"
#include "tests/maintenance/test_util.h"
#include "maintenance/updwarden/trigger/ossec.h"
#include "maintenance/updwarden/utils/utils.h"

namespace updwarden {
namespace {

using namespace std::chrono;
using packagemanager::TimePoint;
using vexa::maint::Result;
using vexa::maint::testing::readAll;
using vexa::maint::testing::recordReports;
using vexa::maint::testing::TempDir;

class FakePackageManager : public packagemanager::PackageManager {
  public:
    Result<std::string> CurrentVersion() override {
        calls.push_back("current");
        return current;
    }
    Error DowngradeToVersion(const std::string& v) override {
        calls.push_back("downgrade " + v);
        return downgradeErr;
    }
    std::string GetPackageName() const override { return "zentrix-php-vexa"; }
    Result<std::string> LatestAvailableVersion() override {
        calls.push_back("latest");
        return latest;
    }
    Result<TimePoint> PackageLastInstallTime() override {
        calls.push_back("installtime");
        return installed;
    }
    Error UpdatePackage() override {
        calls.push_back("update");
        return updateErr;
    }
    Result<std::string> current{"1.0-1", {}};
    Result<std::string> latest{"1.1-1", {}};
    Result<TimePoint> installed;
    Error updateErr, downgradeErr;
    std::vector<std::string> calls;
};

class WatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vexa::maint::Logger::instance().setSink(
            [this](const std::string& l) { logs.push_back(l.substr(20)); });
        reports = recordReports();
        rollback = dir.path("rollback_version");
        downgraded = dir.path("downgrade_version");
    }
    void TearDown() override { vexa::maint::Logger::instance().setSink(nullptr); }
    std::vector<std::string> reportTexts() const {
        std::vector<std::string> out;
        for (const auto& e : reports->events) out.push_back(vexa::maint::testing::exceptionText(e));
        return out;
    }
    TempDir dir;
    FakePackageManager pm;
    std::vector<std::string> logs;
    std::shared_ptr<vexa::maint::testing::RecordingTransport> reports;
    std::string rollback, downgraded;
};

TEST_F(WatcherTest, UpdateInstallsAndRemembersTheReplacedVersion) {
    ASSERT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(pm.calls, (std::vector<std::string>{"current", "latest", "update"}));
    EXPECT_EQ(readAll(rollback), "1.0-1");
    struct stat st;
    ASSERT_EQ(::stat(rollback.c_str(), &st), 0);
}

TEST_F(WatcherTest, UpdateSkipsTheInstalledAndTheDowngradedVersion) {
    pm.latest.value = "1.0-1";
    ASSERT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "skipping update: latest version of zentrix-php-vexa is installed: 1.0-1\n"}));
    pm.latest.value = "1.1-1";
    dir.write("downgrade_version", " 1.1-1\n");
    logs.clear();
    ASSERT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(
        logs,
        (std::vector<std::string>{"skipping update: available version == downgraded version: 1.1-1\n"}));
    EXPECT_EQ(std::count(pm.calls.begin(), pm.calls.end(), "update"), 0);
}

TEST_F(WatcherTest, NewerThanTheDowngradedVersionInstallsAndClearsTheMark) {
    dir.write("downgrade_version", "1.1-1");
    pm.latest.value = "1.2-1";
    ASSERT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(pm.calls.back(), "update");
    EXPECT_EQ(vexa::maint::pathStatus(downgraded), ENOENT);
    EXPECT_EQ(readAll(rollback), "1.0-1");
}

TEST_F(WatcherTest, UpdateErrorsAndNoNewerVersion) {
    pm.latest = {"", packagemanager::ErrNoNewerVersion};
    EXPECT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(logs.back(), "skipping update: latest version of zentrix-php-vexa installed: 1.0-1\n");
    pm.latest = {"", Error::make("repo down")};
    EXPECT_EQ(update(rollback, downgraded, pm).message(),
              "failed to get latest available version: repo down");
    pm.latest = {"", {}};
    EXPECT_EQ(update(rollback, downgraded, pm).message(), "failed to get latest available version");
    pm.latest = {"2", {}};
    pm.updateErr = Error::make("failed install x");
    EXPECT_EQ(update(rollback, downgraded, pm).message(), "failed to update package: failed install x");
    EXPECT_EQ(vexa::maint::pathStatus(rollback), ENOENT);
}

TEST_F(WatcherTest, NoCurrentVersionUpdatesWithoutRollbackFile) {
    pm.current = {"", Error::make("not installed")};
    ASSERT_FALSE(update(rollback, downgraded, pm));
    EXPECT_EQ(logs.front(), "failed to get version: not installed\n");
    EXPECT_EQ(pm.calls.back(), "update");
    EXPECT_EQ(vexa::maint::pathStatus(rollback), ENOENT);
}

TEST_F(WatcherTest, UnwritableRollbackFileIsReportedButTheUpdateCounts) {
    std::string bad = dir.path("no/such/dir/rollback_version");
    ASSERT_FALSE(update(bad, downgraded, pm));
    ASSERT_EQ(reportTexts().size(), 1u);
    EXPECT_EQ(reportTexts()[0],
              "failed to write rollback version to " + bad + ": open " + bad + ": no such file or directory");
}

TEST_F(WatcherTest, DowngradeReinstallsTheRollbackVersionAndMarksTheBadOne) {
    dir.write("rollback_version", "0.9-1\n");
    ASSERT_FALSE(downgrade(rollback, downgraded, pm));
    EXPECT_EQ(pm.calls, (std::vector<std::string>{"current", "downgrade 0.9-1"}));
    EXPECT_EQ(readAll(downgraded), "1.0-1");
    // A second rollback does nothing while the mark exists.
    pm.calls.clear();
    ASSERT_FALSE(downgrade(rollback, downgraded, pm));
    EXPECT_TRUE(pm.calls.empty());
    EXPECT_EQ(logs.back(), "package has been already downgraded\n");
}

TEST_F(WatcherTest, DowngradeRefusals) {
    EXPECT_EQ(downgrade(rollback, downgraded, pm).message(),
              "failed to read " + rollback + ": open " + rollback + ": no such file or directory");
    dir.write("rollback_version", "\n");
    EXPECT_EQ(downgrade(rollback, downgraded, pm).message(), "missing rollback version in " + rollback);
    dir.write("rollback_version", "1.0-1");
    EXPECT_FALSE(downgrade(rollback, downgraded, pm));
    EXPECT_EQ(logs.back(), "skipping downgrade: current version == rollback version: 1.0-1\n");
    dir.write("rollback_version", "0.9");
    pm.downgradeErr = Error::make("failed install x");
    EXPECT_EQ(downgrade(rollback, downgraded, pm).message(), "failed to downgrade: failed install x");
    EXPECT_EQ(vexa::maint::pathStatus(downgraded), ENOENT);
    pm.current = {"", Error::make("gone")};
    EXPECT_EQ(downgrade(rollback, downgraded, pm).message(), "failed to get version: gone");
}

class SegfaultCheckTest : public WatcherTest {
  protected:
    void SetUp() override {
        WatcherTest::SetUp();
        saved = trigger::timeNow;
        trigger::timeNow = [] { return TimePoint(seconds(kNow)); };
    }
    void TearDown() override {
        trigger::timeNow = saved;
        WatcherTest::TearDown();
    }
    static constexpr int64_t kNow = 1800000000;
    std::function<TimePoint()> saved;
};

TEST_F(SegfaultCheckTest, CountsAlertsSinceTheInstall) {
    std::string log;
    for (int64_t at : {kNow - 7200, kNow - 1800, kNow - 60, kNow - 30})
        log += "** Alert " + std::to_string(at) + ": Rule: 1010 segfault vexa.so\n";
    std::string path = dir.write("alerts.log", log);
    pm.installed = {TimePoint(seconds(kNow - 3600)), {}};
    auto r = checkAndCountSegfaults(pm, 2, hours(48), path);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.count, 3u);
    EXPECT_TRUE(r.triggered);
}

TEST_F(SegfaultCheckTest, OldInstallIsNotExaminedAndErrorsAreWrapped) {
    pm.installed = {TimePoint(seconds(kNow - 49 * 3600)), {}};
    auto old = checkAndCountSegfaults(pm, 0, hours(48), dir.path("missing.log"));
    EXPECT_FALSE(old.err);  // the missing log was never opened
    EXPECT_FALSE(old.triggered);
    pm.installed = {TimePoint(seconds(kNow + 10)), {}};
    EXPECT_EQ(checkAndCountSegfaults(pm, 0, hours(48), dir.path("missing.log")).err.message(),
              "invalid triggerTimeFrame: -10s");
    pm.installed = {{}, Error::make("stat x: no such file or directory")};
    EXPECT_EQ(checkAndCountSegfaults(pm, 0, hours(48)).err.message(),
              "failed to get package install time: stat x: no such file or directory");
    pm.installed = {TimePoint(seconds(kNow - 60)), {}};
    EXPECT_EQ(checkAndCountSegfaults(pm, 0, hours(48), dir.path("missing.log")).err.message(),
              "failed to read ossec log: open " + dir.path("missing.log") + ": no such file or directory");
}

struct PidCase {
    const char* label;
    std::string content;  // "LIVE" and "DEAD" stand for such pids
    bool running;
};

class PidFileContent : public ::testing::TestWithParam<PidCase> {};

pid_t deadPid() {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_P(PidFileContent, StaleUnlessALiveProcessIsNamed) {
    TempDir dir;
    std::string text = GetParam().content;
    if (auto at = text.find("LIVE"); at != std::string::npos) text.replace(at, 4, std::to_string(::getpid()));
    if (auto at = text.find("DEAD"); at != std::string::npos) text.replace(at, 4, std::to_string(deadPid()));
    EXPECT_EQ(isProcessRunning(dir.write("pid", text)), GetParam().running);
}

INSTANTIATE_TEST_SUITE_P(Table, PidFileContent,
                         ::testing::Values(PidCase{"live", "LIVE", true},
                                           PidCase{"live_with_line_end", "LIVE\n", true},
                                           PidCase{"live_with_blanks", "  LIVE \r\n", true},
                                           PidCase{"dead", "DEAD", false}, PidCase{"empty", "", false},
                                           PidCase{"blank", " \n", false}, PidCase{"garbage", "12ab", false},
                                           PidCase{"cut_after_crash", std::string("\0\0", 2), false},
                                           PidCase{"zero", "0", false}, PidCase{"negative", "-1", false},
                                           PidCase{"huge", "99999999999999999999", false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(PidFile, MissingFileIsCreatedWithOwnPid) {
    TempDir dir;
    std::string path = dir.path("u.pid");
    ASSERT_FALSE(writePidFile(path, seconds(1), seconds(10), isProcessRunning));
    EXPECT_EQ(readAll(path), std::to_string(::getpid()));
    struct stat st;
    ::stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
}

TEST(PidFile, UnreadableFileCountsAsHeld) {
    TempDir dir;
    EXPECT_TRUE(isProcessRunning(dir.path()));  // a directory cannot be read as a pid file
}

TEST(PidFile, StaleFileIsReplaced) {
    TempDir dir;
    std::string path = dir.write("u.pid", "");
    ASSERT_FALSE(writePidFile(path, seconds(1), seconds(10), isProcessRunning));
    EXPECT_EQ(readAll(path), std::to_string(::getpid()));
}

TEST(PidFile, LiveHolderMakesTheWaitTimeOutOnTime) {
    TempDir dir;
    std::string path = dir.write("u.pid", "1\n");
    auto start = steady_clock::now();
    // A poll interval far beyond the time-out must not stretch the wait.
    Error e = writePidFile(path, milliseconds(200), seconds(10), [](const std::string&) { return true; });
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    EXPECT_EQ(e.message(), "Failed to acquire lock file at " + path + " in 200ms");
    EXPECT_EQ(readAll(path), "1\n");
}

TEST(PidFile, HolderThatEndsDuringTheWaitIsTakenOver) {
    TempDir dir;
    std::string path = dir.write("u.pid", "1");
    int polls = 0;
    ASSERT_FALSE(
        writePidFile(path, seconds(5), milliseconds(10), [&](const std::string&) { return ++polls < 4; }));
    EXPECT_EQ(readAll(path), std::to_string(::getpid()));
}

TEST(PidFile, FileRemovedDuringTheWaitIsCreated) {
    TempDir dir;
    std::string path = dir.write("u.pid", "1");
    int polls = 0;
    ASSERT_FALSE(writePidFile(path, seconds(5), milliseconds(10), [&](const std::string& p) {
        if (++polls == 3) ::unlink(p.c_str());
        return true;
    }));
    EXPECT_EQ(readAll(path), std::to_string(::getpid()));
}

TEST(UpdwardenFlags, UsageListingAndDefaults) {
    Options o;
    std::ostringstream out;
    EXPECT_EQ(parseFlags("updwarden", {"-h"}, o, out), vexa::maint::ParseOutcome::help);
    EXPECT_EQ(
        out.str(),
        "Usage of updwarden:\n"
        "  -dependencies value\n    \tPackage Dependency list separated by ',' (default zentrix-php-daemon)\n"
        "  -logging\n    \tEnable syslog logging\n"
        "  -noop\n    \tDo not perform any system modification action\n"
        "  -package string\n    \tPackage Name (default \"zentrix-php-vexa\")\n"
        "  -pidfile string\n    \tpid file for the running binary (default \"/var/run/updwarden.pid\")\n"
        "  -pidfile-timeout duration\n    \ttime to wait until pid file can be acquired (default 5m0s)\n"
        "  -sentrydsn string\n    \tSentry data source\n"
        "  -threshold uint\n    \tThreshold after which downgrade and firing sentry exception occurs "
        "(default 50)\n"
        "  -timeframe duration\n    \tTimeframe in which segfaults are accounted for (default 48h0m0s)\n"
        "  -update\n    \tUpdate\n");
}

TEST(UpdwardenFlags, DependencyListSplitsAtEveryComma) {
    struct Case {
        std::string value;
        std::vector<std::string> deps;
    } cases[] = {{"a,b", {"a", "b"}}, {"a, b", {"a", " b"}}, {"", {""}}, {"a,,b", {"a", "", "b"}}};
    for (const Case& c : cases) {
        Options o;
        std::ostringstream out;
        ASSERT_EQ(parseFlags("updwarden", {"-dependencies=" + c.value}, o, out),
                  vexa::maint::ParseOutcome::ok);
        EXPECT_EQ(o.dependencies, c.deps) << c.value;
    }
    Options o;
    std::ostringstream out;
    ASSERT_EQ(parseFlags("updwarden", {"-threshold", "3", "-timeframe=1h", "-update", "-pidfile-timeout=5s"},
                         o, out),
              vexa::maint::ParseOutcome::ok);
    EXPECT_EQ(o.threshold, 3u);
    EXPECT_EQ(o.timeframe, hours(1));
    EXPECT_TRUE(o.update);
    EXPECT_EQ(o.pidfileTimeout, seconds(5));
    EXPECT_EQ(o.package, "zentrix-php-vexa");
}

TEST(UpdwardenReporting, TagFileMembersBecomeTagsOverTheOsTag) {
    TempDir dir;
    auto transport = std::make_shared<vexa::maint::testing::RecordingTransport>();
    vexa::maint::currentHub() = vexa::maint::SentryHub();
    std::string tags =
        dir.write(".sentry_tags", R"({"os": "custom", "region": 7, "beta": true, "dc": "fra"})");
    ASSERT_FALSE(
        sentryInit("http://k@127.0.0.1:9/8", {{"ID", "Debian"}, {"VERSION_ID", "12"}}, tags, transport));
    reportToSentry(Error::make("boom"));
    ASSERT_EQ(transport->events.size(), 1u);
    auto t = transport->events[0]["tags"];
    EXPECT_EQ(t["os"], "custom");
    EXPECT_EQ(t["region"], "7");
    EXPECT_EQ(t["beta"], "true");
    EXPECT_EQ(t["dc"], "fra");

    vexa::maint::currentHub() = vexa::maint::SentryHub();
    ASSERT_FALSE(sentryInit("http://k@127.0.0.1:9/8", {{"ID", "Debian"}, {"VERSION_ID", "12"}},
                            dir.path("none"), transport));
    reportToSentry(Error::make("boom"));
    EXPECT_EQ(transport->events[1]["tags"]["os"], "debian 12");
    EXPECT_EQ(sentryInit("nonsense", {}, dir.path("none"), transport).message(),
              "failed to init sentry: DsnParseError: invalid scheme");
}

TEST(UpdwardenReporting, TagFileErrors) {
    TempDir dir;
    EXPECT_TRUE(utils::loadSentryTags(dir.path("none")).err);
    auto bad = utils::loadSentryTags(dir.write("bad", "{not json"));
    EXPECT_TRUE(bad.err);
    EXPECT_TRUE(bad.value.empty());
    EXPECT_TRUE(utils::loadSentryTags(dir.write("arr", "[1,2]")).err);
}

}  // namespace
}  // namespace updwarden
