// updwarden: keeps the module package at the latest version and rolls it back
// when crash alerts pile up after an update. One run per start, no daemon.
#include <syslog.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "maintenance/common/files.h"
#include "maintenance/common/logger.h"
#include "maintenance/updwarden/updwarden_paths.h"
#include "maintenance/updwarden/reporting.h"
#include "maintenance/updwarden/watcher.h"

namespace {

using updwarden::reportToSentry;
using vexa::maint::Error;
using vexa::maint::Logger;

// Gives the part after the last slash, so "/usr/bin/updwarden" becomes "updwarden"; a path without
// a slash is kept whole and a null one falls back to the fixed name. The result is used for flag
// parsing and as the syslog tag.
std::string baseName(const char* path) {
    std::string p = path ? path : "updwarden";
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Chooses one sink for the whole run: none when logging is off, syslog when a socket accepts the
// connection, standard error otherwise.
void setUpLogging(bool enabled, const std::string& tag) {
    Logger& log = Logger::instance();
    if (!enabled) {
        log.setSink(nullptr);
        return;
    }
    std::shared_ptr<vexa::maint::SyslogWriter> syslog =
        vexa::maint::SyslogWriter::connect(updwarden::paths::syslogSockets(), LOG_KERN | LOG_NOTICE, tag);
    if (syslog) {
        // The lambda holds a shared pointer, which keeps the writer alive for as long as the
        // logger keeps the sink.
        log.setSink([syslog](const std::string& line) { syslog->write(line); });
    } else {
        log.setSink([](const std::string& line) { std::cerr << line << std::flush; });
    }
}

// A fatal error: reported (sent at once) and status 1, pid file left for the next run to replace.
int fatal(const Error& err) {
    reportToSentry(err);
    return 1;
}

// Order of a run: flags, logging, error reporting, pid file, package manager, then either an
// update or the crash check. Status is 2 for bad flags, 1 for a fatal error and 0 otherwise.
int run(int argc, char** argv) {
    const std::string program = baseName(argc > 0 ? argv[0] : nullptr);
    updwarden::Options opt;
    // With argc of zero both ends of the range are argv itself, which gives an empty list.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    switch (updwarden::parseFlags(program, args, opt, std::cerr)) {
        case vexa::maint::ParseOutcome::error:
            return 2;
        case vexa::maint::ParseOutcome::help:
            return 0;
        case vexa::maint::ParseOutcome::ok:
            break;
    }
    setUpLogging(opt.logging, program);
    Logger& log = Logger::instance();

    bool reporting = true;
    // Losing error reporting does not stop the run; it is logged, and the flush at the end is
    // skipped.
    if (Error e = updwarden::sentryInit(opt.sentrydsn)) {
        log.printf("failed to init sentry: {}", e.message());
        reporting = false;
    }

    // Done before any package tool is started, so a failure here ends the run with the installed
    // package untouched.
    if (Error e = updwarden::writePidFile(opt.pidfile, opt.pidfileTimeout, updwarden::kPidPollInterval,
                                          updwarden::isProcessRunning))
        return fatal(Error::wrap("failed to write pid file: " + e.message(), e));
    // Ends the run on the non-fatal paths once the pid file is written. A failed removal is
    // ignored and the status stays 0.
    auto normalEnd = [&] {
        (void)vexa::maint::removeFile(opt.pidfile);
        if (reporting) vexa::maint::currentHub().Flush(updwarden::kReportFlushTimeout);
        return 0;
    };

    auto created = updwarden::packagemanager::NewPackageManager(opt.package, opt.dependencies);
    if (created.err)
        return fatal(
            Error::wrap("failed to initialize package manager: " + created.err.message(), created.err));
    auto& pm = *created.value;

    // An error is held back rather than returned, because an update can go ahead without knowing
    // the installed version. A known version is tagged at this point so that later reports carry
    // it.
    auto current = pm.CurrentVersion();
    if (!current.err && !current.value.empty())
        vexa::maint::currentHub().ConfigureScope(
            [&](vexa::maint::Scope& s) { s.SetTag("tavrin_version", current.value); });

    // An update ends the run, so the crash check is never made in the same run. With noop set as
    // well, this branch is skipped and control goes on to the crash check.
    if (opt.update && !opt.noop) {
        if (Error e = updwarden::update(updwarden::paths::kRollbackVersion,
                                        updwarden::paths::kDowngradeVersion, pm))
            return fatal(Error::wrap("failed to update package: " + e.message(), e));
        return normalEnd();
    }
    if (!current.value.empty()) {
        auto check = updwarden::checkAndCountSegfaults(pm, opt.threshold, opt.timeframe);
        if (check.err)
            return fatal(Error::wrap("failed to check trigger: " + check.err.message(), check.err));
        if (check.triggered) {
            // Reported before noop is tested, so a dry run still announces the crashes, and before
            // the downgrade, so the report does not depend on its outcome.
            reportToSentry(
                Error::make("segfaults limit reached. segfaults threshold: " + std::to_string(opt.threshold) +
                            ", current segfaults count: " + std::to_string(check.count)));
            if (opt.noop) return normalEnd();
            if (Error e = updwarden::downgrade(updwarden::paths::kRollbackVersion,
                                               updwarden::paths::kDowngradeVersion, pm))
                return fatal(Error::wrap("failed to downgrade " + opt.package + ": " + e.message(), e));
        }
        return normalEnd();
    }
    // An empty version without an error prints the absent error as "<nil>".
    log.printf("failed to get version of {}: {}", opt.package, current.err ? current.err.message() : "<nil>");
    return normalEnd();
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
