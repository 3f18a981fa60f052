/*
 * Builds a recognizer's answer in steps: clear, then set_hit on a match, then finish. finish has
 * to come last because set_hit writes the Common identity that finish may replace.
 */
#include "engine/recognizer_result.h"

#include "engine/matcher_deps.h"

const char kCommonRecognizerName[] = "Common recognizer";
const char kInternalRecognizerName[] = "Internal recognizer";

void recognizer_result_clear(RecognizerResult* result) {
    *result = RecognizerResult{};
}

void recognizer_result_set_hit(RecognizerResult* result, int64_t rule_id, int32_t action,
                               bool log_only_exclusion, const char* description) {
    int32_t cap = kCapNone;
    // For example, a kill rule with id 80000 gets kCapAtMostBlock here, while one with id 79999
    // keeps kCapNone.
    if (action == kActionBlock || rules_id_is_capped(rule_id)) cap = kCapAtMostBlock;
    if (action != kActionNone && log_only_exclusion) cap = kCapLogOnly;
    result->cap = cap;
    result->recognizer_id = kRecognizerCommon;
    result->sub_id = static_cast<int32_t>(rule_id);
    result->found = 1;
    result->recognizer_name = kCommonRecognizerName;
    result->description = description;
}

void recognizer_result_finish(RecognizerResult* result) {
    if (result->sub_id >= kInternalRuleIdFirst || (result->found == 1 && rules_internal_flag())) {
        result->recognizer_id = kRecognizerInternal;
        result->recognizer_name = kInternalRecognizerName;
    }
}
