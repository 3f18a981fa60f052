/*
 * Answers yes-or-no questions about the hooked call whose arguments the call context holds. The
 * caller passes at most the function name; argument values come from call_arg_get and
 * call_arg_next, and the script from rules_current_script. Too few arguments, or no pattern or
 * list to test against, give 0 and not an error.
 */
#include "engine/rules_call_predicates.h"

#include <pcre.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/matcher_deps.h"
#include "engine/text_helpers.h"

namespace {

constexpr int kOvectorSize = 30;
constexpr size_t kPortTextScan = 255;

bool is_mail_port(long port) {
    return port == 25 || port == 587 || port == 465;
}

// Argument i as a text and its length; null when the call has no such argument.
const char* arg_at(int i, int* length) {
    int index = i;
    *length = 0;
    return call_arg_get(&index, length);
}

bool nth_arg_is_mail_port(int i) {
    int length = 0;
    const char* value = arg_at(i, &length);
    return value != nullptr && length > 0 && is_mail_port(rules_read_port(value));
}

bool stream_target_is_mail_port() {
    int length = 0;
    const char* value = arg_at(0, &length);
    if (value == nullptr || length <= 0) return false;
    char head[kPortTextScan + 1];
    size_t n = static_cast<size_t>(length) < kPortTextScan ? static_cast<size_t>(length) : kPortTextScan;
    // The bounded copy gives strrchr a terminated text whatever the argument's length.
    memcpy(head, value, n);
    head[n] = '\0';
    const char* colon = strrchr(head, ':');
    return colon != nullptr && is_mail_port(rules_read_port(colon + 1));
}

}  // namespace

long rules_read_port(const char* text) {
    if (text == nullptr) return 0;
    const char* p = text;
    while (ascii_isspace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Tests before multiplying, so value cannot pass INT_MAX: 214748364 followed by 7 still
        // fits, followed by 8 it becomes INT_MAX. Without the clamp, a 32-bit reading of
        // 4294967321 would be 25.
        if (value > (INT_MAX - digit) / 10) {
            value = INT_MAX;
            // The remaining digits cannot bring the value back into range.
            break;
        }
        value = value * 10 + digit;
    }
    if (negative) value = -value;
    return value;
}

int rules_mail_predicate(const char* function_name) {
    if (function_name == nullptr) return 0;
    if (strcmp(function_name, "mail") == 0) return 1;
    // The port is the second argument here and the third in socket_connect; the indexes count from
    // 0.
    if (strcmp(function_name, "fsockopen") == 0 || strcmp(function_name, "pfsockopen") == 0)
        return call_arg_count() >= 2 && nth_arg_is_mail_port(1);
    if (strcmp(function_name, "stream_socket_client") == 0)
        return call_arg_count() >= 1 && stream_target_is_mail_port();
    if (strcmp(function_name, "socket_connect") == 0) return call_arg_count() >= 3 && nth_arg_is_mail_port(2);
    return 0;
}

int rules_args_name_dangerous_file() {
    // The list path, its descriptor and the script are settled once before the loop, because the
    // checks below depend on them.
    if (dangerlist_path() == nullptr || dangerlist_fd() < 0) return 0;
    const char* script = rules_current_script();
    if (script == nullptr || script[0] == '\0' || call_arg_count() <= 0) return 0;
    int index = 0;
    int length = 0;
    while (const char* value = call_arg_next(&index, &length)) {
        if (length >= 1 && dangerlist_check(value, script, dangerlist_fd()) == 1) return 1;
    }
    return 0;
}

void rules_script_base_dir(const char* script_path, char* out, unsigned long out_size) {
    if (out_size == 0) return;
    // "/var/www/a.php" gives "/var/www"; "/a.php", a name without a slash and a null path all give
    // "/".
    const char* slash = script_path != nullptr ? strrchr(script_path, '/') : nullptr;
    size_t n = slash != nullptr ? static_cast<size_t>(slash - script_path) : 0;
    if (n == 0) {
        snprintf(out, out_size, "/");
        return;
    }
    if (n >= out_size) n = out_size - 1;
    memcpy(out, script_path, n);
    out[n] = '\0';
}

int rules_args_match_admin_regex() {
    const pcre* code = admin_regex_pattern();
    if (!admin_regex_enabled() || code == nullptr || call_arg_count() <= 0) return 0;
    char base[kPathBufferSize];
    rules_script_base_dir(rules_current_script(), base, sizeof base);
    int index = 0;
    int length = 0;
    while (const char* value = call_arg_next(&index, &length)) {
        if (length >= 1) {
            char resolved[kPathBufferSize];
            // The argument as passed is the fallback: when it does not resolve to an existing
            // file, the pattern runs on the raw text.
            const char* subject = value;
            int subject_length = length;
            if (resolve_path(value, base, resolved, sizeof resolved) == 0) {
                subject = resolved;
                subject_length = static_cast<int>(strlen(resolved));
            }
            int ovector[kOvectorSize];
            if (pcre_exec(code, nullptr, subject, subject_length, 0, PCRE_NO_START_OPTIMIZE, ovector,
                          kOvectorSize) > 0)
                return 1;
        }
    }
    return 0;
}

int rules_second_arg_is_read_mode() {
    if (call_arg_count() < 2) return 0;
    int length = 0;
    const char* mode = arg_at(1, &length);
    if (mode == nullptr) return 0;
    // Length and letters are both compared, so "r+" and "rb+", which also allow writing, do not
    // pass.
    return (length == 1 && mode[0] == 'r') || (length == 2 && mode[0] == 'r' && mode[1] == 'b');
}

int rules_call_is_readonly_open(const char* function_name) {
    return function_name != nullptr && strncmp(function_name, "fopen", 5) == 0 &&
           rules_second_arg_is_read_mode();
}
