/*
 * Decides two things about a matcher hit: whether its action is reduced to 0, and whether the call
 * is exempt because it only reads a file.
 */
#include "engine/rules_result_filters.h"

#include <cstring>

#include "engine/matcher_deps.h"

int rules_action_filter(const RecognizerResult* result, int action) {
    if (result->recognizer_id == kRecognizerInternal || result->sub_id == kSqlWriteRuleId) return 0;
    return action;
}

int rules_readonly_exempt(const char* function_name, char /*letter*/, int recognizer_id, int64_t rule_id) {
    if (recognizer_id != kRecognizerCommon || !rules_id_is_capped(rule_id) || function_name == nullptr)
        return 0;
    if (strcmp(function_name, "file_get_contents") == 0) return 1;
    if (strcmp(function_name, "fopen") != 0 || call_arg_count() < 2) return 0;
    int index = 1;
    int length = 0;
    const char* mode = call_arg_get(&index, &length);
    // "r" and "rb" end up exempt; "r+" fails the final comparison and "rb+" is already too long.
    if (mode == nullptr || length < 1 || length > 2) return 0;
    if (mode[0] != 'r' && mode[0] != 'R') return 0;
    return length == 1 || mode[1] != '+';
}
