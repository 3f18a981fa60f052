#pragma once

#include <string>

// rulepack's diagnostics: one numbered line ("[0001]" to "[0301]") on standard error, then
// the process ends with status -1 (255). The format carries the number itself.
[[noreturn]] void rulepack_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line on standard output (the parent's reports on a failed build child).
[[noreturn]] void rulepack_fail_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum { kRulepackExitFailure = -1 };

// A numbered diagnostic on its way to the top: a reader fills it and returns false, and
// only the command at the top (or the build child at its top) prints it and exits, with
// the same bytes and status as rulepack_fail.
struct RulepackError {
    std::string text;
};

// Formats the text into err; returns false so a reader can `return rulepack_error(...)`.
bool rulepack_error(RulepackError* err, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends one more line (a map dump behind its numbered line).
void rulepack_error_append_line(RulepackError* err, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Writes the text and a line end on standard error and ends the process with status -1.
[[noreturn]] void rulepack_error_exit(const RulepackError& err);
