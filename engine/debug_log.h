// Per-process debug log: "<prefix>.<pid>", one message per call, opened and closed each
// time so that a message survives a crash right after it. A null prefix means no log.
#pragma once

#include "engine/text_list.h"

constexpr int kDebugLogMessageSize = 16000;  // a message is cut to 15,999 characters

enum DebugLogType {
    kDebugLogText = 0,       // the message alone
    kDebugLogLine = 1,       // "[sec.ms] message" and a line end
    kDebugLogLineStart = 2,  // the stamped start of a line, continued by types 0 and 3
    kDebugLogLineEnd = 3,    // the message and a line end
};

// Always 0; every failure is silent.
int debug_log(const char* prefix, int type, const char* format, ...) __attribute__((format(printf, 3, 4)));

// "FUNC PARAMS <name>:" then "<text>," per node, then the line end.
void debug_log_list(const TextList* list, const char* function_name, const char* prefix);

// The same over the argument slots of the current call; nothing when there are none.
void debug_log_call_args(const char* function_name, const char* prefix);
