// Read-only view of a mapped `.rules.v2` file.
//
// The file comes from outside the process, so every offset is checked before it is
// followed: it must lie inside the file and the fixed part of the record it names must
// end inside it; an offset that fails counts as none (null). Lists end at their first
// none. Fields are read through formats/byte_io.h: a damaged file may place records anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/byte_io.h"
#include "formats/rules_v2_layout.h"

// Bit sets live on the matcher's stack: W is bounded so that a hostile header cannot
// make it overflow (16,384 condition bits, far above any rule set we build).
constexpr int32_t kRulesV2MaxBitWords = 256;

struct RulesV2File {
    const uint8_t* base;
    uint64_t length;
    int32_t id;                  // header `Id`
    int32_t bit_words;           // W
    int32_t bit_extra;           // E
    uint64_t extra_index_count;  // entries of the extra-index list before its end
};

// Header check results.
enum RulesV2HeaderStatus {
    kRulesV2HeaderOk = 0,
    kRulesV2HeaderTooShort = 1,
    kRulesV2HeaderBadMagic = 2,
    kRulesV2HeaderBadVersion = 3,
    kRulesV2HeaderBadBitCount = 4,  // E below 16, W not ceil(E / 64), or W above the cap
};

// Checks the header of `length` bytes at `base` and fills `out` (also on failure, as far
// as it got). The extra-index list is counted here, once.
int rules_v2_view_open(const void* base, uint64_t length, RulesV2File* out);

// Offset (as read from the file) to a record whose fixed part is `fixed_size` bytes;
// null for none (0, -1) or when the record would not end inside the file.
const uint8_t* rules_v2_resolve(const RulesV2File* f, uint64_t offset, uint64_t fixed_size);
// Offset to a NUL-terminated text wholly inside the file, or null.
const char* rules_v2_text(const RulesV2File* f, uint64_t offset);
// Bytes of the file from `p` to its end (0 when p is outside).
uint64_t rules_v2_bytes_after(const RulesV2File* f, const void* p);

// Offset lists. A cursor is the file offset of the next entry; 0 once the list ended.
struct RulesV2Cursor {
    uint64_t next;
};
// Next entry's raw offset, or 0 at the end (first none, or entry outside the file).
uint64_t rules_v2_cursor_next(const RulesV2File* f, RulesV2Cursor* c);

// Header fields.
const uint8_t* rules_v2_initial_bitmap(const RulesV2File* f);  // W words or null
const uint8_t* rules_v2_letter_table(const RulesV2File* f);    // 26 bytes or null
const uint8_t* rules_v2_rinit_function(const RulesV2File* f);
const uint8_t* rules_v2_fopen_function(const RulesV2File* f);
RulesV2Cursor rules_v2_function_list(const RulesV2File* f);  // FunctionOutput
RulesV2Cursor rules_v2_hs_list(const RulesV2File* f);        // HS
// Hyperscan database image at a raw offset, or null when it does not fit in the file.
const void* rules_v2_hs_database(const RulesV2File* f, uint64_t offset);
const void* rules_v2_exclude_list_hs(const RulesV2File* f);
const void* rules_v2_black_list_hs(const RulesV2File* f);

// Function records (RULES_V2_FN_FIXED_SIZE bytes).
const uint8_t* rules_v2_function_at(const RulesV2File* f, uint64_t offset);
const char* rules_v2_function_name(const RulesV2File* f, const uint8_t* fn);
uint8_t rules_v2_function_letter(const uint8_t* fn);
uint64_t rules_v2_function_extra(const uint8_t* fn);
// One of the five database fields (RULES_V2_FN_*_RE_HS): the image or null.
const void* rules_v2_function_hs(const RulesV2File* f, const uint8_t* fn, size_t field);
RulesV2Cursor rules_v2_function_fp_list(const RulesV2File* f, const uint8_t* fn);
RulesV2Cursor rules_v2_function_rule_list(const RulesV2File* f, const uint8_t* fn);

// Rule records (32 + 8W bytes).
const uint8_t* rules_v2_rule_at(const RulesV2File* f, uint64_t offset);
int32_t rules_v2_rule_id(const uint8_t* rule);
int32_t rules_v2_rule_action(const uint8_t* rule);
int32_t rules_v2_rule_level(const uint8_t* rule);
const uint8_t* rules_v2_rule_group(const RulesV2File* f, const uint8_t* rule);
const char* rules_v2_rule_description(const RulesV2File* f, const uint8_t* rule);
uint64_t rules_v2_rule_bitmap_word(const uint8_t* rule, int32_t word);

// False-positive records (8 + 8W bytes).
const uint8_t* rules_v2_fp_at(const RulesV2File* f, uint64_t offset);
int32_t rules_v2_fp_index(const uint8_t* fp);
uint64_t rules_v2_fp_bitmap_word(const uint8_t* fp, int32_t word);

// Rule-group records (12 bytes and a terminated name inside the file).
const uint8_t* rules_v2_group_at(const RulesV2File* f, uint64_t offset);
int32_t rules_v2_group_id(const uint8_t* group);
int32_t rules_v2_group_app_name_id(const uint8_t* group);
int32_t rules_v2_group_enabled(const uint8_t* group);
const char* rules_v2_group_name(const uint8_t* group);

// Extra-index record k (condition bit E + k), or null when k is not below the count.
const uint8_t* rules_v2_extra_index_at(const RulesV2File* f, uint64_t k);
int32_t rules_v2_extra_target_index(const uint8_t* extra);
const uint8_t* rules_v2_extra_study(const RulesV2File* f, const uint8_t* extra);
const uint8_t* rules_v2_extra_pattern(const uint8_t* extra);
// Bytes available to the compiled pattern (from its start to the end of the file).
uint64_t rules_v2_extra_pattern_room(const RulesV2File* f, const uint8_t* extra);
