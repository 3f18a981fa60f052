#pragma once
// The answer of every recognizer about one hooked call. The matchers fill it and the
// per-call decision reads it; the flag stays 0 until the decision sets the action.
#include <cstdint>

enum RecognizerId : int32_t {
    kRecognizerCommon = 4,
    kRecognizerInternal = 5,
    kRecognizerSegfault = 6,
    kRecognizerOutOfMemory = 7,
};

enum RecognizerCap : int32_t {
    kCapNone = 0,
    kCapAtMostBlock = 1,
    kCapLogOnly = 2,
};

// Rule actions as both rule formats store them.
enum RuleAction : int32_t {
    kActionLog = 0,
    kActionBlock = 1,
    kActionKill = 2,
    // Reported for events while the product configuration turns the module off.
    kActionDisabled = 3,
    kActionNone = 4,
};

struct RecognizerResult {
    int32_t found;
    int32_t recognizer_id;
    int32_t sub_id;
    int32_t flag;
    const char* description;
    const char* recognizer_name;
    int32_t cap;
};

extern const char kCommonRecognizerName[];    // "Common recognizer"
extern const char kInternalRecognizerName[];  // "Internal recognizer"

// Rule ids of this range never act beyond block and may be exempt for read-only calls.
constexpr int64_t kCappedRuleIdFirst = 80000;
constexpr int64_t kCappedRuleIdLast = 119999;
// Rule ids from here on are always reported by the Internal recognizer.
constexpr int64_t kInternalRuleIdFirst = 120000;

inline bool rules_id_is_capped(int64_t id) {
    return id >= kCappedRuleIdFirst && id <= kCappedRuleIdLast;
}

void recognizer_result_clear(RecognizerResult* result);

// Fills a Common recognizer hit. The cap starts at 1 for a blocking or capped-range rule;
// a rule that acts and carries the administrator/blocking exclusion becomes log only,
// which overrides the first assignment.
void recognizer_result_set_hit(RecognizerResult* result, int64_t rule_id, int32_t action,
                               bool log_only_exclusion, const char* description);

// The step every evaluation ends with: high ids and hits during an internal-kind argument
// match are reported by the Internal recognizer.
void recognizer_result_finish(RecognizerResult* result);
