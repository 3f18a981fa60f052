// A small `.rules.v2` writer for the engine's tests: lays elements out as the rule
// compiler does (16-byte alignment, 64 for Hyperscan images) from the shared layout header,
// with knobs to damage the result.
#pragma once

#include <hs/hs.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/rules_v2_layout.h"

// The extra bits are written exactly as given: a detect pattern does not set its flag by itself,
// so a test that needs the flag must include it here.
struct TestV2Function {
    std::string name;
    char letter = 'a';
    uint64_t extra = 0;
    std::string detect_pattern;  // compiled into a call-trace database when not empty
    std::vector<int32_t> rule_ids;
    int32_t fp_index = -1;  // one false-positive record when >= 0
};

struct TestV2Spec {
    int32_t id = 0;
    // Goes into the header unchanged, even when zero or negative; the bitmaps are then laid out
    // with one word.
    int32_t bit_words = 1;
    int32_t bit_extra = 16;
    std::vector<TestV2Function> functions;
    bool with_fopen = false;  // a "fopen" record at header offset 88 only
    bool with_rinit = false;
    // Number of extra-index records to write. They hold a target index but no compiled expression.
    int extra_index_count = 0;
    uint64_t magic = RULES_V2_MAGIC;
    uint64_t version = RULES_V2_VERSION;
    // Damage to every database image: byte `db_patch_offset` XOR `db_patch_xor` (-1: none).
    // Offset 16 is the platform word, 11 the high byte of the recorded length.
    int db_patch_offset = -1;
    uint8_t db_patch_xor = 0;
};

class TestV2Writer {
  public:
    std::vector<uint8_t> bytes;

    // Rounds the end up to the alignment and appends zeroed room. The buffer may move, so only
    // offsets survive a call.
    uint64_t place(uint64_t size, uint64_t align = RULES_V2_ALIGN_ELEMENT) {
        uint64_t off = (bytes.size() + align - 1) / align * align;
        bytes.resize(off + size, 0);
        return off;
    }
    // Copies the integer in host byte order, so the image has the intended layout on a
    // little-endian machine.
    void u64(uint64_t off, uint64_t v) { std::memcpy(&bytes[off], &v, 8); }
    void i32(uint64_t off, int32_t v) { std::memcpy(&bytes[off], &v, 4); }
    uint64_t text(const std::string& s) {
        // The extra byte stays zero from place and acts as the terminator.
        uint64_t off = place(s.size() + 1);
        std::memcpy(&bytes[off], s.data(), s.size());
        return off;
    }
    // Compiles one pattern without flags and copies its image into the file. A pattern that does
    // not compile gives the absent mark instead of an exception.
    uint64_t hs_image(const std::string& pattern, int patch_offset, uint8_t patch_xor) {
        hs_database_t* db = nullptr;
        hs_compile_error_t* err = nullptr;
        if (hs_compile(pattern.c_str(), 0, HS_MODE_BLOCK, nullptr, &db, &err) != HS_SUCCESS) {
            hs_free_compile_error(err);
            return RULES_V2_OFFSET_NONE;
        }
        size_t size = 0;
        hs_database_size(db, &size);
        uint64_t off = place(size, RULES_V2_ALIGN_HS);
        std::memcpy(&bytes[off], db, size);
        hs_free_database(db);
        // Applied to the copy in the file, so the offset counts from the start of the image.
        if (patch_offset >= 0) bytes[off + static_cast<uint64_t>(patch_offset)] ^= patch_xor;
        return off;
    }
};

inline std::vector<uint8_t> build_test_rules_v2(const TestV2Spec& spec) {
    TestV2Writer w;
    size_t listed = spec.functions.size();
    // Eight bytes per listed function and eight for the end mark: two functions take 24 bytes
    // after the fixed part. rinit and fopen records are made separately and never counted here.
    uint64_t header = w.place(RULES_V2_HDR_FIXED_SIZE + 8 * listed + 8);
    w.u64(header + RULES_V2_HDR_MAGIC, spec.magic);
    w.u64(header + RULES_V2_HDR_VERSION, spec.version);
    w.i32(header + RULES_V2_HDR_ID, spec.id);
    w.i32(header + RULES_V2_HDR_BIT_INDEX_SIZE, spec.bit_words);
    w.i32(header + RULES_V2_HDR_BIT_INDEX_EXTRA, spec.bit_extra);
    uint64_t words = spec.bit_words > 0 ? static_cast<uint64_t>(spec.bit_words) : 1;
    uint64_t init = w.place(8 * words);
    // Only the first word gets initial bits; any further words remain zero.
    w.u64(init, RULES_V2_INITIAL_BITS);
    w.u64(header + RULES_V2_HDR_BITMAP_INIT, init);
    uint64_t letters = w.place(RULES_V2_LETTER_TABLE_SIZE);
    std::memset(&w.bytes[letters], 0xFF, RULES_V2_LETTER_TABLE_SIZE);
    w.u64(header + RULES_V2_HDR_LETTER_OLD_CONV, letters);

    std::vector<uint64_t> hs_list;
    auto function = [&](const TestV2Function& f) {
        uint64_t fps = f.fp_index >= 0 ? 1 : 0;
        // The final 16 bytes are the end marks of the two lists. One false positive and three
        // rules need 8 * 4 + 16 = 48 bytes, or six slots.
        uint64_t rec = w.place(RULES_V2_FN_FIXED_SIZE + 8 * (fps + f.rule_ids.size()) + 16);
        w.u64(rec + RULES_V2_FN_NAME, w.text(f.name));
        w.bytes[rec + RULES_V2_FN_LETTER] = static_cast<uint8_t>(f.letter);
        w.u64(rec + RULES_V2_FN_EXTRA, f.extra);
        // Zero is not the absent mark, so these fields are set explicitly; the detect field is
        // overwritten further down when there is a pattern.
        for (size_t field = RULES_V2_FN_DETECT_RE_HS; field <= RULES_V2_FN_FILE_OP_CONTENT_RE_HS;
             field += 8) {
            w.u64(rec + field, RULES_V2_OFFSET_NONE);
        }
        // Walks the slots reserved in the function record, while the records they point to are
        // appended behind it.
        uint64_t at = rec + RULES_V2_FN_FP;
        if (fps != 0) {
            uint64_t fp = w.place(RULES_V2_FP_FIXED_SIZE + 8 * words);
            w.i32(fp + RULES_V2_FP_INDEX, f.fp_index);
            w.u64(at, fp);
            at += 8;
        }
        // Written even without a false positive, because the rule list is found by passing this
        // mark.
        w.u64(at, 0);
        at += 8;
        for (int32_t id : f.rule_ids) {
            uint64_t rule = w.place(RULES_V2_RULE_FIXED_SIZE + 8 * words);
            w.i32(rule + RULES_V2_RULE_ID, id);
            w.i32(rule + RULES_V2_RULE_ACTION, RULES_V2_ACTION_BLOCK);
            w.u64(rule + RULES_V2_RULE_GROUP, RULES_V2_OFFSET_NONE);
            w.u64(rule + RULES_V2_RULE_DESCRIPTION, w.text("rule " + std::to_string(id)));
            w.u64(at, rule);
            at += 8;
        }
        w.u64(at, 0);
        if (!f.detect_pattern.empty()) {
            uint64_t db = w.hs_image(f.detect_pattern, spec.db_patch_offset, spec.db_patch_xor);
            w.u64(rec + RULES_V2_FN_DETECT_RE_HS, db);
            hs_list.push_back(db);
        }
        return rec;
    };
    // Each call appends a complete function record and returns its offset, which goes into the
    // slot reserved in the header.
    for (size_t i = 0; i < listed; ++i) {
        w.u64(header + RULES_V2_HDR_FUNCTION_OUTPUT + 8 * i, function(spec.functions[i]));
    }
    w.u64(header + RULES_V2_HDR_FUNCTION_OUTPUT + 8 * listed, 0);
    w.u64(header + RULES_V2_HDR_FOPEN,
          spec.with_fopen ? function(TestV2Function{"fopen", 'f', 1, "", {}, -1}) : RULES_V2_OFFSET_NONE);
    // The rinit record carries a single rule with id 500, and neither special record has a
    // database.
    w.u64(header + RULES_V2_HDR_RINIT,
          spec.with_rinit ? function(TestV2Function{"rinit", 0, 0, "", {500}, -1}) : RULES_V2_OFFSET_NONE);

    uint64_t extra_list = w.place(8 * (spec.extra_index_count + 1));
    for (int k = 0; k < spec.extra_index_count; ++k) {
        // The eight bytes after the fixed part stay zero and are no PCRE pattern, so these records
        // suit readers that walk the list, not ones that run it.
        uint64_t rec = w.place(RULES_V2_EXTRA_FIXED_SIZE + 8);
        // Targets count up from 16 whatever bit_extra says: three records get 16, 17 and 18.
        w.i32(rec + RULES_V2_EXTRA_TARGET_INDEX, 16 + k);
        w.u64(rec + RULES_V2_EXTRA_STUDY, RULES_V2_OFFSET_NONE);
        w.u64(extra_list + 8 * k, rec);
    }
    w.u64(extra_list + 8 * spec.extra_index_count, RULES_V2_LIST_END_MINUS_ONE);
    w.u64(header + RULES_V2_HDR_EXTRA_INDEX_ARRAY, extra_list);
    w.u64(header + RULES_V2_HDR_EXCLUDE_LIST_HS, RULES_V2_OFFSET_NONE);
    w.u64(header + RULES_V2_HDR_BLACK_LIST_HS, RULES_V2_OFFSET_NONE);

    // Sized only now, when all function records have been made and hs_list is complete. Without
    // databases it is just the end mark.
    uint64_t hs = w.place(8 * (hs_list.size() + 1));
    for (size_t i = 0; i < hs_list.size(); ++i) w.u64(hs + 8 * i, hs_list[i]);
    w.u64(hs + 8 * hs_list.size(), RULES_V2_LIST_END_MINUS_ONE);
    w.u64(header + RULES_V2_HDR_HS, hs);
    return w.bytes;
}
