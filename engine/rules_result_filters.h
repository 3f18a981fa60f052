#pragma once
// Filters the module applies to every matcher result before it acts.
#include "engine/recognizer_result.h"

// The rule id of the SQL write check, which only ever logs.
constexpr int32_t kSqlWriteRuleId = 127510;

// 0 (log) for Internal recognizer results and the SQL write check, else the action.
int rules_action_filter(const RecognizerResult* result, int action);

// 1 when a Common hit of a capped-range rule is exempt because the call only reads:
// file_get_contents, or fopen with a mode of "r" (either case) not followed by "+".
int rules_readonly_exempt(const char* function_name, char letter, int recognizer_id, int64_t rule_id);
