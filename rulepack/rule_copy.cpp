// Copying working rules into a region (the rule list of a storage, a script's rule file).
#include <cstring>

#include "formats/storage_records.h"
#include "rulepack/record_views.h"
#include "rulepack/rulepack_fail.h"
#include "rulepack/working_rule.h"
#include "shared-storage/storage_arena.h"

namespace {

// Region copies of optional data: 0 stays 0; false when an allocation fails.
bool copy_text(void* region, const char* text, void* record, size_t offset) {
    // Nothing is written for a null text, so the field keeps the zero that brp_calloc gave the
    // record.
    if (!text) return true;
    char* copy = brp_strdup(region, text);
    if (!copy) return false;
    storage_set_address(record, offset, copy);
    return true;
}

bool copy_blob(void* region, const void* bytes, uint64_t size, void* record, size_t offset) {
    // An empty blob counts as absent even when its pointer is set, so the address stays 0.
    if (!bytes || size == 0) return true;
    void* copy = brp_memdup(region, bytes, size);
    if (!copy) return false;
    storage_set_address(record, offset, copy);
    return true;
}

bool copy_pattern(void* region, const StoredPattern& pattern, void* record, size_t code_offset,
                  size_t code_size_offset, size_t study_offset, size_t study_size_offset) {
    // The sizes are written under the same test that copy_blob applies to the bytes. On success a
    // size and its address are therefore both set or both zero: a code pointer with size 0 leaves
    // both fields at 0.
    if (pattern.code && pattern.code_size) storage_set_u64(record, code_size_offset, pattern.code_size);
    if (pattern.study && pattern.study_size) storage_set_u64(record, study_size_offset, pattern.study_size);
    return copy_blob(region, pattern.code, pattern.code_size, record, code_offset) &&
           copy_blob(region, pattern.study, pattern.study_size, record, study_offset);
}

// The condition is embedded in the rule record, so it needs no allocation of its own: record
// points at offset inside rule, and the kCondition offsets count from there. The three conditions
// of a rule share this one layout.
bool copy_condition_to_region(void* region, const WorkingCondition& condition, void* rule, size_t offset) {
    void* record = storage_field(rule, offset);
    storage_set_i32(record, kConditionKindOffset, condition.kind);
    storage_set_i32(record, kConditionLengthOffset, condition.length);
    storage_set_i32(record, kConditionStatusOffset, condition.pattern.status);
    return copy_text(region, condition.text, record, kConditionTextOffset) &&
           copy_pattern(region, condition.pattern, record, kConditionCodeOffset, kConditionCodeSizeOffset,
                        kConditionStudyOffset, kConditionStudySizeOffset);
}

// A region set of the same capacity holding the same entries (stored reversed, so each is
// turned back before it is inserted).
bool copy_suffix_set(void* region, const SuffixSet& from, void* record, size_t offset) {
    // A set that was never sized has nothing to copy, and the zeroed field already reads as
    // capacity 0.
    if (from.capacity == 0) return true;
    SuffixSet to{};
    suffix_set_init(&to, from.capacity, region);
    // The capacity is compared after the init because that is how a failed init shows here.
    if (to.capacity != from.capacity) return false;
    for (uint32_t i = 0; i < from.count; ++i) {
        const char* reversed = suffix_set_item(&from, i);
        size_t len = strlen(reversed);
        char* text = new char[len + 1];
        // A stored "php." has len 4, so text[0] takes reversed[3], the dot, and the result is
        // ".php". Passing the stored form straight to the insert would turn it round the wrong
        // way.
        for (size_t j = 0; j < len; ++j) text[j] = reversed[len - 1 - j];
        text[len] = 0;
        int index = suffix_set_insert(&to, text, len);
        delete[] text;
        if (index < 0) return false;
    }
    // The set is built in an aligned local and stored only after the last insert, so a failure on
    // the way leaves the record's field untouched.
    store_suffix_set(record, offset, to);
    return true;
}

void* copy_fp_record_to_region(void* region, const WorkingFpRecord& fp) {
    // An fp entry takes a whole rule record although only its detection text, pattern and status
    // are filled here. The same offsets as for a rule therefore apply to it, including
    // kRuleNextOffset, which copy_fp_lists uses to chain the entries.
    void* record = brp_calloc(region, 1, (int32_t)kStorageRuleSize);
    if (!record) return nullptr;
    storage_set_i32(record, kRuleDetectionStatusOffset, fp.pattern.status);
    if (!copy_text(region, fp.detection, record, kRuleDetectionOffset) ||
        !copy_pattern(region, fp.pattern, record, kRuleDetectionCodeOffset, kRuleDetectionCodeSizeOffset,
                      kRuleDetectionStudyOffset, kRuleDetectionStudySizeOffset))
        return nullptr;
    return record;
}

bool copy_fp_lists(void* region, const WorkingRule* rule, void* record, RulepackError* err) {
    void* set = storage_field(record, kRuleFpSetOffset);
    // The count and the file set are stored even when there are no lists; the address of the list
    // heads then stays 0.
    storage_set_i32(set, kFpSetCountOffset, rule->fp_count);
    if (!copy_suffix_set(region, rule->fp_files, set, kFpSetFilesOffset)) return false;
    if (rule->fp_count <= 0 || !rule->fp_lists) return true;
    // One head per list, in the order of rule->fp_lists. The head of list i lies at i *
    // kFpListHeadSize and stays 0 when that list is empty, so positions keep their meaning.
    void* lists = brp_calloc(region, rule->fp_count, kFpListHeadSize);
    if (!lists) return rulepack_error(err, "[0007] Failed to create fp_rules private array for copy");
    storage_set_address(set, kFpSetListsOffset, lists);
    for (int32_t i = 0; i < rule->fp_count; ++i) {
        // Restarting from null for each list makes its first copy go into the head and later ones
        // behind the previous copy, which preserves the order.
        void* last = nullptr;
        for (const WorkingFpRecord* fp = rule->fp_lists[i]; fp; fp = fp->next) {
            void* copy = copy_fp_record_to_region(region, *fp);
            if (!copy) return rulepack_error(err, "[0008] Failed to create fp_rules private array for copy");
            if (last)
                storage_set_address(last, kRuleNextOffset, copy);
            else
                storage_set_address(lists, (size_t)i * kFpListHeadSize, copy);
            last = copy;
        }
    }
    return true;
}

bool copy_funcnames(void* region, const WorkingRule* rule, void* record) {
    // Unlike the suffix sets, this map is reached through an address: its header is a separate
    // region block. The block is allocated even for a rule without names, so a copied rule has a
    // non-null address here.
    void* header = brp_calloc(region, 1, (int32_t)kStoredStrMapSize);
    if (!header) return false;
    StrMap map{};
    const int32_t one = 1;
    StrMapIter it = strmap_iter_begin();
    while (const char* name = strmap_iter_next(&rule->funcnames, &it)) {
        // Only the names are carried over; whatever value the working map holds for a name, the
        // copy stores 1.
        if (brp_strmap_put(&map, name, &one, sizeof one, region) != 0) return false;
    }
    // Copied after the last put, because the puts work on the local header and later changes to it
    // would not reach the region block.
    memcpy(header, &map, sizeof map);
    storage_set_address(record, kRuleFuncnamesOffset, header);
    return true;
}

}  // namespace

// Builds the record field by field and returns null as soon as a copy fails, so a caller must test
// the result before linking it. The pieces copied up to then stay in the region, as nothing here
// releases them. The link to the next rule is not set: kRuleNextOffset is left for the caller, and
// rule itself is only read.
void* copy_rule_to_region(void* region, const WorkingRule* rule, RulepackError* err) {
    void* record = brp_calloc(region, 1, (int32_t)kStorageRuleSize);
    if (!record) return nullptr;
    storage_set_i64(record, kRuleIdOffset, rule->id);
    if (!copy_text(region, rule->description, record, kRuleDescriptionOffset)) return nullptr;
    if (!copy_text(region, rule->detection, record, kRuleDetectionOffset)) return nullptr;
    storage_set_i32(record, kRuleDetectionStatusOffset, rule->detection_pattern.status);
    if (!copy_pattern(region, rule->detection_pattern, record, kRuleDetectionCodeOffset,
                      kRuleDetectionCodeSizeOffset, kRuleDetectionStudyOffset, kRuleDetectionStudySizeOffset))
        return nullptr;
    storage_set_i32(record, kRuleNoFpCheckOffset, rule->no_fp_check);
    if (!copy_condition_to_region(region, rule->check_buf, record, kRuleCheckBufOffset) ||
        !copy_condition_to_region(region, rule->file_op_name, record, kRuleFileOpNameOffset) ||
        !copy_condition_to_region(region, rule->file_op_content, record, kRuleFileOpContentOffset))
        return nullptr;
    if (!copy_text(region, rule->check_ext, record, kRuleCheckExtOffset)) return nullptr;
    storage_set_u64(record, kRuleCheckExtLengthOffset, rule->check_ext_length);
    // script_ext has the parts of a condition, but the record keeps them in fields of its own with
    // a 64-bit length, so copy_condition_to_region does not fit and each part is stored
    // separately.
    storage_set_i32(record, kRuleScriptExtKindOffset, rule->script_ext.kind);
    if (!copy_text(region, rule->script_ext.text, record, kRuleScriptExtOffset)) return nullptr;
    storage_set_u64(record, kRuleScriptExtLengthOffset, (uint64_t)rule->script_ext.length);
    storage_set_i32(record, kRuleScriptExtStatusOffset, rule->script_ext.pattern.status);
    if (!copy_pattern(region, rule->script_ext.pattern, record, kRuleScriptExtCodeOffset,
                      kRuleScriptExtCodeSizeOffset, kRuleScriptExtStudyOffset, kRuleScriptExtStudySizeOffset))
        return nullptr;
    storage_set_i32(record, kRuleCheckMailOffset, rule->check_mail);
    storage_set_i32(record, kRuleLevelOffset, rule->level);
    storage_set_i32(record, kRuleGroupIdOffset, rule->group_id);
    if (!copy_funcnames(region, rule, record)) return nullptr;
    storage_set_i32(record, kRuleHasFuncnamesOffset, rule->has_funcnames);
    storage_set_i32(record, kRuleActionOffset, rule->action);
    storage_set_i32(record, kRuleCheckBlockOffset, rule->check_block);
    storage_set_i32(record, kRuleHasDangerFilesOffset, rule->has_danger_files);
    if (!copy_suffix_set(region, rule->danger_files, record, kRuleDangerFilesOffset)) return nullptr;
    if (!copy_fp_lists(region, rule, record, err)) return nullptr;
    storage_set_i32(record, kRuleTargetOffset, rule->target);
    storage_set_u8(record, kRuleTraceLetterOffset, (uint8_t)rule->trace_letter);
    if (!copy_text(region, rule->trace_prefix, record, kRuleTracePrefixOffset)) return nullptr;
    storage_set_u64(record, kRuleTracePrefixLengthOffset, rule->trace_prefix_length);
    storage_set_i32(record, kRuleTraceTestOffset, rule->trace_test);
    return record;
}
