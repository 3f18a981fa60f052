/*
 * Formats a message, adds a time stamp or line end according to its type, and appends it to a file
 * named after the process id. The two list functions build one log line from several calls: a
 * stamped start, one piece per argument, then the line end. The file is reopened for each piece,
 * so no descriptor is kept between calls.
 */
#include "engine/debug_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "engine/call_args.h"
#include "engine/path_text.h"

namespace {

// write may accept only part of the data, so the loop goes on from where it stopped; an error
// drops the rest.
void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

int debug_log(const char* prefix, int type, const char* format, ...) {
    if (prefix == nullptr || format == nullptr) return 0;
    char name[kPathBufferSize];
    // The id is read on every call, so a forked child logs to its own file.
    snprintf(name, sizeof name, "%s.%d", prefix, static_cast<int>(getpid()));
    // The log holds call arguments: private to the owner, never through a planted link.
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 0;

    struct timeval now;
    gettimeofday(&now, nullptr);
    char message[kDebugLogMessageSize];
    va_list args;
    va_start(args, format);
    int formatted = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (formatted < 0) message[0] = '\0';

    // One write per message so lines of one process stay whole.
    char line[kDebugLogMessageSize + 64];
    int length;
    if (type == kDebugLogLine || type == kDebugLogLineStart) {
        length =
            snprintf(line, sizeof line, "[%lld.%lld] %s%s", static_cast<long long>(now.tv_sec),
                     static_cast<long long>(now.tv_usec / 1000), message, type == kDebugLogLine ? "\n" : "");
    } else if (type == kDebugLogText) {
        length = snprintf(line, sizeof line, "%s", message);
    } else {
        length = snprintf(line, sizeof line, "%s\n", message);
    }
    // snprintf returns the length the text would have needed, so it is capped at what the buffer
    // really holds. An empty message writes nothing.
    if (length > 0)
        write_all(fd, line,
                  static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1);
    close(fd);
    return 0;
}

void debug_log_list(const TextList* list, const char* function_name, const char* prefix) {
    if (list == nullptr || prefix == nullptr) return;
    debug_log(prefix, kDebugLogLineStart, "FUNC PARAMS %s:", function_name ? function_name : "");
    // Texts are passed through "%s", so a percent sign in an argument is not taken as a format.
    for (const TextListNode* node = list->head; node != nullptr; node = node->next)
        debug_log(prefix, kDebugLogText, "%s,", node->text);
    debug_log(prefix, kDebugLogLineEnd, "%s", "");
}

void debug_log_call_args(const char* function_name, const char* prefix) {
    if (prefix == nullptr || call_arg_count() == 0) return;
    debug_log(prefix, kDebugLogLineStart, "FUNC PARAMS %s:", function_name ? function_name : "");
    // The walk has its own index, so logging does not disturb another reader of the slots. A value
    // with a zero byte inside is printed only up to that byte.
    int32_t index = 0;
    int32_t length = 0;
    while (const char* value = call_arg_next(&index, &length)) debug_log(prefix, kDebugLogText, "%s,", value);
    debug_log(prefix, kDebugLogLineEnd, "%s", "");
}
