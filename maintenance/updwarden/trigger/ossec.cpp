/*
 * Counts recent segfault alerts for one module in the alerts log and tells whether they exceed a
 * threshold. The log is read through a record scanner that cuts it at alert markers, so that a
 * rule line and the module name are matched within the same alert. Matching alerts then have their
 * header time parsed and compared with the start of the time window. The count is kept in the
 * object beside the yes-or-no result.
 */
#include "maintenance/updwarden/trigger/ossec.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <regex>

#include "maintenance/common/text.h"
#include "maintenance/common/unix_time.h"

namespace updwarden::trigger {

namespace {

constexpr std::string_view kAlertMarker = "** Alert";
constexpr std::string_view kSegfaultRule = "Rule: 1010";
constexpr std::string_view kModuleName = "vexa.so";

}  // namespace

// A replaceable function, so the window can be computed against a clock other than the system's.
std::function<TimePoint()> timeNow = [] { return std::chrono::system_clock::now(); };

std::unique_ptr<OssecTrigger> NewOssecTrigger(Duration timeFrame, uint64_t threshold,
                                              std::string alertsLogPath) {
    return std::make_unique<OssecTrigger>(timeFrame, threshold, std::move(alertsLogPath));
}

// Split function for the scanner: gives how far to advance and the record, or an empty result to
// ask for more data. A record runs from one marker up to the next, or to the end of the input.
vexa::maint::SplitResult splitAlerts(std::string_view data, bool atEnd) {
    if (atEnd && data.empty()) return {};
    size_t first = data.find(kAlertMarker);
    if (first != std::string_view::npos) {
        size_t next = data.find(kAlertMarker, first + kAlertMarker.size());
        // The advance counts from the start of the data but the record from its marker, so leading
        // text is dropped. In "xx** Alert 1** Alert 2" first is 2 and next is 12: the record is 10
        // characters and 12 are consumed, leaving the second marker for the next call.
        if (next != std::string_view::npos) return {next, data.substr(first, next - first), {}};
        if (atEnd) return {data.size(), data.substr(first), {}};
        return {};
    }
    // Text with no marker at all comes out as a last record; parseAlertTimestamp refuses it.
    if (atEnd) return {data.size(), data, {}};
    return {};
}

Result<TimePoint> parseAlertTimestamp(std::string_view record) {
    if (record.substr(0, kAlertMarker.size()) != kAlertMarker)
        return {{}, Error::make("not an ossec alert: " + std::string(record))};
    std::string rest(vexa::maint::trimSpace(record.substr(kAlertMarker.size())));
    // Digits, an optional fraction and a colon are required right after the marker: "** Alert
    // 1000.25: x" gives 1000 seconds and 25 milliseconds.
    static const std::regex kStamp(R"(^(\d+)(?:\.(\d+))?:)");
    std::smatch m;
    if (!std::regex_search(rest, m, kStamp))
        return {{}, Error::make("timestamp not found in: " + std::string(record))};
    std::string secText = m[1].str();
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(secText.data(), secText.data() + secText.size(), seconds);
    // The pattern let through digits alone, so a failure here means the number does not fit in 64
    // bits.
    if (ec != std::errc() || end != secText.data() + secText.size()) {
        Error cause =
            Error::make("strconv.ParseInt: parsing " + vexa::maint::quote(secText) + ": value out of range");
        return {{},
                Error::wrap("failed to parse timestamp in " + std::string(record) + ": " + cause.message(),
                            cause)};
    }
    int64_t nanos = 0;
    if (m[2].matched) {
        // The fraction is read as a count of milliseconds, whatever its length.
        std::string fracText = m[2].str();
        int64_t millis = 0;
        auto [fend, fec] = std::from_chars(fracText.data(), fracText.data() + fracText.size(), millis);
        // The limit keeps the multiplication from overflowing; a fraction too large for it counts
        // as zero and the seconds are still used.
        if (fec == std::errc() && fend == fracText.data() + fracText.size() && millis <= INT64_MAX / 1000000)
            nanos = millis * 1000000;
    }
    return {vexa::maint::unixTime(seconds, nanos), {}};
}

Result<bool> OssecTrigger::ShouldTrigger() {
    int fd = ::open(alertsLogPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A log that cannot be opened is an error, and count_ keeps its earlier value.
        return {false, Error::make("failed to read ossec log: " +
                                   vexa::maint::pathError("open", alertsLogPath_, errno).message())};
    }
    TimePoint windowStart = timeNow() - std::chrono::duration_cast<TimePoint::duration>(timeFrame_);
    uint64_t count = 0;
    vexa::maint::RecordScanner records(fd, splitAlerts);
    // A record over the size limit ends the count early rather than failing it.
    while (records.scan()) {
        std::string_view record = records.record();
        // Both texts must occur in the same alert. These cheap searches come first, so the
        // timestamp is parsed for matching alerts alone.
        if (record.find(kSegfaultRule) == std::string_view::npos ||
            record.find(kModuleName) == std::string_view::npos)
            continue;
        Result<TimePoint> at = parseAlertTimestamp(record);
        // An alert with an unreadable time is left out of the count and does not fail the check.
        if (at.err) continue;
        // The start of the window is excluded: at 1000 seconds with a 60-second frame, an alert at
        // 940 is not counted and one at 941 is.
        if (at.value > windowStart) ++count;
    }
    ::close(fd);
    count_ = count;
    // The threshold itself is still tolerated: with 5, five alerts give false and six give true.
    return {count > threshold_, {}};
}

}  // namespace updwarden::trigger
