/*
 * Walks the lists that hang off a storage root and has PCRE convert each compiled pattern it
 * finds. The patterns and their study data are rewritten in place although the root is passed as
 * const, so the image must be writable. The links between records must already be usable
 * addresses, and the conversion has to come before the patterns are first run.
 */
#include "engine/storage_byte_order.h"

#include <pcre.h>

#include "formats/storage_records.h"

namespace {

// Compiled patterns of the storage, turned into this machine's byte order.
void to_host_order(void* code, void* study, uint64_t study_size) {
    // A record can pass its status check and still have no code address; it is skipped here for
    // every caller.
    if (code == nullptr) return;
    pcre_extra extra{};
    pcre_extra* extra_ptr = nullptr;
    if (study != nullptr && study_size > 0) {
        // PCRE looks at study_data only when this flag is set. The extra block itself can live on
        // the stack, as it is needed only during the call.
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = study;
        extra_ptr = &extra;
    }
    // The null argument selects PCRE's built-in character tables. The result is dropped, so a
    // pattern that PCRE refuses does not stop the walk.
    pcre_pattern_to_host_byte_order(static_cast<pcre*>(code), extra_ptr, nullptr);
}

void condition_to_host_order(const void* condition) {
    // The kind is tested first, so the pattern fields are read only for regular-expression
    // conditions.
    if (storage_get_i32(condition, kConditionKindOffset) != kConditionKindRegex) return;
    if (storage_get_i32(condition, kConditionStatusOffset) <= 0) return;
    to_host_order(storage_get_address(condition, kConditionCodeOffset),
                  storage_get_address(condition, kConditionStudyOffset),
                  storage_get_u64(condition, kConditionStudySizeOffset));
}

void fp_set_to_host_order(const void* fp_set) {
    int32_t count = storage_get_i32(fp_set, kFpSetCountOffset);
    const void* lists = storage_get_address(fp_set, kFpSetListsOffset);
    if (lists == nullptr) return;
    // The lists address leads to an array of count heads, each kFpListHeadSize bytes apart and
    // starting its own chain. A count of 0 or a null head simply yields no records. The chained
    // records are read with the same link and detection offsets as rules.
    for (int32_t i = 0; i < count; ++i) {
        for (const void* r = storage_get_address(lists, static_cast<size_t>(i) * kFpListHeadSize); r != nullptr;
             r = storage_get_address(r, kRuleNextOffset)) {
            if (storage_get_i32(r, kRuleDetectionStatusOffset) <= 0) continue;
            to_host_order(storage_get_address(r, kRuleDetectionCodeOffset),
                          storage_get_address(r, kRuleDetectionStudyOffset),
                          storage_get_u64(r, kRuleDetectionStudySizeOffset));
        }
    }
}

}  // namespace

void storage_to_host_order(const void* root) {
    for (const void* p = storage_get_address(root, storage_root_slot_offset(kRootSlotRcePatternList));
         p != nullptr; p = storage_get_address(p, kRcePatternNextOffset)) {
        if (storage_get_i32(p, kRcePatternStatusOffset) <= 0) continue;
        to_host_order(storage_get_address(p, kRcePatternCodeOffset),
                      storage_get_address(p, kRcePatternStudyOffset),
                      storage_get_u64(p, kRcePatternStudySizeOffset));
    }
    for (const void* r = storage_get_address(root, storage_root_slot_offset(kRootSlotRuleList)); r != nullptr;
         r = storage_get_address(r, kRuleNextOffset)) {
        // No early continue here, unlike in the pattern loop above: a rule without a compiled
        // trace pattern can still have conditions and false-positive patterns to convert.
        if (storage_get_i32(r, kRuleDetectionStatusOffset) > 0) {
            to_host_order(storage_get_address(r, kRuleDetectionCodeOffset),
                          storage_get_address(r, kRuleDetectionStudyOffset),
                          storage_get_u64(r, kRuleDetectionStudySizeOffset));
        }
        condition_to_host_order(storage_field(r, kRuleCheckBufOffset));
        condition_to_host_order(storage_field(r, kRuleFileOpNameOffset));
        condition_to_host_order(storage_field(r, kRuleFileOpContentOffset));
        if (storage_get_i32(r, kRuleScriptExtKindOffset) == kScriptExtKindRegex &&
            storage_get_i32(r, kRuleScriptExtStatusOffset) > 0) {
            to_host_order(storage_get_address(r, kRuleScriptExtCodeOffset),
                          storage_get_address(r, kRuleScriptExtStudyOffset),
                          storage_get_u64(r, kRuleScriptExtStudySizeOffset));
        }
        fp_set_to_host_order(storage_field(r, kRuleFpSetOffset));
    }
    // The set lies inside the root itself, so its field address is passed, whereas the two lists
    // above are reached through an address stored in their slot.
    fp_set_to_host_order(storage_field(root, storage_root_slot_offset(kRootSlotGlobalFpSet)));
}
