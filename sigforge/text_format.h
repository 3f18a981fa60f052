// Small text helpers shared by the compiler's messages and report: the value notations
// of its messages ("%v", "%#v"), durations, the log-line prefix, trimming and sorting.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace sigforge {

// A text as a source literal: double quotes, backslash escapes for quotes, backslashes
// and every byte or character that does not print ("%#v" of a text).
std::string QuoteText(std::string_view text);

// A duration in hours, minutes and seconds from one second on ("1m2.5s", "5m0s"),
// otherwise in ms, µs or ns ("1.5ms", "850ns"); at most nine fraction digits, no
// trailing zeros ("%v" of a duration).
std::string FormatDuration(std::chrono::nanoseconds d);

// "YYYY/MM/DD HH:MM:SS " in local time: the prefix of every logged line.
std::string LogPrefix(std::time_t when);

// Removes leading and trailing white space (ASCII and the Unicode space characters).
std::string TrimSpace(std::string_view text);

// Splits at every separator, trims each item and drops the empty ones.
std::vector<std::string> SplitTrimmed(std::string_view text, char separator);

// Sorts texts by their bytes taken as unsigned values.
void SortBytes(std::vector<std::string>& texts);

// Reads a text as a decimal integer with an optional sign; false when it is not one
// or does not fit.
bool ParseDecimal(std::string_view text, long long& value);

// The reason text of a system error number, in the lower-case form the messages use
// ("no such file or directory").
std::string SystemReason(int error_number);

// A byte printed as a character ("%c"): the character of that code point, in UTF-8.
std::string CharText(uint8_t byte);

// "printf"-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sigforge
