// Counts the module's segfault alerts in the OSSEC alerts log within a time
// window; the rollback decision rests on this number.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "maintenance/common/duration.h"
#include "maintenance/common/error.h"
#include "maintenance/common/record_scanner.h"

namespace updwarden::trigger {

using vexa::maint::Duration;
using vexa::maint::Error;
using vexa::maint::Result;
using TimePoint = std::chrono::system_clock::time_point;

// The clock the window is measured from; tests replace it.
extern std::function<TimePoint()> timeNow;

class OssecTrigger {
  public:
    OssecTrigger(Duration timeFrame, uint64_t threshold, std::string alertsLogPath)
        : timeFrame_(timeFrame), threshold_(threshold), alertsLogPath_(std::move(alertsLogPath)) {}
    // True when more than `threshold` matching alerts fall in the window; sets the count.
    Result<bool> ShouldTrigger();
    uint64_t GetCount() const { return count_; }

  private:
    Duration timeFrame_;
    uint64_t threshold_;
    std::string alertsLogPath_;
    uint64_t count_ = 0;
};

std::unique_ptr<OssecTrigger> NewOssecTrigger(Duration timeFrame, uint64_t threshold,
                                              std::string alertsLogPath);

// One alert record: from a "** Alert" marker up to the next one or the end.
vexa::maint::SplitResult splitAlerts(std::string_view data, bool atEnd);
// The alert time of a record; the digits after "." count as milliseconds.
Result<TimePoint> parseAlertTimestamp(std::string_view record);

}  // namespace updwarden::trigger
