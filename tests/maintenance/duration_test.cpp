/*
 * Checks the two directions between a Duration and its text from tables of pairs: formatDuration
 * must give one exact spelling, while parseDuration takes several spellings of a value and answers
 * nullopt for bad text. The text doubles as the failure label.
 */
#include "maintenance/common/duration.h"

#include <gtest/gtest.h>

namespace vexa::maint {
namespace {

using namespace std::chrono;

// Below one second a single unit with a decimal fraction is used; from one second up, hours,
// minutes and seconds. Once a larger unit appears the smaller ones stay, so 5 minutes reads 5m0s.
TEST(Duration, FormatsInHoursMinutesSeconds) {
    struct Case {
        Duration d;
        const char* text;
    } cases[] = {
        {Duration(0), "0s"},
        {nanoseconds(1), "1ns"},
        {microseconds(1), "1\xC2\xB5s"},
        {microseconds(1500), "1.5ms"},
        {milliseconds(300), "300ms"},
        {seconds(1), "1s"},
        {milliseconds(1500), "1.5s"},
        {minutes(5), "5m0s"},
        {hours(48), "48h0m0s"},
        {hours(1) + minutes(2) + seconds(3) + milliseconds(4), "1h2m3.004s"},
        {-seconds(90), "-1m30s"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.text) << c.text;
}

// Only 0 may go without a unit. Digits may be missing on one side of the point but not on both, so
// 1.h passes and .s fails. 3000000h is about 1.08e19 ns, beyond the 9.22e18 of a signed 64-bit
// count.
TEST(Duration, ParsesUnitsAndRejectsBadText) {
    struct Case {
        const char* text;
        std::optional<Duration> d;
    } cases[] = {
        {"0", Duration(0)},           {"48h", hours(48)},           {"5m", minutes(5)},
        {"1h30m", minutes(90)},       {"1.5s", milliseconds(1500)}, {".5s", milliseconds(500)},
        {"300ms", milliseconds(300)}, {"10us", microseconds(10)},   {"10\xC2\xB5s", microseconds(10)},
        {"7ns", nanoseconds(7)},      {"-2s", -seconds(2)},         {"+2s", seconds(2)},
        {"", std::nullopt},           {"5", std::nullopt},          {"1d", std::nullopt},
        {"s", std::nullopt},          {".s", std::nullopt},         {"1.h", hours(1)},
        {"3000000h", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseDuration(c.text), c.d) << c.text;
}

}  // namespace
}  // namespace vexa::maint
