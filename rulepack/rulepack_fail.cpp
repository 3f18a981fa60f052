#include "rulepack/rulepack_fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] __attribute__((format(printf, 2, 0))) void fail_to(FILE* stream, const char* format,
                                                                va_list args) {
    // Never null (every caller passes a literal); the test keeps the sanitizer build quiet.
    if (format) vfprintf(stream, format, args);
    fputc('\n', stream);
    fflush(stream);
    exit(kRulepackExitFailure);
}

}  // namespace

void rulepack_fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fail_to(stderr, format, args);
}

void rulepack_fail_stdout(const char* format, ...) {
    va_list args;
    va_start(args, format);
    fail_to(stdout, format, args);
}
