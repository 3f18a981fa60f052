/*
 * Tests stored rules one at a time against the current call and returns the first that holds. The
 * walk goes through the passing groups, then the rules listed for the running script, then those
 * listed under "*". Within a rule the whitelist and the trace test come first, then the argument,
 * path and function conditions, and last the exception list, which can still veto the hit. Records
 * are raw storage read by offset, so the offsets must agree with the stored layout. One file-level
 * root override decides where groups, exceptions and exclusions come from and must be set before
 * matching starts.
 */
#include "engine/rules_v1_match.h"

#include <pcre.h>

#include <cstring>

#include "engine/matcher_deps.h"
#include "engine/rules_call_predicates.h"
#include "engine/text_helpers.h"
#include "formats/storage_records.h"

namespace {

// PCRE wants a multiple of three here; 30 holds the offsets of the whole match and of nine groups.
constexpr int kOvectorSize = 30;
// Anchoring makes a trace pattern match from the first character, where the newest call's letter
// stands. Argument and script-path patterns leave it out and may hit anywhere in the text.
constexpr int kTraceOptions = PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
constexpr int kArgumentOptions = PCRE_NO_START_OPTIMIZE;
constexpr int kMinPathArgLength = 5;  // shorter arguments are never looked up as paths
constexpr char kAnyScriptName[] = "*";
constexpr char kAnyScriptFpEntry[] = "***";

// A stored PCRE pattern: trace and exception patterns run anchored with their study data,
// argument and script-path patterns unanchored without it.
bool pattern_hits(const void* code, const void* study, uint64_t study_size, const char* text, size_t length,
                  bool trace_pattern) {
    if (code == nullptr || text == nullptr) return false;
    pcre_extra extra{};
    pcre_extra* extra_ptr = nullptr;
    if (trace_pattern && study != nullptr && study_size > 0) {
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = const_cast<void*>(study);
        extra_ptr = &extra;
    }
    int ovector[kOvectorSize];
    // PCRE reports both "no match" and its errors as negative numbers, so a pattern that fails
    // while running counts as no hit.
    return pcre_exec(static_cast<const pcre*>(code), extra_ptr, text, static_cast<int>(length), 0,
                     trace_pattern ? kTraceOptions : kArgumentOptions, ovector, kOvectorSize) > 0;
}

int64_t rule_id(const void* rule) {
    return storage_get_i64(rule, kRuleIdOffset);
}
int32_t rule_i32(const void* rule, size_t offset) {
    return storage_get_i32(rule, offset);
}

// The stored 24-byte set as the predicates' SuffixSet; an absent set never matches.
int stored_suffix_match(const void* stored, const char* text, size_t length) {
    SuffixSet set;
    // Only the small descriptor is copied, not the items it points to. The stored bytes must
    // therefore have exactly the layout of SuffixSet.
    memcpy(&set, stored, sizeof set);
    if (set.items == nullptr || set.count == 0 || text == nullptr) return -1;
    return suffix_set_match(&set, text, length);
}
int stored_suffix_find(const void* stored, const char* text, size_t length) {
    SuffixSet set;
    memcpy(&set, stored, sizeof set);
    if (set.items == nullptr || set.count == 0) return -1;
    return suffix_set_find(&set, text, length);
}

// Null selects the loaded rule set. Only the address is kept, so a caller's root must stay alive
// until it is replaced or reset to null.
const void* g_root_override = nullptr;

// Views of the older root: the caller's own root when one was given, else the loaded set's
// (none while `.rules.v2` is active).
const void* override_slot(size_t slot) {
    return storage_field(g_root_override, storage_root_slot_offset(slot));
}
const void* global_fp_set() {
    return g_root_override != nullptr ? override_slot(kRootSlotGlobalFpSet) : rules_global_fp_set();
}
const void* exclusion_set() {
    return g_root_override != nullptr ? override_slot(kRootSlotExclusionSet) : rules_exclusion_set();
}
// The group slot holds the address of the first group, hence the extra read. The two set slots
// above are used in place as the sets themselves.
const void* first_group() {
    return g_root_override != nullptr ? storage_get_address(override_slot(kRootSlotGroupList), 0)
                                      : rules_group_list();
}

size_t script_length() {
    return rules_current_script_length();
}

void time_rule(int64_t id, uint64_t start) {
    // 0 marks an empty slot of the timing table, so such a rule is not timed.
    auto timing_id = static_cast<uint32_t>(id);
    if (timing_id != 0) timing_add_rule(timing_id, start);
}

// ---- exceptions

bool fp_record_hits(const void* record, const char* trace, int trace_length) {
    const char* text = storage_get_text(record, kRuleDetectionOffset);
    // A text starting with "A" is not run as a pattern: it excuses the call only when the trace is
    // empty, and its compile status is not consulted. A trace of length 3 is therefore not excused
    // by it.
    if (text != nullptr && text[0] == 'A') return trace_length == 0;
    if (text == nullptr || storage_get_i32(record, kRuleDetectionStatusOffset) <= 0) return false;
    return pattern_hits(storage_get_address(record, kRuleDetectionCodeOffset),
                        storage_get_address(record, kRuleDetectionStudyOffset),
                        storage_get_u64(record, kRuleDetectionStudySizeOffset), trace,
                        static_cast<size_t>(trace_length), true);
}

// Head of the exception list for entry `index` of the set, or null.
const void* fp_list_at(const void* fp_set, int index) {
    const void* lists = storage_get_address(fp_set, kFpSetListsOffset);
    int32_t count = storage_get_i32(fp_set, kFpSetCountOffset);
    // The index comes from the suffix set of script files, and the lists form an array parallel to
    // that set. Index 3 is read at 3 * kFpListHeadSize, so it must first be checked against the
    // stored count.
    if (lists == nullptr || index < 0 || index >= count) return nullptr;
    return storage_get_address(lists, static_cast<size_t>(index) * kFpListHeadSize);
}

// ---- conditions

bool condition_hits(const void* condition, const char* value, int length) {
    int32_t kind = storage_get_i32(condition, kConditionKindOffset);
    if (kind == kConditionKindPrefix) {
        int32_t n = storage_get_i32(condition, kConditionLengthOffset);
        const char* text = storage_get_text(condition, kConditionTextOffset);
        // The length test comes before memcmp so that a value shorter than the prefix is not read
        // past its end. A non-null prefix of length 0 accepts every value.
        return text != nullptr && n >= 0 && length >= n && memcmp(value, text, n) == 0;
    }
    // A status of 0 or less marks a pattern that cannot be used; the condition then fails and the
    // rule does not match.
    return storage_get_i32(condition, kConditionStatusOffset) > 0 &&
           pattern_hits(storage_get_address(condition, kConditionCodeOffset), nullptr, 0, value,
                        static_cast<size_t>(length), false);
}

// False means the rule carries no condition in this field. The callers then let the rule pass
// instead of failing it.
bool condition_kind_tested(const void* condition) {
    int32_t kind = storage_get_i32(condition, kConditionKindOffset);
    return kind == kConditionKindPrefix || kind == kConditionKindRegex;
}

// One fitting argument is enough. A positive target value narrows the test to the first argument
// the walk yields, and a rule that has a condition fails on a call without arguments.
bool any_argument_condition(const void* rule) {
    const void* condition = storage_field(rule, kRuleCheckBufOffset);
    if (!condition_kind_tested(condition)) return true;
    if (call_arg_count() <= 0) return false;
    bool first_only = rule_i32(rule, kRuleTargetOffset) > 0;
    int index = 0;
    int length = 0;
    // The loop does not step the index itself; it relies on call_arg_next to advance it and to
    // return null at the end.
    while (const char* value = call_arg_next(&index, &length)) {
        if (condition_hits(condition, value, length)) return true;
        if (first_only) break;
    }
    return false;
}

bool nth_argument_condition(const void* rule, size_t condition_offset, int n) {
    const void* condition = storage_field(rule, condition_offset);
    if (!condition_kind_tested(condition)) return true;
    int index = n;
    int length = 0;
    // The count is checked before the fetch, and a missing argument fails the condition. With n =
    // 1 and a call of one argument, value stays null and the rule does not match.
    const char* value = n < call_arg_count() ? call_arg_get(&index, &length) : nullptr;
    return value != nullptr && condition_hits(condition, value, length);
}

bool script_path_condition(const void* rule) {
    int32_t kind = rule_i32(rule, kRuleScriptExtKindOffset);
    const char* script = rules_current_script();
    size_t n = script_length();
    if (kind == kScriptExtKindSuffix) {
        const char* ext = storage_get_text(rule, kRuleScriptExtOffset);
        uint64_t ext_length = storage_get_u64(rule, kRuleScriptExtLengthOffset);
        // The subtraction is unsigned, so n >= ext_length has to be tested before it is used. For
        // "/a/b.php" (8 characters) and ".php" (4), the comparison starts at index 4. An empty
        // stored suffix fails here, although the argument suffix test below treats it as no
        // condition.
        return n > 0 && ext != nullptr && ext_length != 0 && n >= ext_length &&
               memcmp(script + n - ext_length, ext, ext_length) == 0;
    }
    if (kind == kScriptExtKindRegex)
        return rule_i32(rule, kRuleScriptExtStatusOffset) > 0 && script != nullptr &&
               pattern_hits(storage_get_address(rule, kRuleScriptExtCodeOffset), nullptr, 0, script, n,
                            false);
    return true;
}

bool argument_suffix_condition(const void* rule) {
    const char* ext = storage_get_text(rule, kRuleCheckExtOffset);
    uint64_t ext_length = storage_get_u64(rule, kRuleCheckExtLengthOffset);
    if (ext == nullptr || ext_length == 0) return true;
    // From here on the rule does name a suffix, so a call without arguments cannot meet it.
    if (call_arg_count() <= 0) return false;
    int index = 0;
    int length = 0;
    while (const char* value = call_arg_next(&index, &length)) {
        auto n = static_cast<uint64_t>(length);
        if (length >= 0 && n >= ext_length && memcmp(value + n - ext_length, ext, ext_length) == 0)
            return true;
    }
    return false;
}

// Without the flag the rule applies to every function. With it, a missing name table or a null
// function name fails the rule instead of widening it.
bool function_list_test(const void* rule, const char* function_name) {
    if (rule_i32(rule, kRuleHasFuncnamesOffset) == 0) return true;
    auto* names = static_cast<StrMap*>(storage_get_address(rule, kRuleFuncnamesOffset));
    return names != nullptr && function_name != nullptr && strmap_get(names, function_name) != nullptr;
}

// Arguments are compared as they were passed, without resolving them against the script's
// directory as path_in_set does. One argument that is long enough and in the rule's own set is
// sufficient.
bool path_list_test(const void* rule) {
    if (rule_i32(rule, kRuleHasDangerFilesOffset) == 0) return true;
    const void* set = storage_field(rule, kRuleDangerFilesOffset);
    int index = 0;
    int length = 0;
    while (const char* value = call_arg_next(&index, &length))
        if (length >= kMinPathArgLength && stored_suffix_match(set, value, length) >= 0) return true;
    return false;
}

// A path is in a set when the set holds a suffix of the path resolved against the script's
// directory, or of that path's own directory.
bool path_in_set(const void* set, const char* path, size_t length) {
    char base[kPathBufferSize];
    rules_script_base_dir(rules_current_script(), base, sizeof base);
    char resolved[kPathBufferSize];
    const char* text = path;
    size_t text_length = length;
    // When the path cannot be resolved, the text as given is looked up instead, so a failure here
    // does not end the test.
    if (resolve_path(path, base, resolved, sizeof resolved) == 0) {
        text = resolved;
        text_length = strlen(resolved);
    }
    if (stored_suffix_match(set, text, text_length) >= 0) return true;
    // The second lookup drops the last component, so an entry naming a directory also covers the
    // files directly in it: "/srv/up/a.txt" is retried as "/srv/up". The slash itself is left out
    // of the retried text.
    const char* slash = static_cast<const char*>(memrchr(text, '/', text_length));
    return slash != nullptr && stored_suffix_match(set, text, static_cast<size_t>(slash - text)) >= 0;
}

bool some_argument_excluded() {
    const void* set = exclusion_set();
    // Without an exclusion set nothing is excluded, so the negative targets below hold as far as
    // this test goes.
    if (set == nullptr) return false;
    int index = 0;
    int length = 0;
    while (const char* value = call_arg_next(&index, &length))
        if (length >= kMinPathArgLength && path_in_set(set, value, length)) return true;
    return false;
}

// Decides by the target bits, and the order of the tests matters. No positive target passes at
// once; kRuleTargetNegative needs only that no argument is excluded. Without the combined bit,
// kRuleTargetNegativeOnly must be set and the call must be neither a read-only open nor have an
// excluded argument. A positive target with none of these bits fails.
bool target_test(const void* rule, const char* function_name) {
    int32_t target = rule_i32(rule, kRuleTargetOffset);
    if (target <= 0) return true;
    if (target & kRuleTargetNegative) return !some_argument_excluded();
    if (!(target & kRuleTargetNotBlockPositiveScriptNegative))
        return (target & kRuleTargetNegativeOnly) && !rules_call_is_readonly_open(function_name) &&
               !some_argument_excluded();
    if (rules_call_is_readonly_open(function_name)) return false;
    if (!some_argument_excluded()) return true;
    const void* set = exclusion_set();
    size_t n = script_length();
    // Reached only when an argument is excluded. The rule can still hold if the running script
    // itself lies outside the same set; a script path of length 0 fails.
    return n > 0 && (set == nullptr || !path_in_set(set, rules_current_script(), n));
}

bool trace_test(const void* rule, const char* trace, int trace_length) {
    int32_t test = rule_i32(rule, kRuleTraceTestOffset);
    if (test == kTraceTestRegex)
        return pattern_hits(storage_get_address(rule, kRuleDetectionCodeOffset),
                            storage_get_address(rule, kRuleDetectionStudyOffset),
                            storage_get_u64(rule, kRuleDetectionStudySizeOffset), trace,
                            static_cast<size_t>(trace_length), true);
    if (test == kTraceTestPrefix) {
        const char* prefix = storage_get_text(rule, kRuleTracePrefixOffset);
        uint64_t n = storage_get_u64(rule, kRuleTracePrefixLengthOffset);
        return prefix != nullptr && n != 0 && static_cast<uint64_t>(trace_length) >= n &&
               memcmp(trace, prefix, n) == 0;
    }
    // Any other test value means a single letter: only the newest call at the front of the trace
    // is compared, and the rest of the trace is ignored.
    return trace != nullptr && trace[0] == static_cast<char>(storage_get_u8(rule, kRuleTraceLetterOffset));
}

// The first mode that applies decides alone. Both check_block modes and the mail mode return
// without looking at the script path, argument, file operation or target conditions, so those
// fields have no effect on such rules. Only the last branch requires all of the general conditions
// together.
bool conditions_hold(const void* rule, const char* function_name) {
    int32_t check_block = rule_i32(rule, kRuleCheckBlockOffset);
    if (check_block == kCheckBlockExcl)
        return function_list_test(rule, function_name) &&
               (rules_args_name_dangerous_file() || rules_args_match_admin_regex()) && path_list_test(rule);
    if (check_block == kCheckBlockOn)
        return function_list_test(rule, function_name) && rules_args_name_dangerous_file() &&
               path_list_test(rule);
    if (rule_i32(rule, kRuleCheckMailOffset) == 1) return rules_mail_predicate(function_name) != 0;
    return script_path_condition(rule) && argument_suffix_condition(rule) && any_argument_condition(rule) &&
           nth_argument_condition(rule, kRuleFileOpNameOffset, 0) &&
           nth_argument_condition(rule, kRuleFileOpContentOffset, 1) &&
           function_list_test(rule, function_name) && path_list_test(rule) &&
           target_test(rule, function_name);
}

// A rule's own set replaces the global one as soon as it has one entry; the two are not merged.
const void* exception_set_of(const void* rule) {
    const void* own = storage_field(rule, kRuleFpSetOffset);
    return storage_get_i32(own, kFpSetCountOffset) >= 1 ? own : global_fp_set();
}

// A group that is switched off still passes when the caller asks for it by id. Group id 0 asks for
// none, so a disabled group whose id is 0 stays off.
bool group_passes(const void* group, int group_id) {
    return storage_get_i32(group, kGroupEnabledOffset) != 0 ||
           (group_id != 0 && storage_get_i32(group, kGroupIdOffset) == group_id);
}

// Walks the rules of every passing group; `visit` returns true to stop at a rule.
template <typename Visit>
const void* for_each_group_rule(int group_id, Visit visit) {
    // Groups and their cells are visited in stored order and the first accepted rule ends the
    // walk, so that order is the rules' priority.
    for (const void* group = first_group(); group != nullptr;
         group = storage_get_address(group, kGroupNextOffset)) {
        if (!group_passes(group, group_id)) continue;
        for (const void* cell = storage_get_address(group, kGroupRulesOffset); cell != nullptr;
             cell = storage_get_address(cell, kGroupCellNextOffset)) {
            const void* rule = storage_get_address(cell, kGroupCellRuleOffset);
            if (rule != nullptr && visit(rule)) return rule;
        }
    }
    return nullptr;
}

const void* first_matching_script_rule(const char* name, const char* function_name, char* trace,
                                       int trace_length) {
    const ScriptRulesEntry* entry = rules_get_script_rules(name, rules_current_script_identity());
    if (entry == nullptr) return nullptr;
    // These rules are chained through their own next field, whereas a group links separate cells
    // that point to rules.
    for (const void* rule = entry->rule_list; rule != nullptr;
         rule = storage_get_address(rule, kRuleNextOffset)) {
        uint64_t start = 0;
        timing_start(&start);
        int hit = rules_v1_rule_matches(rule, trace, trace_length, function_name);
        // The time is recorded before the hit is acted on, so matching and failing rules are both
        // counted.
        time_rule(rule_id(rule), start);
        if (hit) return rule;
    }
    return nullptr;
}

}  // namespace

void rules_v1_use_root(const void* root) {
    g_root_override = root;
}

// Picks one list and lets it decide. A script with its own list is judged by that list alone, even
// when no record in it hits; the "***" entry is consulted only for a script without one, and only
// if the caller allows it.
int rules_fp_excluded_in(const char* trace, int trace_length, int allow_any, const void* fp_set) {
    if (fp_set == nullptr) return 0;
    const void* files = storage_field(fp_set, kFpSetFilesOffset);
    int index = stored_suffix_match(files, rules_current_script(), script_length());
    const void* list = index >= 0 ? fp_list_at(fp_set, index) : nullptr;
    if (list != nullptr) {
        for (; list != nullptr; list = storage_get_address(list, kRuleNextOffset))
            if (fp_record_hits(list, trace, trace_length)) return 1;
        return 0;
    }
    if (!allow_any) return 0;
    int any = stored_suffix_find(files, kAnyScriptFpEntry, sizeof kAnyScriptFpEntry - 1);
    for (list = any >= 0 ? fp_list_at(fp_set, any) : nullptr; list != nullptr;
         list = storage_get_address(list, kRuleNextOffset)) {
        const char* text = storage_get_text(list, kRuleDetectionOffset);
        // Records starting with "A" are passed over here. Otherwise a single one under "***" would
        // excuse an empty trace in every script that has no list of its own.
        if (text == nullptr || text[0] == 'A') continue;
        if (storage_get_i32(list, kRuleDetectionStatusOffset) > 0 &&
            fp_record_hits(list, trace, trace_length))
            return 1;
    }
    return 0;
}

int rules_fp_excluded(const char* trace, int trace_length, int allow_any) {
    return rules_fp_excluded_in(trace, trace_length, allow_any, global_fp_set());
}

// Returns at the first failed test, so the order also decides side effects: the trace is changed
// only after the trace test and all conditions have passed.
int rules_v1_rule_matches(const void* rule, char* trace, int trace_length, const char* function_name) {
    if (rule == nullptr) return 0;
    // Only a regex trace test depends on the compiled pattern, so prefix and letter rules are not
    // held back by this status.
    if (rule_i32(rule, kRuleTraceTestOffset) == kTraceTestRegex &&
        rule_i32(rule, kRuleDetectionStatusOffset) <= 0)
        return 0;
    if (rules_whitelist_has_id(static_cast<uint32_t>(rule_id(rule)))) return 0;
    if (!trace_test(rule, trace, trace_length)) return 0;
    if (!conditions_hold(rule, function_name)) return 0;

    int32_t no_fp_check = rule_i32(rule, kRuleNoFpCheckOffset);
    // The newest trace letter is marked before the exception test runs, whatever it says.
    if ((rule_i32(rule, kRuleHasDangerFilesOffset) != 0 || no_fp_check != 0) && trace != nullptr)
        trace[0] = ascii_upper(trace[0]);
    // A value of 1 skips the exceptions altogether. Other non-zero values only cause the marking
    // above, and the rule still goes through the exception test.
    if (no_fp_check == 1) return 1;
    // The exception pattern sees the marked letter, and so does any rule tried later with the same
    // trace buffer. The "***" entry is not allowed to count here.
    return rules_fp_excluded_in(trace, trace_length, 0, exception_set_of(rule)) ? 0 : 1;
}

// Rules listed for the running script take precedence over those under "*". With no current
// script, only the "*" list is tried.
const void* rules_v1_find_in_script(const char* function_name, char* trace, int trace_length) {
    const char* script = rules_current_script();
    if (script != nullptr) {
        if (const void* rule = first_matching_script_rule(script, function_name, trace, trace_length))
            return rule;
    }
    return first_matching_script_rule(kAnyScriptName, function_name, trace, trace_length);
}

// Skips rules below the minimum level and those marked for the time before execution, which
// rules_v1_find_internal handles. The per-script lists are a fallback for when no group rule hits,
// and neither min_level nor group_id filters them.
const void* rules_v1_find_in_groups(const char* function_name, char* trace, int trace_length, int min_level,
                                    int group_id) {
    const void* found = for_each_group_rule(group_id, [&](const void* rule) {
        if (rule_i32(rule, kRuleLevelOffset) < min_level ||
            (rule_i32(rule, kRuleTargetOffset) & kRuleTargetBeforeExecutionNegative))
            return false;
        uint64_t start = 0;
        timing_start(&start);
        int hit = rules_v1_rule_matches(rule, trace, trace_length, function_name);
        time_rule(rule_id(rule), start);
        return hit != 0;
    });
    return found != nullptr ? found : rules_v1_find_in_script(function_name, trace, trace_length);
}

// Takes only the rules that rules_v1_find_in_groups skips for their target bit. There is no call
// yet, so the trace, argument and function tests are left out and only the script path, exclusions
// and exceptions count.
const void* rules_v1_find_internal(int min_level, int group_id, const char* script_path) {
    return for_each_group_rule(group_id, [&](const void* rule) {
        if (rule_i32(rule, kRuleLevelOffset) < min_level ||
            !(rule_i32(rule, kRuleTargetOffset) & kRuleTargetBeforeExecutionNegative))
            return false;
        uint64_t start = 0;
        timing_start(&start);
        const void* excl = exclusion_set();
        // The exceptions are tested with an empty trace of length 0, so a record starting with "A"
        // excuses these rules.
        bool holds = script_path_condition(rule) &&
                     !(excl != nullptr && script_path != nullptr &&
                       path_in_set(excl, script_path, strlen(script_path))) &&
                     (rule_i32(rule, kRuleNoFpCheckOffset) == 1 ||
                      !rules_fp_excluded_in("", 0, 0, exception_set_of(rule)));
        time_rule(rule_id(rule), start);
        return holds;
    });
}

void rules_v1_fill_result(RecognizerResult* result, const void* rule) {
    recognizer_result_set_hit(result, rule_id(rule), rule_i32(rule, kRuleActionOffset),
                              rule_i32(rule, kRuleCheckBlockOffset) == kCheckBlockExcl,
                              storage_get_text(rule, kRuleDescriptionOffset));
}

void rules_v1_evaluate(RecognizerResult* result, const char* function_name, char* trace, int trace_length,
                       int min_level, int group_id) {
    recognizer_result_clear(result);
    if (const void* rule = rules_v1_find_in_groups(function_name, trace, trace_length, min_level, group_id))
        rules_v1_fill_result(result, rule);
    // Runs with or without a hit, so a caller gets a finished result in both cases.
    recognizer_result_finish(result);
}
