/*
 * Reads the rules section of a YAML file into heap WorkingRule records and copies them into a
 * region as a linked list. read_yaml_rules is a small state machine over tokens: a block entry
 * starts a rule, a key scalar selects a RuleKey, and a value scalar goes through apply_value to a
 * setter. Rules that name a script move to a per-script map when the caller passes one, and stay
 * on the heap until script_map_free. The false-positive entries must be loaded beforehand, because
 * check_fp_list refers to them by id. Allocation failures and bad references go to rulepack_fail,
 * which the code relies on not to return.
 */
#include "rulepack/yaml_rules.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "formats/storage_records.h"
#include "engine/text_helpers.h"
#include "rulepack/list_readers.h"
#include "rulepack/rulepack_fail.h"
#include "engine/vexa_paths.h"
#include "rulepack/working_rule.h"
#include "rulepack/yaml_sections.h"
#include "rulepack/yaml_token_reader.h"
#include "shared-storage/string_map.h"

namespace {

enum RuleKey {
    kKeyNone,
    kKeyId,
    kKeyDescription,
    kKeyDetection,
    kKeyCheckRight,
    kKeyCheckWrong,
    kKeyCheckFp,
    kKeyCheckBuf,
    kKeyCheckExt,
    kKeyScriptExt,
    kKeyLevel,
    kKeyCheckMail,
    kKeyGroupId,
    kKeyFuncname,
    kKeyAction,
    kKeyCheckBlock,
    kKeyDangerFiles,
    kKeyScript,
    kKeyCheckBlockExcl,
    kKeyCheckFpList,
    kKeyTarget,
    kKeyFileOpName,
    kKeyFileOpContent,
};

struct RuleKeyName {
    const char* name;
    RuleKey key;
};

constexpr RuleKeyName kRuleKeys[] = {
    {"id", kKeyId},
    {"description", kKeyDescription},
    {"detection", kKeyDetection},
    {"check_right", kKeyCheckRight},
    {"check_wrong", kKeyCheckWrong},
    {"check_fp", kKeyCheckFp},
    {"check_buf", kKeyCheckBuf},
    {"check_ext", kKeyCheckExt},
    {"script_ext", kKeyScriptExt},
    {"level", kKeyLevel},
    {"check_mail", kKeyCheckMail},
    {"group_id", kKeyGroupId},
    {"funcname", kKeyFuncname},
    {"action", kKeyAction},
    {"check_block", kKeyCheckBlock},
    {"danger_files", kKeyDangerFiles},
    {"script", kKeyScript},
    {"check_block_excl", kKeyCheckBlockExcl},
    {"check_fp_list", kKeyCheckFpList},
    {"target", kKeyTarget},
    {"file_op_name", kKeyFileOpName},
    {"file_op_content", kKeyFileOpContent},
};

// Matching is exact and case-sensitive. An unknown key gives kKeyNone instead of leaving the
// previous key selected, so its value is dropped and does not overwrite another field.
RuleKey rule_key_of(const char* text) {
    for (const RuleKeyName& k : kRuleKeys)
        if (strcmp(k.name, text) == 0) return k.key;
    return kKeyNone;
}

struct TargetWord {
    const char* word;
    int32_t flag;
};

// The flags are combined with OR, so one target value may name several words; a word not in this
// table adds nothing.
constexpr TargetWord kTargetWords[] = {
    {"fpa_notblock_postitive_script_negative", kRuleTargetNotBlockPositiveScriptNegative},
    {"fpa_negative", kRuleTargetNegative},
    {"fpa_negative_only", kRuleTargetNegativeOnly},
    {"before_execution_negative", kRuleTargetBeforeExecutionNegative},
};

// Callers use the result without a null test, and they own it. failure must be a format with one
// %s, which is filled with the text that could not be copied.
char* dup_or_fail(const char* text, const char* failure) {
    char* copy = strdup(text);
    if (!copy) rulepack_fail(failure, text);
    return copy;
}

// Calls item(trimmed text) for every comma-separated item of value.
template <typename OnItem>
void for_each_item(const char* value, OnItem item) {
    // "a, b,,c" gives the items "a", "b", "" and "c"; an empty value still gives one empty item,
    // and a trailing comma gives one at the end. The text is freed right after the callback, so a
    // callback that keeps it has to copy it. A return inside a callback only moves on to the next
    // item.
    const char* start = value;
    for (;;) {
        const char* comma = strchr(start, ',');
        std::string raw = comma ? std::string(start, (size_t)(comma - start)) : std::string(start);
        char* trimmed = trim_dup(raw.c_str());
        if (!trimmed) rulepack_fail("[0018] Something wrong on functions list for rules creation");
        item(trimmed);
        free(trimmed);
        if (!comma) break;
        start = comma + 1;
    }
}

// Accepts "0", "+0" and "-000". An empty text, a lone sign, "0.0" or a word is not a zero, so an
// unreadable check_fp value leaves the false-positive check on.
bool is_number_zero(const char* text) {
    const char* p = text;
    if (*p == '+' || *p == '-') ++p;
    if (!*p) return false;
    for (const char* d = p; *d; ++d)
        if (*d < '0' || *d > '9') return false;
    return strtoll(p, nullptr, 10) == 0;
}

// Fills exactly one of three forms: "s:abc" a trace prefix of length 3, "c:x" the single letter
// 'x', anything else an expression. All three are cleared first, so a second detection value of
// another form leaves nothing of the first behind.
void set_detection(WorkingRule* rule, const char* value) {
    free(rule->detection);
    rule->detection = nullptr;
    stored_pattern_free_heap(&rule->detection_pattern);
    free(rule->trace_prefix);
    rule->trace_prefix = nullptr;
    rule->trace_prefix_length = 0;
    rule->trace_letter = 0;

    const char* expression = value;
    const char* failure = "[0192] Something wrong with yaml paser. Not enough of memory for %s";
    if (strncmp(value, "s:", 2) == 0) {
        rule->trace_test = kTraceTestPrefix;
        rule->trace_prefix =
            dup_or_fail(value + 2, "[0191] Something wrong with yaml paser. Not enough of memory for %s");
        rule->trace_prefix_length = strlen(rule->trace_prefix);
        return;
    }
    if (strncmp(value, "c:", 2) == 0) {
        rule->trace_test = kTraceTestLetter;
        rule->trace_letter = value[2];
        return;
    }
    if (strncmp(value, "r:", 2) == 0) {
        expression = value + 2;
        failure = "[0005] Something wrong with yaml paser. Not enough of memory for %s";
    }
    rule->trace_test = kTraceTestRegex;
    // The call trace is matched from its start: the expression is anchored unless it is.
    std::string anchored = expression[0] == '^' ? std::string(expression) : "^" + std::string(expression);
    rule->detection = dup_or_fail(anchored.c_str(), failure);
    // The result is not tested here: an expression that does not compile keeps its text, and the
    // failed status travels with the rule in detection_pattern.
    compile_regex_blob(rule->detection, &rule->detection_pattern, nullptr);
}

// Resets the condition to zeros after freeing, so it can be filled again or freed a second time.
void free_condition(WorkingCondition* condition) {
    free(condition->text);
    stored_pattern_free_heap(&condition->pattern);
    *condition = WorkingCondition{};
}

// check_buf, file_op_name, file_op_content, script_ext: "r:" an expression, any other
// one-letter prefix plain text; values without a prefix are ignored.
void set_condition(WorkingCondition* condition, const char* value, const char* failure) {
    // This test comes before the old condition is freed, so an ignored value such as "r:" or "abc"
    // leaves an earlier one in force. "r:ab" gives a regex and "s:ab" a prefix, both with text
    // "ab" and length 2. Unlike a detection, the expression gets no '^' added.
    if (strlen(value) < 3 || value[1] != ':') return;
    free_condition(condition);
    condition->text = dup_or_fail(value + 2, failure);
    condition->length = (int32_t)strlen(condition->text);
    if (value[0] == 'r') {
        condition->kind = kConditionKindRegex;
        compile_regex_blob(condition->text, &condition->pattern, nullptr);
    } else {
        condition->kind = kConditionKindPrefix;
    }
}

// Works on a rule that never had a set: fp_lists is null and capacity is 0, so both are skipped.
// fp_count bounds the loop and is therefore cleared last.
void free_fp_set(WorkingRule* rule) {
    for (int32_t i = 0; rule->fp_lists && i < rule->fp_count; ++i) {
        WorkingFpRecord* record = rule->fp_lists[i];
        while (record) {
            WorkingFpRecord* next = record->next;
            free(record->detection);
            stored_pattern_free_heap(&record->pattern);
            free(record);
            record = next;
        }
    }
    free(rule->fp_lists);
    rule->fp_lists = nullptr;
    if (rule->fp_files.capacity) suffix_set_free(&rule->fp_files);
    rule->fp_files = SuffixSet{};
    rule->fp_count = 0;
}

// Goes over the value three times: the first pass validates and counts the ids, the second
// collects the file names, the third hangs each pattern on the list at its file name's index.
// Taking indexes only from the finished set keeps fp_lists and fp_files in step. If ids 3 and 5
// share a file name, "3,5" gives a count of 2, one name in the set and two records on its list.
void set_fp_list(WorkingRule* rule, const char* value) {
    free_fp_set(rule);
    int32_t count = 0;
    for_each_item(value, [&](const char* item) {
        long id = strtol(item, nullptr, 10);
        // strtol gives 0 for a text without a leading number, so words, empty items and a trailing
        // comma are all rejected by the test for less than 1.
        if (id < 1)
            rulepack_fail(
                "[0021] Something wrong on functions list for rules creation. Incorrect fp_rules list %s",
                item);
        // Separates a source with no false-positive entries at all from a single unknown id, so
        // that the message points to the right cause.
        if (!fp_entry_first())
            rulepack_fail(
                "[0020] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. "
                "But fps not exists",
                item);
        // The range is tested before the cast: with a 64-bit long, 4294967297 would otherwise be
        // cut down to 1 and find an unrelated entry.
        if (id > INT32_MAX || !fp_entry_find((int32_t)id))
            rulepack_fail(
                "[0019] Something wrong on functions list for rules creation. Incorrect fp_rules list %s. "
                "But fp not exists",
                item);
        ++count;
    });
    // count includes repeated ids and shared file names, so it is an upper limit on the distinct
    // names; slots that no name uses stay null from calloc.
    rule->fp_count = count;
    suffix_set_init(&rule->fp_files, (uint32_t)count, nullptr);
    rule->fp_lists = static_cast<WorkingFpRecord**>(calloc((size_t)count, sizeof(WorkingFpRecord*)));
    if (!rule->fp_lists) rulepack_fail("[0022] Failed to create fp_rules private array for %s!", value);
    // An id brings only the first fp_rule that carries it.
    for_each_item(value, [&](const char* item) {
        // Not tested for null, because the first pass has already found every id of this same
        // value.
        const FpEntry* entry = fp_entry_find((int32_t)strtol(item, nullptr, 10));
        if (entry->filename && suffix_set_find(&rule->fp_files, entry->filename, strlen(entry->filename)) < 0)
            suffix_set_insert(&rule->fp_files, entry->filename, strlen(entry->filename));
    });
    for_each_item(value, [&](const char* item) {
        const FpEntry* entry = fp_entry_find((int32_t)strtol(item, nullptr, 10));
        int index =
            entry->filename ? suffix_set_find(&rule->fp_files, entry->filename, strlen(entry->filename)) : -1;
        if (index < 0)
            rulepack_fail("[0023] Something wrong with yaml generator. Can't find info for %s, fp_rule %s",
                          entry->filename ? entry->filename : "(no filename)", item);
        if (!entry->detection) return;  // an fp_rule without a detection adds no pattern
        WorkingFpRecord* record = static_cast<WorkingFpRecord*>(calloc(1, sizeof *record));
        if (!record)
            rulepack_fail("[0024] Something wrong with yaml generator. Not enough of memory for fp_rules");
        record->detection = dup_or_fail(
            entry->detection, "[0025] Something wrong with yaml paser. Not enough of memory for %s");
        compile_regex_blob(record->detection, &record->pattern, nullptr);
        // Pushed at the front, so records of one file name end up in the reverse order of the ids.
        record->next = rule->fp_lists[index];
        rule->fp_lists[index] = record;
    });
}

// Merges the lists of all named files into one set: "a,b" reads two files whose paths start with
// list_dir and the common prefix. Since the parts are simply joined, list_dir needs its trailing
// slash.
void set_danger_files(WorkingRule* rule, const char* value, const std::string& list_dir) {
    suspicious_list_clear();
    for_each_item(value, [&](const char* item) {
        std::string path = list_dir + VEXA_SUSPICIOUS_LIST_PREFIX + item;
        // A path of 4096 characters or more is passed over without a message, and the other items
        // still count.
        if (path.size() < 4096) read_suspicious_list(path.c_str());
    });
    if (rule->danger_files.capacity) suffix_set_free(&rule->danger_files);
    rule->danger_files = SuffixSet{};
    suspicious_list_to_set(&rule->danger_files, nullptr);
    // Set even when the files yielded no entries, so the rule still counts as one with a danger
    // list.
    rule->has_danger_files = 1;
    // Leaves the shared list empty for whoever reads into it next.
    suspicious_list_clear();
}

// When a key is repeated, the later value usually replaces the earlier one. The exceptions are
// funcname, whose names add up, and check_fp, which can only switch the check off: a later "yes"
// does not bring it back.
void apply_value(WorkingRule* rule, RuleKey key, const char* value, const std::string& list_dir) {
    switch (key) {
        case kKeyId:
            rule->id = leading_int(value);
            break;
        case kKeyDescription:
            free(rule->description);
            rule->description =
                dup_or_fail(value, "[0013] Something wrong with yaml paser. Not enough of memory for %s");
            break;
        case kKeyDetection:
            set_detection(rule, value);
            break;
        case kKeyCheckFp:
            if (is_number_zero(value) || strcmp(value, "no") == 0 || strcmp(value, "false") == 0)
                rule->no_fp_check = 1;
            break;
        case kKeyCheckBuf:
            set_condition(&rule->check_buf, value,
                          "[0015] Something wrong with yaml paser. Not enough of memory for %s");
            break;
        case kKeyFileOpName:
            set_condition(&rule->file_op_name, value,
                          "[0015] Something wrong with yaml paser. Not enough of memory for %s");
            break;
        case kKeyFileOpContent:
            set_condition(&rule->file_op_content, value,
                          "[0015] Something wrong with yaml paser. Not enough of memory for %s");
            break;
        case kKeyCheckExt:
            free(rule->check_ext);
            rule->check_ext =
                dup_or_fail(value, "[0016] Something wrong with yaml paser. Not enough of memory for %s");
            rule->check_ext_length = strlen(value);
            break;
        case kKeyScriptExt:
            set_condition(&rule->script_ext, value,
                          "[0017] Something wrong with yaml paser. Not enough of memory for %s");
            break;
        case kKeyLevel:
            rule->level = leading_int(value);
            break;
        case kKeyCheckMail:
            rule->check_mail = leading_int(value);
            break;
        case kKeyGroupId:
            rule->group_id = leading_int(value);
            break;
        case kKeyAction:
            // These are case-sensitive substring tests taken in order, so "BLOCK,LOG" becomes the
            // log action and "block" becomes none.
            if (strstr(value, "LOG"))
                rule->action = kRuleActionLog;
            else if (strstr(value, "BLOCK"))
                rule->action = kRuleActionBlock;
            else if (strstr(value, "KILL"))
                rule->action = kRuleActionKill;
            else
                rule->action = kRuleActionNone;
            break;
        case kKeyFuncname:
            for_each_item(value, [&](const char* item) {
                // A repeated name is skipped, so "a,a,b" stores two entries. The value 1 is only a
                // marker; what counts is that the key is there.
                if (strmap_get(&rule->funcnames, item)) return;
                const int32_t one = 1;
                if (strmap_put(&rule->funcnames, item, &one, sizeof one) != 0)
                    rulepack_fail("[0018] Something wrong on functions list for rules creation");
                rule->has_funcnames = 1;
            });
            break;
        case kKeyCheckBlock:
            // The words are tested after the number, so "yes" and "true" win even if leading_int
            // gives 0 for a text without digits.
            if (leading_int(value) == 0) rule->check_block = kCheckBlockNone;
            if (strcmp(value, "yes") == 0 || strcmp(value, "true") == 0) rule->check_block = kCheckBlockOn;
            break;
        case kKeyCheckBlockExcl:
            // Shares its field with check_block, so whichever of the two keys comes later in the
            // rule decides. Any other value leaves the field as it was.
            if (strcmp(value, "yes") == 0 || strcmp(value, "true") == 0) rule->check_block = kCheckBlockExcl;
            break;
        case kKeyDangerFiles:
            set_danger_files(rule, value, list_dir);
            break;
        case kKeyCheckFpList:
            set_fp_list(rule, value);
            break;
        case kKeyTarget:
            // Cleared first because the words are OR-ed in: a repeated target key starts over
            // instead of adding to the earlier flags.
            rule->target = 0;
            for_each_item(value, [&](const char* item) {
                for (const TargetWord& w : kTargetWords)
                    if (strcmp(item, w.word) == 0) rule->target |= w.flag;
            });
            break;
        case kKeyScript:
            // An empty value is kept as null, which settle_script_rule takes as no script, so the
            // rule stays in the main list.
            free(rule->script);
            rule->script =
                value[0] ? dup_or_fail(value,
                                       "[0013] Something wrong with yaml paser. Not enough of memory for %s")
                         : nullptr;
            break;
        // Recognised keys whose values are not kept in the rule.
        case kKeyCheckRight:
        case kKeyCheckWrong:
        case kKeyNone:
            break;
    }
}

// Zeroed memory is the empty state that the setters and free helpers expect: null pointers,
// capacity 0 and zeroed patterns.
WorkingRule* new_working_rule() {
    WorkingRule* rule = static_cast<WorkingRule*>(calloc(1, sizeof *rule));
    if (!rule) rulepack_fail("[0011] Something wrong with yaml generator. Not enough of memory");
    rule->action = kRuleActionNone;
    return rule;
}

// A rule that named a script leaves the working list for that script's list in the map
// once the rule is complete, so every key of the rule (also those after `script`) lands
// in it.
void settle_script_rule(WorkingRule** working_list, WorkingRule* rule, StrMap* script_map) {
    // Also covers the call made before the first rule exists, when current is still null. Without
    // a script_map, rules that name a script stay in the main list.
    if (!script_map || !rule || !rule->script) return;
    // Only the head can be unlinked here, which is enough because the rule being settled is the
    // newest one and nothing has been pushed in front of it yet.
    if (*working_list == rule) *working_list = rule->next;
    // The map value is the list's head pointer itself, so a later rule of the same script updates
    // it in place. Rules 1, 2 and 3 of one script end up as 3, 2, 1: newest first, unlike the
    // stored list.
    WorkingRule** holder = static_cast<WorkingRule**>(strmap_get(script_map, rule->script));
    rule->next = holder ? *holder : nullptr;
    if (holder) {
        *holder = rule;
    } else if (strmap_put(script_map, rule->script, &rule, sizeof rule) != 0) {
        rulepack_fail(
            "[0012] Something wrong with yaml paser. Not enough of memory for rules function map creation");
    }
}

}  // namespace

// Frees this rule only and does not follow next, so a caller walking a list has to save next
// beforehand.
void working_rule_free(WorkingRule* rule) {
    free(rule->description);
    free(rule->detection);
    stored_pattern_free_heap(&rule->detection_pattern);
    free_condition(&rule->check_buf);
    free_condition(&rule->file_op_name);
    free_condition(&rule->file_op_content);
    free_condition(&rule->script_ext);
    free(rule->check_ext);
    strmap_free(&rule->funcnames);
    if (rule->danger_files.capacity) suffix_set_free(&rule->danger_files);
    free_fp_set(rule);
    free(rule->trace_prefix);
    free(rule->script);
    free(rule);
}

// Returns the first stored rule, or null when there is no rule for the main list or region is
// null. Without a region the main-list rules are parsed and then freed, but script_map is still
// filled.
void* read_yaml_rules(const char* path, void* region, StrMap* script_map, const char* list_dir_text) {
    const std::string list_dir = list_dir_text;
    YamlTokenReader reader;
    yaml_reader_open(&reader, path, "[0009] Failed to initialize parser!", "[0010] Failed to open file!");
    bool rules_seen = false;
    bool in_rule = false;
    RuleKey key = kKeyNone;
    WorkingRule* working = nullptr;  // newest first
    WorkingRule* current = nullptr;  // the rule being read
    for (;;) {
        const char* text = nullptr;
        YamlTokenKind kind = yaml_reader_next(&reader, &text);
        if (kind == kYamlStreamEnd) break;
        switch (kind) {
            case kYamlKeyScalar:
                // Outside a rule only "rules" and "rule" mean anything; once "rule" has been seen,
                // every key scalar is a field name until a block end.
                if (!in_rule) {
                    if (strcmp(text, "rules") == 0)
                        rules_seen = true;
                    else if (strcmp(text, "rule") == 0)
                        in_rule = true;
                } else {
                    key = rule_key_of(text);
                }
                break;
            case kYamlBlockEnd:
                in_rule = false;
                break;
            case kYamlBlockEntry:
                // List entries ahead of the "rules" key belong to other sections and must not
                // start a rule.
                if (!rules_seen) break;
                // Must come before the new rule is pushed: settling removes only the head of
                // working, so doing it later would leave a script rule in both lists, to be freed
                // twice.
                settle_script_rule(&working, current, script_map);
                current = new_working_rule();
                current->next = working;
                working = current;
                break;
            case kYamlValueScalar:
                // current is null if "rule" turns up before any list entry, and there is then
                // nothing to apply the value to.
                if (in_rule && key != kKeyNone && current) apply_value(current, key, text, list_dir);
                break;
            default:
                break;
        }
    }
    yaml_reader_close(&reader);
    // No further entry follows the last rule, so it is settled here. This has to happen before the
    // copying loop, which frees everything still in the working list.
    settle_script_rule(&working, current, script_map);

    void* first = nullptr;
    // Copied newest first, each copy in front of the previous: the stored list is in file order.
    for (WorkingRule* rule = working; rule;) {
        // Saved now because working_rule_free releases the rule at the end of this pass.
        WorkingRule* older = rule->next;
        if (region) {
            void* copy = copy_rule_to_region(region, rule);
            if (!copy) rulepack_fail("[0027] Something wrong on copy rules list to storage");
            // With rules 1, 2, 3 in the file, working is 3, 2, 1: 3 is copied first and ends the
            // list, 2 is linked to 3, 1 to 2, and 1 is returned.
            storage_set_address(copy, kRuleNextOffset, first);
            first = copy;
        }
        working_rule_free(rule);
        rule = older;
    }
    return first;
}

// The map owns the rules on its lists, but strmap_free knows only the pointer bytes it stores, so
// each list is freed first. Anything still wanted from the map has to be copied out before this
// call.
void script_map_free(StrMap* script_map) {
    StrMapIter it = strmap_iter_begin();
    while (strmap_iter_next(script_map, &it)) {
        WorkingRule* rule = nullptr;
        // The value is raw bytes holding a pointer, the head of one script's list; copying it out
        // avoids assuming any alignment.
        memcpy(&rule, strmap_iter_value(&it), sizeof rule);
        while (rule) {
            WorkingRule* older = rule->next;
            working_rule_free(rule);
            rule = older;
        }
    }
    strmap_free(script_map);
}
