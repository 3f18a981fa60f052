// updwarden's run: flags, the single-instance pid file, update, rollback and
// the crash check that decides it.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "maintenance/common/duration.h"
#include "maintenance/common/error.h"
#include "maintenance/common/flagset.h"
#include "maintenance/updwarden/packagemanager/packagemanager.h"
#include "maintenance/updwarden/updwarden_paths.h"

namespace updwarden {

using vexa::maint::Duration;
using vexa::maint::Error;

// Wait between two looks at a pid file held by another run.
inline constexpr auto kPidPollInterval = std::chrono::seconds(10);
// Time the queued error reports get at a normal end.
inline constexpr auto kReportFlushTimeout = std::chrono::seconds(60);

struct Options {
    std::string package;
    std::vector<std::string> dependencies;
    std::string sentrydsn;
    Duration timeframe{};
    uint64_t threshold = 0;
    bool logging = false;
    bool update = false;
    bool noop = false;
    std::string pidfile;
    Duration pidfileTimeout{};
};

// The dependency list flag: set splits at every ",", printing joins with " ".
class dependencies : public vexa::maint::FlagValue {
  public:
    explicit dependencies(std::vector<std::string>* target) : target_(target) {}
    Error set(const std::string& text) override;
    std::string toString() const override;

  private:
    std::vector<std::string>* target_;
};

// The built-in error-reporting address (from the build configuration).
const char* defaultSentryDsn();

vexa::maint::ParseOutcome parseFlags(const std::string& programName, const std::vector<std::string>& args,
                                     Options& options, std::ostream& errors);

using RunningTest = std::function<bool(const std::string& path)>;
Error writePidFile(const std::string& path, Duration timeout, Duration pollInterval,
                   const RunningTest& isRunning);
// True when the pid file names a live process or cannot be read; content that
// is not a pid (empty, garbage) counts as stale.
bool isProcessRunning(const std::string& path);

Error update(const std::string& rollbackPath, const std::string& downgradePath,
             packagemanager::PackageManager& pm);
Error downgrade(const std::string& rollbackPath, const std::string& downgradePath,
                packagemanager::PackageManager& pm);

struct SegfaultCheck {
    bool triggered = false;
    uint64_t count = 0;
    Error err;
};
SegfaultCheck checkAndCountSegfaults(packagemanager::PackageManager& pm, uint64_t threshold,
                                     Duration timeFrame,
                                     const std::string& alertsLogPath = paths::kOssecAlertsLog);

}  // namespace updwarden
