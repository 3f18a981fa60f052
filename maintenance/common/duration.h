// Durations in the hours/minutes/seconds notation of the command lines and
// messages: "48h" parses, 5 minutes prints as "5m0s".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::maint {

using Duration = std::chrono::nanoseconds;

std::string formatDuration(Duration d);
// Numbers with units ns, us, µs, ms, s, m, h, optionally signed and fractional,
// several in a row ("1h30m"); "0" alone needs no unit. Empty on a syntax error
// or overflow.
std::optional<Duration> parseDuration(std::string_view s);

}  // namespace vexa::maint
