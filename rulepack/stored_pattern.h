#pragma once
// Compiled PCRE patterns as the older storage keeps them: the pattern bytes and, when
// studying produced any, the study data, copied out of PCRE's own blocks.
#include <cstdint>

struct StoredPattern {
    void* code;
    uint64_t code_size;
    void* study;
    uint64_t study_size;
    int32_t status;  // kPatternStatusStored, kPatternStatusFailed, or kPatternStatusNone
};

// Compiles and studies expression (options 0, default tables) and copies pattern bytes and
// study data into the region, or onto the heap when region is null. Returns the status:
// 1 stored, -1 when compiling, studying, a size query or a copy failed (nothing kept).
int32_t compile_regex_blob(const char* expression, StoredPattern* out, void* region);

// Releases heap copies made with a null region.
void stored_pattern_free_heap(StoredPattern* pattern);

// Runs stored pattern bytes (with their study data when study_size > 0) on subject,
// anchored, from offset 0: 1 on a match, else 0. The bytes are copied first, so a loaded
// image is only read.
int stored_pattern_matches(const void* code, uint64_t code_size, const void* study, uint64_t study_size,
                           const char* subject);
