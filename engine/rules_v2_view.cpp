/*
 * Turns raw offsets in a mapped rules file into checked pointers, cursors and field values.
 * rules_v2_view_open has to succeed first, since it stores the word count W that sizes the bitmaps
 * in the records. Records are reached through rules_v2_resolve, which gives null when they would
 * leave the file, and lists through cursors that stop at the first unusable entry. Field readers
 * that take only a record pointer check nothing, so that pointer must come from the matching
 * lookup function. Returned pointers lead into the mapping and last only as long as it does.
 */
#include "engine/rules_v2_view.h"

#include <cstring>

#include <hs/hs.h>

namespace {

bool is_none(uint64_t offset) {
    return offset == RULES_V2_OFFSET_NONE || offset == RULES_V2_OFFSET_NONE_ALT;
}

// Offset of p inside the file, or UINT64_MAX when p is outside.
uint64_t offset_of(const RulesV2File* f, const void* p) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    if (f == nullptr || f->base == nullptr || q < f->base) return UINT64_MAX;
    uint64_t off = static_cast<uint64_t>(q - f->base);
    // The end itself counts as inside, so for a pointer just past the last byte
    // rules_v2_bytes_after answers 0 by plain subtraction.
    return off <= f->length ? off : UINT64_MAX;
}

// Reads without a check: the view must have passed the length test in rules_v2_view_open, which
// proves the fixed header readable.
uint64_t header_field(const RulesV2File* f, size_t field) {
    return load_le_u64(f->base + field);
}

uint64_t bitmap_bytes(const RulesV2File* f) {
    return static_cast<uint64_t>(f->bit_words) * RULES_V2_WORD_SIZE;
}

// Cursor over the list of offsets whose first entry is at file offset `start`.
RulesV2Cursor cursor_at(const RulesV2File* f, uint64_t start) {
    if (f == nullptr || start == 0 || start > f->length) return {0};
    return {start};
}

}  // namespace

int rules_v2_view_open(const void* base, uint64_t length, RulesV2File* out) {
    *out = RulesV2File{static_cast<const uint8_t*>(base), length, 0, 0, 0, 0};
    if (base == nullptr || length < RULES_V2_HDR_FIXED_SIZE) return kRulesV2HeaderTooShort;
    if (header_field(out, RULES_V2_HDR_MAGIC) != RULES_V2_MAGIC) return kRulesV2HeaderBadMagic;
    if (header_field(out, RULES_V2_HDR_VERSION) != RULES_V2_VERSION) return kRulesV2HeaderBadVersion;
    out->id = load_le_i32(out->base + RULES_V2_HDR_ID);
    int32_t w = load_le_i32(out->base + RULES_V2_HDR_BIT_INDEX_SIZE);
    // The check below widens to 64 bits so that E + 63 cannot overflow. E = 64 needs W = 1, since
    // (64 + 63) / 64 is 1, while E = 65 needs W = 2.
    int32_t e = load_le_i32(out->base + RULES_V2_HDR_BIT_INDEX_EXTRA);
    // E and W size the matcher's bit sets; W must cover exactly the bits below E.
    if (e < static_cast<int32_t>(RULES_V2_BIT_EXTRA_MIN) || w < 1 || w > kRulesV2MaxBitWords ||
        static_cast<int64_t>(w) != (static_cast<int64_t>(e) + 63) / 64) {
        return kRulesV2HeaderBadBitCount;
    }
    out->bit_words = w;
    out->bit_extra = e;
    RulesV2Cursor c = cursor_at(out, header_field(out, RULES_V2_HDR_EXTRA_INDEX_ARRAY));
    if (is_none(header_field(out, RULES_V2_HDR_EXTRA_INDEX_ARRAY))) c.next = 0;
    // The loop ends for any input, since each step moves the cursor towards the end of the file.
    // Counting here lets rules_v2_extra_index_at index the list directly.
    uint64_t count = 0;
    while (rules_v2_cursor_next(out, &c) != 0) ++count;
    out->extra_index_count = count;
    return kRulesV2HeaderOk;
}

const uint8_t* rules_v2_resolve(const RulesV2File* f, uint64_t offset, uint64_t fixed_size) {
    if (f == nullptr || f->base == nullptr || is_none(offset)) return nullptr;
    // The offset test comes first so that the subtraction cannot wrap. With length 100, offset 96
    // and size 8, only 4 bytes are left and the result is null.
    if (offset >= f->length || fixed_size > f->length - offset) return nullptr;
    return f->base + offset;
}

const char* rules_v2_text(const RulesV2File* f, uint64_t offset) {
    const uint8_t* p = rules_v2_resolve(f, offset, 1);
    if (p == nullptr) return nullptr;
    // The search is bounded by the end of the file, so a caller can read the result as a C string
    // without running off the mapping.
    if (std::memchr(p, 0, f->length - offset) == nullptr) return nullptr;
    return reinterpret_cast<const char*>(p);
}

uint64_t rules_v2_bytes_after(const RulesV2File* f, const void* p) {
    uint64_t off = offset_of(f, p);
    return off == UINT64_MAX ? 0 : f->length - off;
}

// A returned entry is only known to start inside the file; the caller still has to resolve it with
// the size of its record type. Once the list has ended, further calls keep returning 0.
uint64_t rules_v2_cursor_next(const RulesV2File* f, RulesV2Cursor* c) {
    if (f == nullptr || c->next == 0) return 0;
    if (c->next > f->length || f->length - c->next < RULES_V2_OFFSET_SIZE) {
        c->next = 0;
        return 0;
    }
    uint64_t entry = load_le_u64(f->base + c->next);
    if (is_none(entry) || entry >= f->length) {
        c->next = 0;
        return 0;
    }
    c->next += RULES_V2_OFFSET_SIZE;
    return entry;
}

const uint8_t* rules_v2_initial_bitmap(const RulesV2File* f) {
    return rules_v2_resolve(f, header_field(f, RULES_V2_HDR_BITMAP_INIT), bitmap_bytes(f));
}

const uint8_t* rules_v2_letter_table(const RulesV2File* f) {
    return rules_v2_resolve(f, header_field(f, RULES_V2_HDR_LETTER_OLD_CONV), RULES_V2_LETTER_TABLE_SIZE);
}

const uint8_t* rules_v2_rinit_function(const RulesV2File* f) {
    return rules_v2_function_at(f, header_field(f, RULES_V2_HDR_RINIT));
}

const uint8_t* rules_v2_fopen_function(const RulesV2File* f) {
    return rules_v2_function_at(f, header_field(f, RULES_V2_HDR_FOPEN));
}

RulesV2Cursor rules_v2_function_list(const RulesV2File* f) {
    // This list lies in the header itself, so the cursor starts at the field's own position
    // instead of at an offset read from it.
    return cursor_at(f, RULES_V2_HDR_FUNCTION_OUTPUT);
}

RulesV2Cursor rules_v2_hs_list(const RulesV2File* f) {
    uint64_t list = header_field(f, RULES_V2_HDR_HS);
    if (rules_v2_resolve(f, list, RULES_V2_OFFSET_SIZE) == nullptr) return {0};
    return cursor_at(f, list);
}

const void* rules_v2_hs_database(const RulesV2File* f, uint64_t offset) {
    // A database header is far larger than this; the size check below needs it readable.
    constexpr uint64_t kHsHeaderProbe = 64;
    const uint8_t* db = rules_v2_resolve(f, offset, kHsHeaderProbe);
    if (db == nullptr) return nullptr;
    size_t size = 0;
    // The size comes from the image itself, so it has to be compared with the room left in the
    // file before the image is handed out.
    if (hs_database_size(reinterpret_cast<const hs_database_t*>(db), &size) != HS_SUCCESS) {
        return nullptr;
    }
    if (size > f->length - offset) return nullptr;
    return db;
}

const void* rules_v2_exclude_list_hs(const RulesV2File* f) {
    return rules_v2_hs_database(f, header_field(f, RULES_V2_HDR_EXCLUDE_LIST_HS));
}

const void* rules_v2_black_list_hs(const RulesV2File* f) {
    return rules_v2_hs_database(f, header_field(f, RULES_V2_HDR_BLACK_LIST_HS));
}

const uint8_t* rules_v2_function_at(const RulesV2File* f, uint64_t offset) {
    return rules_v2_resolve(f, offset, RULES_V2_FN_FIXED_SIZE);
}

const char* rules_v2_function_name(const RulesV2File* f, const uint8_t* fn) {
    return rules_v2_text(f, load_le_u64(fn + RULES_V2_FN_NAME));
}

uint8_t rules_v2_function_letter(const uint8_t* fn) {
    return fn[RULES_V2_FN_LETTER];
}

uint64_t rules_v2_function_extra(const uint8_t* fn) {
    return load_le_u64(fn + RULES_V2_FN_EXTRA);
}

const void* rules_v2_function_hs(const RulesV2File* f, const uint8_t* fn, size_t field) {
    if (field < RULES_V2_FN_DETECT_RE_HS || field > RULES_V2_FN_FILE_OP_CONTENT_RE_HS) return nullptr;
    return rules_v2_hs_database(f, load_le_u64(fn + field));
}

RulesV2Cursor rules_v2_function_fp_list(const RulesV2File* f, const uint8_t* fn) {
    uint64_t off = offset_of(f, fn);
    if (off == UINT64_MAX) return {0};
    return cursor_at(f, off + RULES_V2_FN_FP);
}

RulesV2Cursor rules_v2_function_rule_list(const RulesV2File* f, const uint8_t* fn) {
    // The rule list follows the terminator of the false-positive list.
    RulesV2Cursor c = rules_v2_function_fp_list(f, fn);
    while (c.next != 0) {
        uint64_t at = c.next;
        if (at > f->length || f->length - at < RULES_V2_OFFSET_SIZE) return {0};
        // The raw entry is tested before the cursor moves, because rules_v2_cursor_next returns 0
        // both for a terminator and for an entry outside the file, and only a real terminator
        // shows where the rules begin. With 8-byte entries at 100 and 108 and none at 116, they
        // begin at 124.
        if (is_none(load_le_u64(f->base + at))) return cursor_at(f, at + RULES_V2_OFFSET_SIZE);
        if (rules_v2_cursor_next(f, &c) == 0) return {0};
    }
    return {0};
}

const uint8_t* rules_v2_rule_at(const RulesV2File* f, uint64_t offset) {
    // The bitmap is part of the checked size, so words 0 to W - 1 can then be read with
    // rules_v2_rule_bitmap_word, which cannot check the index itself.
    return rules_v2_resolve(f, offset, RULES_V2_RULE_FIXED_SIZE + bitmap_bytes(f));
}

int32_t rules_v2_rule_id(const uint8_t* rule) {
    return load_le_i32(rule + RULES_V2_RULE_ID);
}

int32_t rules_v2_rule_action(const uint8_t* rule) {
    return load_le_i32(rule + RULES_V2_RULE_ACTION);
}

int32_t rules_v2_rule_level(const uint8_t* rule) {
    return load_le_i32(rule + RULES_V2_RULE_LEVEL);
}

const uint8_t* rules_v2_rule_group(const RulesV2File* f, const uint8_t* rule) {
    return rules_v2_group_at(f, load_le_u64(rule + RULES_V2_RULE_GROUP));
}

const char* rules_v2_rule_description(const RulesV2File* f, const uint8_t* rule) {
    return rules_v2_text(f, load_le_u64(rule + RULES_V2_RULE_DESCRIPTION));
}

uint64_t rules_v2_rule_bitmap_word(const uint8_t* rule, int32_t word) {
    return load_le_u64(rule + RULES_V2_RULE_BITMAP + static_cast<size_t>(word) * RULES_V2_WORD_SIZE);
}

const uint8_t* rules_v2_fp_at(const RulesV2File* f, uint64_t offset) {
    return rules_v2_resolve(f, offset, RULES_V2_FP_FIXED_SIZE + bitmap_bytes(f));
}

int32_t rules_v2_fp_index(const uint8_t* fp) {
    return load_le_i32(fp + RULES_V2_FP_INDEX);
}

uint64_t rules_v2_fp_bitmap_word(const uint8_t* fp, int32_t word) {
    return load_le_u64(fp + RULES_V2_FP_BITMAP + static_cast<size_t>(word) * RULES_V2_WORD_SIZE);
}

const uint8_t* rules_v2_group_at(const RulesV2File* f, uint64_t offset) {
    const uint8_t* g = rules_v2_resolve(f, offset, RULES_V2_GROUP_FIXED_SIZE + 1);
    if (g == nullptr) return nullptr;
    // Proving the terminator here is what lets rules_v2_group_name return the name without knowing
    // the file.
    if (rules_v2_text(f, offset + RULES_V2_GROUP_NAME) == nullptr) return nullptr;
    return g;
}

int32_t rules_v2_group_id(const uint8_t* group) {
    return load_le_i32(group + RULES_V2_GROUP_ID);
}

int32_t rules_v2_group_app_name_id(const uint8_t* group) {
    return load_le_i32(group + RULES_V2_GROUP_APP_NAME_ID);
}

int32_t rules_v2_group_enabled(const uint8_t* group) {
    return load_le_i32(group + RULES_V2_GROUP_ENABLED);
}

const char* rules_v2_group_name(const uint8_t* group) {
    return reinterpret_cast<const char*>(group + RULES_V2_GROUP_NAME);
}

const uint8_t* rules_v2_extra_index_at(const RulesV2File* f, uint64_t k) {
    if (f == nullptr || k >= f->extra_index_count) return nullptr;
    uint64_t list = header_field(f, RULES_V2_HDR_EXTRA_INDEX_ARRAY);
    // The count was taken over entries inside the file, so this entry is readable.
    uint64_t entry = load_le_u64(f->base + list + k * RULES_V2_OFFSET_SIZE);
    // The entry starts inside the file, but its record may still run past the end, so null is
    // possible even for a k below the count.
    return rules_v2_resolve(f, entry, RULES_V2_EXTRA_FIXED_SIZE);
}

int32_t rules_v2_extra_target_index(const uint8_t* extra) {
    return load_le_i32(extra + RULES_V2_EXTRA_TARGET_INDEX);
}

const uint8_t* rules_v2_extra_study(const RulesV2File* f, const uint8_t* extra) {
    // Only the first byte is known to be in the file, as the length of the study data is not known
    // here.
    return rules_v2_resolve(f, load_le_u64(extra + RULES_V2_EXTRA_STUDY), 1);
}

const uint8_t* rules_v2_extra_pattern(const uint8_t* extra) {
    return extra + RULES_V2_EXTRA_PATTERN;
}

uint64_t rules_v2_extra_pattern_room(const RulesV2File* f, const uint8_t* extra) {
    return rules_v2_bytes_after(f, extra + RULES_V2_EXTRA_PATTERN);
}
