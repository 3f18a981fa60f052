/*
 * Turns expressions into flat pattern bytes that can live in a region, and runs such bytes later.
 * compile_regex_blob asks PCRE how large its blocks are and copies them before PCRE frees its own;
 * stored_pattern_matches rebuilds a pcre_extra around private copies. The copy and release helpers
 * share one convention: a null region means the heap.
 */
#include "rulepack/stored_pattern.h"

#include <pcre.h>

#include <cstdlib>
#include <cstring>

#include "formats/storage_records.h"
#include "shared-storage/storage_arena.h"

namespace {

enum { kOvectorSize = 30 };

void* copy_bytes(const void* bytes, size_t size, void* region) {
    if (region) return brp_memdup(region, bytes, size);
    void* copy = malloc(size);
    if (copy) memcpy(copy, bytes, size);
    return copy;
}

void release_bytes(void* bytes, void* region) {
    if (region)
        brp_free(region, bytes);
    else
        free(bytes);
}

}  // namespace

int32_t compile_regex_blob(const char* expression, StoredPattern* out, void* region) {
    *out = StoredPattern{};
    out->status = kPatternStatusFailed;
    const char* error = nullptr;
    int error_offset = 0;
    pcre* code = pcre_compile(expression, 0, &error, &error_offset, nullptr);
    if (!code) return out->status;
    pcre_extra* extra = pcre_study(code, 0, &error);
    // pcre_study returns null both on failure and when it has nothing to add, so only error tells
    // the two apart.
    if (error) {
        pcre_free(code);
        return out->status;
    }
    size_t code_size = 0;
    size_t study_size = 0;
    bool ok = pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &code_size) == 0 && code_size > 0 &&
              pcre_fullinfo(code, extra, PCRE_INFO_STUDYSIZE, &study_size) == 0;
    void* code_copy = ok ? copy_bytes(code, code_size, region) : nullptr;
    void* study_copy = nullptr;
    // A pattern without study data is still stored, with study null and study_size 0.
    if (code_copy && study_size > 0 && extra && extra->study_data) {
        study_copy = copy_bytes(extra->study_data, study_size, region);
        // Half a result is not kept: the code copy goes back to the allocator it came from, and
        // status stays failed.
        if (!study_copy) {
            release_bytes(code_copy, region);
            code_copy = nullptr;
        }
    }
    if (code_copy) {
        out->code = code_copy;
        out->code_size = code_size;
        out->study = study_copy;
        out->study_size = study_copy ? study_size : 0;
        out->status = kPatternStatusStored;
    }
    pcre_free_study(extra);
    pcre_free(code);
    return out->status;
}

void stored_pattern_free_heap(StoredPattern* pattern) {
    free(pattern->code);
    free(pattern->study);
    *pattern = StoredPattern{};
}

int stored_pattern_matches(const void* code, uint64_t code_size, const void* study, uint64_t study_size,
                           const char* subject) {
    if (!code || code_size == 0) return 0;
    void* code_copy = malloc(code_size);
    void* study_copy = study && study_size > 0 ? malloc(study_size) : nullptr;
    if (!code_copy || (study && study_size > 0 && !study_copy)) {
        free(code_copy);
        free(study_copy);
        return 0;
    }
    memcpy(code_copy, code, code_size);
    pcre_extra extra{};
    pcre_extra* extra_arg = nullptr;
    if (study_copy) {
        memcpy(study_copy, study, study_size);
        // Only the study flag is set, so PCRE looks at no other field of extra.
        extra.flags = PCRE_EXTRA_STUDY_DATA;
        extra.study_data = study_copy;
        extra_arg = &extra;
    }
    pcre* pattern = static_cast<pcre*>(code_copy);
    // PCRE writes into the pattern block here, even when the byte order already fits, which is why
    // it gets the copy.
    pcre_pattern_to_host_byte_order(pattern, extra_arg, nullptr);
    int ovector[kOvectorSize];
    int rc = pcre_exec(pattern, extra_arg, subject, (int)strlen(subject), 0,
                       PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, ovector, kOvectorSize);
    free(code_copy);
    free(study_copy);
    return rc > 0 ? 1 : 0;
}
