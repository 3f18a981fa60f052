/*
 * Builds small rule files in memory and reads them back through the rules_v2 view, first as built
 * and then with single fields or bytes changed. rules_v2_view_open checks the header and fills a
 * RulesV2File, which later calls use to turn file offsets into pointers or to walk lists with a
 * cursor. Offsets that lead outside the file are expected to come back as null, and cursors to end
 * with 0. The view is opened on the vector's own bytes, so the vector has to stay unchanged in
 * scope while the view is used.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/rules_v2_view.h"
#include "tests/support/rules_v2_builder.h"

namespace {

using test_builders::build_rules_v2;
using test_builders::DatabaseDef;

// Goes through memcpy because an offset in the file need not be aligned for a uint64_t. The value
// lands in host byte order, which is what load_le_u64 reads on a little-endian host. The range is
// not checked, so off + 8 must not exceed the vector's size.
void set_u64(std::vector<uint8_t>& b, uint64_t off, uint64_t v) {
    std::memcpy(&b[off], &v, 8);
}
uint64_t get_u64(const std::vector<uint8_t>& b, uint64_t off) {
    uint64_t v;
    std::memcpy(&v, &b[off], 8);
    return v;
}

// Gives exec two rules and the false-positive index 20, and system one rule and no such index. The
// extra entries start at bit_extra: 16 is at position 0 and 17 at position 1.
DatabaseDef two_function_spec() {
    DatabaseDef def;
    def.id = 77;
    def.bit_extra = 16;
    add_function(def, "exec", 'e', 0x8, "", {101, 102}, 20);
    add_function(def, "system", 's', 0x1, "", {103});
    def.extras = {{16, "one"}, {17, "two"}};
    return def;
}

TEST(RulesV2View, ReadsHeaderFunctionsRulesAndFalsePositives) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    RulesV2File f;
    ASSERT_EQ(rules_v2_view_open(file.data(), file.size(), &f), kRulesV2HeaderOk);
    EXPECT_EQ(f.id, 77);
    EXPECT_EQ(f.bit_words, 1);
    EXPECT_EQ(f.bit_extra, 16);
    EXPECT_EQ(f.extra_index_count, 2u);
    ASSERT_NE(rules_v2_initial_bitmap(&f), nullptr);
    // The 20 is the false-positive index given to exec, expected on top of the fixed starting
    // bits. Comparing one 64-bit word is enough because bit_words is 1.
    EXPECT_EQ(load_le_u64(rules_v2_initial_bitmap(&f)), RULES_V2_INITIAL_BITS | RULES_V2_BIT_MASK(20));

    RulesV2Cursor c = rules_v2_function_list(&f);
    const uint8_t* exec = rules_v2_function_at(&f, rules_v2_cursor_next(&f, &c));
    const uint8_t* system = rules_v2_function_at(&f, rules_v2_cursor_next(&f, &c));
    // 0 marks the end of a list, so after the spec's two functions one more call must give it.
    EXPECT_EQ(rules_v2_cursor_next(&f, &c), 0u);
    ASSERT_NE(exec, nullptr);
    ASSERT_NE(system, nullptr);
    EXPECT_STREQ(rules_v2_function_name(&f, exec), "exec");
    EXPECT_EQ(rules_v2_function_letter(exec), 'e');
    EXPECT_EQ(rules_v2_function_extra(system), 1u);

    RulesV2Cursor fps = rules_v2_function_fp_list(&f, exec);
    const uint8_t* fp = rules_v2_fp_at(&f, rules_v2_cursor_next(&f, &fps));
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(rules_v2_fp_index(fp), 20);
    EXPECT_EQ(rules_v2_cursor_next(&f, &fps), 0u);

    RulesV2Cursor rules = rules_v2_function_rule_list(&f, exec);
    std::vector<int32_t> ids;
    for (uint64_t off = rules_v2_cursor_next(&f, &rules); off != 0; off = rules_v2_cursor_next(&f, &rules)) {
        const uint8_t* rule = rules_v2_rule_at(&f, off);
        ASSERT_NE(rule, nullptr);
        ids.push_back(rules_v2_rule_id(rule));
        EXPECT_EQ(rules_v2_rule_group(&f, rule), nullptr);
    }
    EXPECT_EQ(ids, (std::vector<int32_t>{101, 102}));
    RulesV2Cursor system_rules = rules_v2_function_rule_list(&f, system);
    const uint8_t* only = rules_v2_rule_at(&f, rules_v2_cursor_next(&f, &system_rules));
    ASSERT_NE(only, nullptr);
    EXPECT_STREQ(rules_v2_rule_description(&f, only), "rule 103");

    EXPECT_NE(rules_v2_extra_index_at(&f, 1), nullptr);
    EXPECT_EQ(rules_v2_extra_index_at(&f, 2), nullptr);
    EXPECT_EQ(rules_v2_extra_target_index(rules_v2_extra_index_at(&f, 1)), 17);
}

struct HeaderCase {
    const char* what;
    uint64_t magic;
    uint64_t version;
    int32_t words;
    int32_t extra;
    int expected;
};

class RulesV2HeaderCheck : public ::testing::TestWithParam<HeaderCase> {};

// A header passes when its word count W is exactly what E bits need, within the limits on both. At
// 64 bits to a word, E = 130 needs 3 words. E = 65 with W = 1 has too few and E = 16 with W = 2
// too many, so both are refused.
TEST_P(RulesV2HeaderCheck, RefusesWhatWouldMisSizeTheMatcher) {
    const HeaderCase& hc = GetParam();
    DatabaseDef spec = two_function_spec();
    spec.magic = hc.magic;
    spec.version = hc.version;
    spec.bit_words = hc.words;
    spec.bit_extra = hc.extra;
    std::vector<uint8_t> file = build_rules_v2(spec);
    RulesV2File f;
    EXPECT_EQ(rules_v2_view_open(file.data(), file.size(), &f), hc.expected) << hc.what;
}

// The two cap cases sit on either side of the limit: kRulesV2MaxBitWords * 64 bits just fill the
// permitted words, and one bit more needs another word. That header agrees with itself, so the cap
// alone refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RulesV2HeaderCheck,
    ::testing::Values(
        HeaderCase{"valid", RULES_V2_MAGIC, RULES_V2_VERSION, 1, 16, kRulesV2HeaderOk},
        HeaderCase{"bigger valid", RULES_V2_MAGIC, RULES_V2_VERSION, 3, 130, kRulesV2HeaderOk},
        HeaderCase{"bad magic", 0x5A005A005A005A01ULL, RULES_V2_VERSION, 1, 16, kRulesV2HeaderBadMagic},
        HeaderCase{"bad version", RULES_V2_MAGIC, 0x701, 1, 16, kRulesV2HeaderBadVersion},
        HeaderCase{"E below 16", RULES_V2_MAGIC, RULES_V2_VERSION, 1, 15, kRulesV2HeaderBadBitCount},
        HeaderCase{"negative E", RULES_V2_MAGIC, RULES_V2_VERSION, 1, -64, kRulesV2HeaderBadBitCount},
        HeaderCase{"W too small for E", RULES_V2_MAGIC, RULES_V2_VERSION, 1, 65, kRulesV2HeaderBadBitCount},
        HeaderCase{"W larger than E needs", RULES_V2_MAGIC, RULES_V2_VERSION, 2, 16,
                   kRulesV2HeaderBadBitCount},
        HeaderCase{"W above the cap", RULES_V2_MAGIC, RULES_V2_VERSION, kRulesV2MaxBitWords + 1,
                   kRulesV2MaxBitWords * 64 + 1, kRulesV2HeaderBadBitCount},
        HeaderCase{"W at the cap", RULES_V2_MAGIC, RULES_V2_VERSION, kRulesV2MaxBitWords,
                   kRulesV2MaxBitWords * 64, kRulesV2HeaderOk}));

TEST(RulesV2View, ShortFileIsRefused) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    RulesV2File f;
    // The vector holds a whole file; the refusal rests on the length passed in, one byte less than
    // the fixed header.
    EXPECT_EQ(rules_v2_view_open(file.data(), RULES_V2_HDR_FIXED_SIZE - 1, &f), kRulesV2HeaderTooShort);
}

TEST(RulesV2View, OffsetsOutsideTheFileCountAsNone) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    RulesV2File f;
    ASSERT_EQ(rules_v2_view_open(file.data(), file.size(), &f), kRulesV2HeaderOk);
    uint64_t n = file.size();
    EXPECT_EQ(rules_v2_resolve(&f, 0, 1), nullptr);
    EXPECT_EQ(rules_v2_resolve(&f, RULES_V2_OFFSET_NONE, 1), nullptr);
    EXPECT_EQ(rules_v2_resolve(&f, n, 1), nullptr);
    EXPECT_EQ(rules_v2_resolve(&f, n - 8, 16), nullptr);  // fixed part would end outside
    EXPECT_NE(rules_v2_resolve(&f, n - 8, 8), nullptr);
    // The fixed part of the rule ends exactly at n here, so a check of that part alone would let
    // the offset through.
    EXPECT_EQ(rules_v2_rule_at(&f, n - RULES_V2_RULE_FIXED_SIZE), nullptr);  // bit set missing
    EXPECT_EQ(rules_v2_function_at(&f, UINT64_MAX - 4), nullptr);            // no wrap-around
    EXPECT_EQ(rules_v2_text(&f, n - 1), nullptr);  // a final byte that is no terminator
}

TEST(RulesV2View, ListEntryOutsideTheFileEndsTheList) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    set_u64(file, RULES_V2_HDR_FUNCTION_OUTPUT, file.size() + 64);  // first function points away
    RulesV2File f;
    ASSERT_EQ(rules_v2_view_open(file.data(), file.size(), &f), kRulesV2HeaderOk);
    RulesV2Cursor c = rules_v2_function_list(&f);
    EXPECT_EQ(rules_v2_cursor_next(&f, &c), 0u);
    // Asking again after the end has to give 0 again, so a bad entry must leave the cursor
    // finished.
    EXPECT_EQ(rules_v2_cursor_next(&f, &c), 0u);
}

TEST(RulesV2View, ExtraIndexListEndingOutsideTheFileIsCountedInside) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    uint64_t list = get_u64(file, RULES_V2_HDR_EXTRA_INDEX_ARRAY);
    // Point the list at the file's last 8 bytes: one readable entry at most, never past the end.
    set_u64(file, RULES_V2_HDR_EXTRA_INDEX_ARRAY, file.size() - 8);
    set_u64(file, file.size() - 8, list);  // an in-file offset, so it counts as one entry
    RulesV2File f;
    ASSERT_EQ(rules_v2_view_open(file.data(), file.size(), &f), kRulesV2HeaderOk);
    EXPECT_EQ(f.extra_index_count, 1u);
    EXPECT_EQ(rules_v2_extra_index_at(&f, 1), nullptr);
}

TEST(RulesV2View, TextWithoutTerminatorInsideTheFileIsNone) {
    std::vector<uint8_t> file = build_rules_v2(two_function_spec());
    RulesV2File f;
    ASSERT_EQ(rules_v2_view_open(file.data(), file.size(), &f), kRulesV2HeaderOk);
    RulesV2Cursor c = rules_v2_function_list(&f);
    const uint8_t* exec = rules_v2_function_at(&f, rules_v2_cursor_next(&f, &c));
    // Taken from the intact file, since the offset is the same in the copy. The fill runs from
    // there through the last byte, so no zero is left for a search to stop at, while the header
    // still opens.
    uint64_t name_off = load_le_u64(exec + RULES_V2_FN_NAME);
    // Fill everything from the name to the end with non-zero bytes.
    std::vector<uint8_t> damaged = file;
    std::memset(&damaged[name_off], 'x', damaged.size() - name_off);
    RulesV2File g;
    ASSERT_EQ(rules_v2_view_open(damaged.data(), damaged.size(), &g), kRulesV2HeaderOk);
    EXPECT_EQ(rules_v2_text(&g, name_off), nullptr);
}

}  // namespace
