/*
 * Holds the steps of a run: parse the flags, take the pid file as a lock, then update the package
 * or roll it back. Update and downgrade talk to each other through two files: the rollback file
 * names the version to return to, and the downgrade file names the version that was left. While
 * the downgrade file exists, downgrade does nothing and update skips the version it names;
 * installing another version removes it. The segfault check supplies the count and verdict for a
 * rollback.
 */
#include "maintenance/updwarden/watcher.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "maintenance/common/files.h"
#include "maintenance/common/logger.h"
#include "maintenance/common/text.h"
#include "maintenance/updwarden/reporting.h"
#include "maintenance/updwarden/trigger/ossec.h"
#include "maintenance/updwarden/utils/utils.h"

#ifndef VEXA_DEFAULT_SENTRY_DSN
#define VEXA_DEFAULT_SENTRY_DSN ""
#endif

namespace updwarden {

using vexa::maint::Logger;
using vexa::maint::pathStatus;
using vexa::maint::readFile;
using vexa::maint::trimSpace;

const char* defaultSentryDsn() {
    return VEXA_DEFAULT_SENTRY_DSN;
}

// Replaces the whole list, the default included, so with a repeated flag the last one wins. The
// list belongs to the caller and must outlive this object.
Error dependencies::set(const std::string& text) {
    *target_ = vexa::maint::splitAll(text, ',');
    return {};
}

std::string dependencies::toString() const {
    std::string out;
    for (size_t i = 0; i < target_->size(); ++i) out += (i ? " " : "") + (*target_)[i];
    return out;
}

vexa::maint::ParseOutcome parseFlags(const std::string& programName, const std::vector<std::string>& args,
                                     Options& o, std::ostream& errors) {
    vexa::maint::FlagSet flags(programName);
    flags.addString("package", &o.package, "zentrix-php-vexa", "Package Name");
    // addValue takes no default, so the list is filled before the flag is bound to it.
    o.dependencies = {"zentrix-php-daemon"};
    flags.addValue("dependencies", std::make_unique<dependencies>(&o.dependencies),
                   "Package Dependency list separated by ','");
    flags.addString("sentrydsn", &o.sentrydsn, defaultSentryDsn(), "Sentry data source");
    flags.addDuration("timeframe", &o.timeframe, std::chrono::hours(48),
                      "Timeframe in which segfaults are accounted for");
    flags.addUint("threshold", &o.threshold, 50,
                  "Threshold after which downgrade and firing sentry exception occurs");
    flags.addBool("logging", &o.logging, false, "Enable syslog logging");
    flags.addBool("update", &o.update, false, "Update");
    flags.addBool("noop", &o.noop, false, "Do not perform any system modification action");
    flags.addString("pidfile", &o.pidfile, paths::kDefaultPidFile, "pid file for the running binary");
    flags.addDuration("pidfile-timeout", &o.pidfileTimeout, std::chrono::minutes(5),
                      "time to wait until pid file can be acquired");
    return flags.parse(args, errors);
}

namespace {

Error createPidFile(const std::string& path) {
    return vexa::maint::createFileExclusive(path, std::to_string(::getpid()), 0644);
}

}  // namespace

// A file that cannot be read counts as held, so a lock is not taken over on a mere read error. If
// the file vanished in between, the next look in writePidFile finds it absent.
bool isProcessRunning(const std::string& path) {
    auto content = readFile(path);
    if (content.err) return true;
    // A crash or a full disk can leave an empty or cut file: that is no owner, and
    // treating it as one would lock every later run out.
    std::string_view text = trimSpace(content.value);
    int64_t pid = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole trimmed text must be one number in range: "1234" with a newline passes, "1234x" is
    // stale. A negative number parses but is turned down by ProcessExists.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    return utils::ProcessExists(pid);
}

// Tries once before the clock starts, so even a zero time-out can take a free or stale file; an
// error from that first creation is returned at once. Inside the loop a failed creation only leads
// to another look. With a 25 s time-out and a 10 s interval, the looks come at about 0, 10 and 20
// s, and the failure at 25 s.
Error writePidFile(const std::string& path, Duration timeout, Duration pollInterval,
                   const RunningTest& isRunning) {
    if (pathStatus(path) == ENOENT) return createPidFile(path);
    if (!isRunning(path)) {
        (void)vexa::maint::removeFile(path);
        return createPidFile(path);
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (pathStatus(path) == ENOENT) {
            if (!createPidFile(path)) return {};
        } else if (!isRunning(path)) {
            (void)vexa::maint::removeFile(path);
            if (!createPidFile(path)) return {};
        }
        // The time-out is kept even when it is shorter than the poll interval.
        std::this_thread::sleep_for(std::min<Clock::duration>(pollInterval, deadline - now));
    }
    return Error::make("Failed to acquire lock file at " + path + " in " +
                       vexa::maint::formatDuration(timeout));
}

Error update(const std::string& rollbackPath, const std::string& downgradePath,
             packagemanager::PackageManager& pm) {
    Logger& log = Logger::instance();
    auto current = pm.CurrentVersion();
    // An unknown current version does not stop the update; if it is empty, writeRollback leaves
    // the rollback file as it was.
    if (current.err) log.printf("failed to get version: {}", current.err.message());
    auto latest = pm.LatestAvailableVersion();
    if (latest.err) {
        if (latest.err.is(packagemanager::ErrNoNewerVersion)) {
            log.printf("skipping update: latest version of {} installed: {}", pm.GetPackageName(),
                       current.value);
            return {};
        }
        return Error::wrap("failed to get latest available version: " + latest.err.message(), latest.err);
    }
    // Tested before the comparison below, where two empty versions would pass for an installed
    // latest version.
    if (latest.value.empty()) return Error::make("failed to get latest available version");
    if (current.value == latest.value) {
        log.printf("skipping update: latest version of {} is installed: {}", pm.GetPackageName(),
                   current.value);
        return {};
    }
    // Saves the version read before the update, so going from 1.2 to 1.3 records 1.2. It runs only
    // after UpdatePackage succeeded, and a failed write is reported without turning the finished
    // update into an error.
    auto writeRollback = [&] {
        if (current.value.empty()) return;
        if (Error e = vexa::maint::writeFile(rollbackPath, current.value, 0644))
            reportToSentry(
                Error::wrap("failed to write rollback version to " + rollbackPath + ": " + e.message(), e));
    };
    auto downgraded = readFile(downgradePath);
    // Only a missing file means that no downgrade is on record. Another read error ends the run,
    // because the version to avoid is then unknown.
    if (downgraded.err && pathStatus(downgradePath) == ENOENT) {
        if (Error e = pm.UpdatePackage()) return Error::wrap("failed to update package: " + e.message(), e);
        writeRollback();
        return {};
    }
    if (downgraded.err)
        return Error::wrap("failed to read file " + downgradePath + ": " + downgraded.err.message(),
                           downgraded.err);
    // After a rollback from 1.3 to 1.2 the file holds 1.3: an available 1.3 is skipped, while 1.4
    // is installed.
    if (trimSpace(downgraded.value) == latest.value) {
        log.printf("skipping update: available version == downgraded version: {}", latest.value);
        return {};
    }
    if (Error e = pm.UpdatePackage()) return Error::wrap("failed to update package: " + e.message(), e);
    // With the file gone, a later downgrade is allowed again.
    if (Error e = vexa::maint::removeFile(downgradePath))
        reportToSentry(Error::wrap("failed to remove file " + downgradePath + ": " + e.message(), e));
    writeRollback();
    return {};
}

Error downgrade(const std::string& rollbackPath, const std::string& downgradePath,
                packagemanager::PackageManager& pm) {
    Logger& log = Logger::instance();
    // Allows one downgrade until an update removes the file, so repeated checks over the same
    // alerts do not repeat it.
    if (pathStatus(downgradePath) == 0) {
        log.print("package has been already downgraded");
        return {};
    }
    auto current = pm.CurrentVersion();
    // Unlike in update, the current version is required here: it is compared with the rollback
    // version and then recorded as the one to avoid.
    if (current.err) return Error::make("failed to get version: " + current.err.message());
    auto rollback = readFile(rollbackPath);
    if (rollback.err)
        return Error::wrap("failed to read " + rollbackPath + ": " + rollback.err.message(), rollback.err);
    std::string rollbackVersion(trimSpace(rollback.value));
    if (rollbackVersion.empty()) return Error::make("missing rollback version in " + rollbackPath);
    if (current.value == rollbackVersion) {
        log.printf("skipping downgrade: current version == rollback version: {}", current.value);
        return {};
    }
    if (Error e = pm.DowngradeToVersion(rollbackVersion))
        return Error::wrap("failed to downgrade: " + e.message(), e);
    // Written after the downgrade succeeded, since an earlier write would block a retry after a
    // failure. It holds the version that was left, not the one now installed.
    if (Error e = vexa::maint::writeFile(downgradePath, current.value, 0644))
        reportToSentry(Error::wrap("failed to write version: " + e.message(), e));
    return {};
}

SegfaultCheck checkAndCountSegfaults(packagemanager::PackageManager& pm, uint64_t threshold,
                                     Duration timeFrame, const std::string& alertsLogPath) {
    using trigger::TimePoint;
    // Read once, so that the age test and the span use the same instant.
    TimePoint now = trigger::timeNow();
    auto installed = pm.PackageLastInstallTime();
    if (installed.err)
        return {false, 0,
                Error::wrap("failed to get package install time: " + installed.err.message(), installed.err)};
    // An install as old as the time frame or older ends the check with no trigger and a count of
    // 0. For a younger one the window shrinks to the time since the install, leaving out alerts
    // from before it: with 48 hours allowed and an install 5 hours ago, 5 hours are searched.
    if (!(installed.value > now - std::chrono::duration_cast<TimePoint::duration>(timeFrame))) return {};
    Duration span = std::chrono::duration_cast<Duration>(now - installed.value);
    // An install time in the future passes the age test above and is caught here.
    if (span < Duration::zero())
        return {false, 0, Error::make("invalid triggerTimeFrame: " + vexa::maint::formatDuration(span))};
    auto ossec = trigger::NewOssecTrigger(span, threshold, alertsLogPath);
    auto triggered = ossec->ShouldTrigger();
    return {triggered.value, ossec->GetCount(), triggered.err};
}

}  // namespace updwarden
