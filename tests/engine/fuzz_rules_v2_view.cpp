// Feeds arbitrary bytes to the `.rules.v2` view as a mapped file: every walk the loader
// and the matchers make must stay inside the bytes, whatever the offsets say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/call_trace.h"
#include "engine/rules_v2_view.h"

namespace {

// Follows what one function record refers to. Most results are discarded, because the reads
// themselves are the test: an offset leading outside the bytes has to be refused by the accessor.
void walk_function(const RulesV2File* f, const uint8_t* fn) {
    (void)rules_v2_function_name(f, fn);
    char category[3];
    rules_v2_func_category(fn, category);
    // The fields are consecutive 8-byte offsets, and the last one is included.
    for (size_t field = RULES_V2_FN_DETECT_RE_HS; field <= RULES_V2_FN_FILE_OP_CONTENT_RE_HS; field += 8) {
        (void)rules_v2_function_hs(f, fn, field);
    }
    RulesV2Cursor fps = rules_v2_function_fp_list(f, fn);
    // The cursor returns 0 at the end of the list. A nonzero offset may still be unusable, so
    // fp_at can answer null and that item is skipped.
    for (uint64_t off = rules_v2_cursor_next(f, &fps); off != 0; off = rules_v2_cursor_next(f, &fps)) {
        const uint8_t* fp = rules_v2_fp_at(f, off);
        if (fp == nullptr) continue;
        uint64_t all = 0;
        for (int32_t w = 0; w < f->bit_words; ++w) all |= rules_v2_fp_bitmap_word(fp, w);
        (void)all;
    }
    RulesV2Cursor rules = rules_v2_function_rule_list(f, fn);
    for (uint64_t off = rules_v2_cursor_next(f, &rules); off != 0; off = rules_v2_cursor_next(f, &rules)) {
        const uint8_t* rule = rules_v2_rule_at(f, off);
        if (rule == nullptr) continue;
        (void)rules_v2_rule_description(f, rule);
        // strlen reads up to the terminator, so a returned group name has to end inside the mapped
        // bytes.
        if (const uint8_t* group = rules_v2_rule_group(f, rule))
            (void)std::strlen(rules_v2_group_name(group));
        for (int32_t w = 0; w < f->bit_words; ++w) (void)rules_v2_rule_bitmap_word(rule, w);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A mapping starts on a page; keep the copy aligned like one.
    void* copy = std::aligned_alloc(64, (size + 63) / 64 * 64 + 64);
    // The buffer is rounded up to a multiple of 64 plus one more block, so 65 bytes get 192 and an
    // empty input still gets 64. The view is told the real size, not the rounded one.
    std::memcpy(copy, data, size);
    RulesV2File f;
    if (rules_v2_view_open(copy, size, &f) == kRulesV2HeaderOk) {
        // An accepted header promises these ranges, which the bitmap loops rely on; a trap makes
        // the fuzzer report a breach.
        if (f.bit_words < 1 || f.bit_words > kRulesV2MaxBitWords || f.bit_extra < 16) __builtin_trap();
        (void)rules_v2_initial_bitmap(&f);
        (void)rules_v2_letter_table(&f);
        (void)rules_v2_exclude_list_hs(&f);
        (void)rules_v2_black_list_hs(&f);
        // These two functions are reached through accessors of their own, so they are walked apart
        // from the function list.
        if (const uint8_t* fn = rules_v2_fopen_function(&f)) walk_function(&f, fn);
        if (const uint8_t* fn = rules_v2_rinit_function(&f)) walk_function(&f, fn);
        RulesV2Cursor c = rules_v2_function_list(&f);
        for (uint64_t off = rules_v2_cursor_next(&f, &c); off != 0; off = rules_v2_cursor_next(&f, &c)) {
            if (const uint8_t* fn = rules_v2_function_at(&f, off)) walk_function(&f, fn);
        }
        RulesV2Cursor hs = rules_v2_hs_list(&f);
        for (uint64_t off = rules_v2_cursor_next(&f, &hs); off != 0; off = rules_v2_cursor_next(&f, &hs)) {
            (void)rules_v2_hs_database(&f, off);
        }
        // Runs one step past the last index on purpose: at k equal to the count the accessor must
        // return null, and anything else traps.
        for (uint64_t k = 0; k <= f.extra_index_count; ++k) {
            const uint8_t* extra = rules_v2_extra_index_at(&f, k);
            if (extra == nullptr) continue;
            if (k == f.extra_index_count) __builtin_trap();
            (void)rules_v2_extra_study(&f, extra);
            (void)rules_v2_extra_pattern_room(&f, extra);
        }
    }
    std::free(copy);
    return 0;
}
