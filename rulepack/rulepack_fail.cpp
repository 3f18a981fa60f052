/*
 * Formats numbered diagnostics and ends the process, either at once or later. rulepack_fail and
 * its stdout twin print and exit on the spot; rulepack_error stores the text in a RulepackError,
 * which travels up by false returns until rulepack_error_exit prints it.
 */
#include "rulepack/rulepack_fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] __attribute__((format(printf, 2, 0))) void fail_to(FILE* stream, const char* format,
                                                                va_list args) {
    // Never null (every caller passes a literal); the test keeps the sanitizer build quiet.
    if (format) vfprintf(stream, format, args);
    // The line end is added here, so formats carry none.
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

namespace {

__attribute__((format(printf, 2, 0))) void append_formatted(std::string* out, const char* format,
                                                            va_list args) {
    va_list again;
    // The measuring call consumes its argument list, so it works on a copy and args stays fresh
    // for the real write.
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (length <= 0) return;
    size_t used = out->size();
    // One extra byte holds the terminator vsnprintf writes: 3 characters plus 5 new ones grow to
    // 9, then shrink to 8.
    out->resize(used + static_cast<size_t>(length) + 1);
    vsnprintf(out->data() + used, static_cast<size_t>(length) + 1, format, args);
    out->resize(used + static_cast<size_t>(length));
}

}  // namespace

bool rulepack_error(RulepackError* err, const char* format, ...) {
    // Arguments must not point into err->text, which is emptied before formatting.
    err->text.clear();
    va_list args;
    va_start(args, format);
    append_formatted(&err->text, format, args);
    va_end(args);
    return false;
}

void rulepack_error_append_line(RulepackError* err, const char* format, ...) {
    err->text += '\n';
    va_list args;
    va_start(args, format);
    append_formatted(&err->text, format, args);
    va_end(args);
}

void rulepack_error_exit(const RulepackError& err) {
    fputs(err.text.c_str(), stderr);
    fputc('\n', stderr);
    fflush(stderr);
    exit(kRulepackExitFailure);
}
