#pragma once
// rulepack's diagnostics: one numbered line ("[0001]" to "[0301]") on standard error, then
// the process ends with status -1 (255). The format carries the number itself.
[[noreturn]] void rulepack_fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line on standard output (the parent's reports on a failed build child).
[[noreturn]] void rulepack_fail_stdout(const char* format, ...) __attribute__((format(printf, 1, 2)));

enum { kRulepackExitFailure = -1 };
