/*
 * Checks the trigger that counts segfault alerts of the module in an OSSEC log within a time
 * window. The log is cut into records by splitAlerts, parseAlertTimestamp reads the time of a
 * record, and OssecTrigger compares the count with a threshold. The splitter and the time parser
 * are tested alone first, then the trigger runs on log files written to a temporary directory.
 * GetCount is read after ShouldTrigger, which does the counting.
 */
#include "maintenance/updwarden/trigger/ossec.h"

#include <gtest/gtest.h>

#include "tests/maintenance/test_util.h"

namespace updwarden::trigger {
namespace {

using namespace std::chrono;

// The default body holds both texts that make an alert count, the rule number 1010 and vexa.so.
// Tests that need a near miss pass their own body.
std::string alert(
    int64_t at,
    const std::string& body = "Rule: 1010 (level 10) -> 'Process segfaulted.'\nphp-fpm segfault in vexa.so") {
    return "** Alert " + std::to_string(at) + ".123: - syslog,\n2026 Dec 17 host->/var/log/kern.log\n" +
           body + "\n\n";
}

// Replaces the global clock function with a fixed time, so that window limits are exact. The
// earlier function is put back afterwards, otherwise later tests in the same process would see the
// frozen clock.
class OssecTriggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = timeNow;
        timeNow = [] { return TimePoint(seconds(kNow)); };
    }
    void TearDown() override { timeNow = saved_; }
    static constexpr int64_t kNow = 1800000000;
    vexa::maint::testing::TempDir dir_;
    std::function<TimePoint()> saved_;
};

TEST(SplitAlerts, RecordsRunFromMarkerToMarker) {
    // Text ahead of the first marker is dropped, and each record keeps its line end.
    vexa::maint::RecordScanner s(std::string_view("junk before\n** Alert 1: a\nx\n** Alert 2: b\n"),
                                 splitAlerts);
    std::vector<std::string> got;
    while (s.scan()) got.emplace_back(s.record());
    EXPECT_EQ(got, (std::vector<std::string>{"** Alert 1: a\nx\n", "** Alert 2: b\n"}));
}

TEST(SplitAlerts, AsksForMoreUntilTheNextMarkerOrTheEnd) {
    // Without a second marker the record may still be growing, so nothing is returned until the
    // end of input is signalled. At the end the rest is given out whole, marker or not.
    EXPECT_FALSE(splitAlerts("** Alert 1: a", false).record);
    EXPECT_EQ(splitAlerts("** Alert 1: a", true).record, "** Alert 1: a");
    EXPECT_FALSE(splitAlerts("no marker", false).record);
    EXPECT_EQ(splitAlerts("no marker", true).record, "no marker");
    EXPECT_EQ(splitAlerts("", true).advance, 0u);
}

TEST(ParseAlertTimestamp, ReadsSecondsAndMillisecondFraction) {
    // The digits after the point are a whole number of milliseconds, not a decimal fraction: ".5"
    // adds 5 ms, and ".1500" adds 1.5 s, which moves 1700000000 on to 1700000001.5. A number that
    // fits in 64 bits but not in the nanosecond clock is capped, while one too big for 64 bits is
    // an error.
    struct Case {
        const char* record;
        int64_t nanos;
        const char* error;
    } cases[] = {
        {"** Alert 1700000000.5: - x", 1700000000005000000, ""},
        {"** Alert 1700000000: - x", 1700000000000000000, ""},
        {"** Alert  1700000000.1500:", 1700000001500000000, ""},
        {"Alert 1: x", 0, "not an ossec alert: Alert 1: x"},
        // Past the clock's range: the latest point it holds, never a wrapped-round time.
        {"** Alert 9223372036854775807.5: x", INT64_MAX, ""},
        {"** Alert 9300000000: x", INT64_MAX, ""},
        {"** Alert abc: x", 0, "timestamp not found in: ** Alert abc: x"},
        {"** Alert 17 no colon", 0, "timestamp not found in: ** Alert 17 no colon"},
        {"** Alert 99999999999999999999: x", 0,
         "failed to parse timestamp in ** Alert 99999999999999999999: x: strconv.ParseInt: parsing "
         "\"99999999999999999999\": value out of range"},
    };
    for (const Case& c : cases) {
        auto r = parseAlertTimestamp(c.record);
        EXPECT_EQ(r.err.message(), c.error) << c.record;
        if (!*c.error) {
            EXPECT_EQ(duration_cast<nanoseconds>(r.value.time_since_epoch()).count(), c.nanos) << c.record;
        }
    }
}

TEST_F(OssecTriggerTest, CountsOnlyModuleSegfaultsInsideTheWindow) {
    std::string log = "preamble without marker\n";
    log += alert(kNow - 10);                                        // counts
    log += alert(kNow - 20, "Rule: 10101 -> segfault in vexa.so");  // 10101 contains the text
    log += alert(kNow - 30, "Rule: 1010 -> segfault in libc.so");   // not the module
    log += alert(kNow - 40, "Rule: 5501 -> login vexa.so");         // other rule
    log += alert(kNow - 7200);                                      // before the window
    log += "** Alert garbage: Rule: 1010 vexa.so\n";                // no time: passed over
    std::string path = dir_.write("alerts.log", log);
    // The arguments are the window, the threshold and the log path. Two alerts count here, and 2
    // exceeds 1.
    OssecTrigger t(hours(1), 1, path);
    auto r = t.ShouldTrigger();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(t.GetCount(), 2u);
    EXPECT_TRUE(r.value);
}

TEST_F(OssecTriggerTest, ThresholdMustBeExceeded) {
    std::string log;
    // These alerts lie 100 to 149 seconds back, well inside the hour, so exactly 50 count.
    for (int i = 0; i < 50; ++i) log += alert(kNow - 100 - i);
    std::string path = dir_.write("alerts.log", log);
    OssecTrigger fifty(hours(1), 50, path);
    EXPECT_FALSE(fifty.ShouldTrigger().value);
    EXPECT_EQ(fifty.GetCount(), 50u);
    dir_.write("alerts.log", log + alert(kNow - 1));
    OssecTrigger fiftyOne(hours(1), 50, path);
    EXPECT_TRUE(fiftyOne.ShouldTrigger().value);
    EXPECT_EQ(fiftyOne.GetCount(), 51u);
}

TEST_F(OssecTriggerTest, WindowStartItselfDoesNotCount) {
    // With a threshold of 0 a single counted alert would fire, so this also shows that the start
    // of the window, 1799996400, is left out.
    std::string path =
        dir_.write("alerts.log", "** Alert " + std::to_string(kNow - 3600) + ": Rule: 1010 vexa.so\n");
    OssecTrigger t(hours(1), 0, path);
    EXPECT_FALSE(t.ShouldTrigger().value);
    EXPECT_EQ(t.GetCount(), 0u);
}

TEST_F(OssecTriggerTest, EmptyMissingAndOverlongLogs) {
    OssecTrigger empty(hours(1), 0, dir_.write("empty.log", ""));
    auto e = empty.ShouldTrigger();
    EXPECT_FALSE(e.err);
    EXPECT_FALSE(e.value);
    // An empty log is a normal result, but a log that cannot be opened is an error.
    OssecTrigger missing(hours(1), 0, dir_.path("missing.log"));
    EXPECT_EQ(missing.ShouldTrigger().err.message(),
              "failed to read ossec log: open " + dir_.path("missing.log") + ": no such file or directory");
    // A record past 64 KiB ends the count with what was counted so far.
    std::string log = alert(kNow - 5) + "** Alert " + std::to_string(kNow - 4) + ": Rule: 1010 vexa.so " +
                      std::string(70000, 'x') + "\n" + alert(kNow - 3);
    // The valid alert after the overlong record is not reached, so the count stays at 1, and no
    // error is reported.
    OssecTrigger big(hours(1), 0, dir_.write("big.log", log));
    auto b = big.ShouldTrigger();
    EXPECT_FALSE(b.err);
    EXPECT_EQ(big.GetCount(), 1u);
}

}  // namespace
}  // namespace updwarden::trigger
