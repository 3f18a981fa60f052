// Text helpers, SHA-256 names and the two write-text checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/sha256_text.h"
#include "engine/text_helpers.h"
#include "engine/write_text_checks.h"

namespace {

// The write position is the buffer size minus remaining. Here 8 - 4 = 4, so 0123 fills bytes 4 to
// 7 and no byte is left for a terminator; the check below therefore takes exactly four characters
// and not a C string.
TEST(TextHelpers, BufAppendCopiesWhatFitsAndTerminatesOnlyWithRoomLeft) {
    char buffer[8];
    memset(buffer, 'x', sizeof buffer);
    size_t remaining = 4;  // write position 4 of 8
    buf_append(buffer, "0123456789", 10, sizeof buffer, &remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::string(buffer + 4, 4), "0123");

    char small[8];
    memset(small, 'x', sizeof small);
    remaining = sizeof small;
    buf_append(small, "ab", 2, sizeof small, &remaining);
    EXPECT_EQ(remaining, 6u);
    EXPECT_STREQ(small, "ab");
    // The terminator is not counted in remaining, which is 6 after ab, so this write starts at
    // position 2, over the old zero.
    buf_append(small, "cd", 2, sizeof small, &remaining);
    EXPECT_STREQ(small, "abcd");
}

// The return value is the text's length without the terminator. u64_to_hex turns 0 into an empty
// text, while the int and long forms turn a negative value into "0" with length 1. Base 1 gives an
// empty text.
TEST(TextHelpers, HexAndNumberTexts) {
    char out[80];
    EXPECT_EQ(u64_to_hex(255, out), 2);
    EXPECT_STREQ(out, "ff");
    EXPECT_EQ(u64_to_hex(0, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(u64_to_hex(0xFFFFFFFFFFFFFFFFull, out), 16);
    EXPECT_STREQ(out, "ffffffffffffffff");
    EXPECT_EQ(u64_to_hex(0x10, out), 2);
    EXPECT_STREQ(out, "10");

    EXPECT_EQ(int_to_text(-5, out, 10), 1);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(int_to_text(255, out, 16), 2);
    EXPECT_STREQ(out, "ff");
    EXPECT_EQ(int_to_text(35, out, 36), 1);
    EXPECT_STREQ(out, "z");
    EXPECT_EQ(int_to_text(5, out, 2), 3);
    EXPECT_STREQ(out, "101");
    EXPECT_EQ(long_to_text(INT64_MAX, out, 10), 19);
    EXPECT_STREQ(out, "9223372036854775807");
    EXPECT_EQ(long_to_text(INT64_MIN, out, 10), 1);
    EXPECT_STREQ(out, "0");
    EXPECT_EQ(int_to_text(7, out, 1), 0);
    EXPECT_STREQ(out, "");
}

// has_prefix gives -1 for null, which is true in a plain condition, so a caller has to compare
// with 1. contains_nocase gives 0 for a null text and for an empty search text, though an empty
// prefix counts as present.
TEST(TextHelpers, PrefixAndCaselessSearch) {
    EXPECT_EQ(has_prefix("/var/www", "/var"), 1);
    EXPECT_EQ(has_prefix("/var", "/var/www"), 0);
    EXPECT_EQ(has_prefix("x", ""), 1);
    EXPECT_EQ(has_prefix("x", nullptr), -1);
    EXPECT_EQ(has_prefix(nullptr, "x"), -1);

    EXPECT_EQ(contains_nocase("Hello World", "WORLD"), 1);
    EXPECT_EQ(contains_nocase("Hello World", "worlds"), 0);
    EXPECT_EQ(contains_nocase("abc", ""), 0);
    EXPECT_EQ(contains_nocase(nullptr, "a"), 0);
    // The attempt at position 0 breaks off at the second a, so the search has to start again at
    // position 1.
    EXPECT_EQ(contains_nocase("aab", "ab"), 1);
}

TEST(TextHelpers, TrimDup) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {" \t\n\v\f\r", ""}, {"  a b  ", "a b"}, {"x", "x"}, {"\tkey\r\n", "key"}};
    for (const Case& c : cases) {
        // The copy is heap memory that the caller frees, also when trimming leaves an empty text.
        char* copy = trim_dup(c.in);
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.out) << "input [" << c.in << "]";
        free(copy);
    }
}

TEST(TextHelpers, Crc8CheckValue) {
    EXPECT_EQ(crc8_nrsc5("123456789"), 0xF7);
    // With no bytes to work on, the starting value 0xFF comes back unchanged.
    EXPECT_EQ(crc8_nrsc5(""), 0xFF);
}

TEST(Sha256Text, KnownDigests) {
    // Room for 64 hex digits and the terminator that the text form writes.
    char out[65];
    sha256_hex_text("", out);
    EXPECT_STREQ(out, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sha256_hex_text("abc", out);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The bytes form takes a length and writes no terminator.
    memset(out, '#', sizeof out);
    sha256_hex("abcdef", 3, out);
    EXPECT_EQ(std::string(out, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(out[64], '#');
}

TEST(Sha256Text, TwoPiecesDigestAsTheirBytesOneAfterTheOther) {
    const std::string whole = "hello\n<?php system($_GET['c']);";
    char joined[64];
    sha256_hex(whole.data(), whole.size(), joined);
    // Every split, the empty pieces at either end included, and a missing second piece.
    for (size_t split = 0; split <= whole.size(); split++) {
        char pieces[64];
        sha256_hex_pieces(whole.data(), split, whole.data() + split, whole.size() - split, pieces);
        EXPECT_EQ(std::string(pieces, 64), std::string(joined, 64)) << "split at " << split;
    }
    char alone[64];
    sha256_hex_pieces(whole.data(), whole.size(), nullptr, 0, alone);
    EXPECT_EQ(std::string(alone, 64), std::string(joined, 64));
}

struct SqlCase {
    const char* text;
    int expected;
};

class SqlWrite : public ::testing::TestWithParam<SqlCase> {};

// Leading whitespace and opening parentheses are passed over, then INSERT, UPDATE or REPLACE must
// stand there as a whole word in either letter case. In INSERTED, update9 and insert_x a letter,
// digit or underscore carries the word on, so they give 0; the end of the text, a space or a
// parenthesis ends it.
TEST_P(SqlWrite, Classifies) {
    const SqlCase& c = GetParam();
    EXPECT_EQ(sql_is_write_statement(c.text, strlen(c.text)), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Statements, SqlWrite,
                         ::testing::Values(SqlCase{" (insert into t values(1)", 1}, SqlCase{"UPDATE", 1},
                                           SqlCase{"update t set a=1", 1}, SqlCase{"Replace(x)", 1},
                                           SqlCase{"\r\n\t((REPLACE INTO t", 1}, SqlCase{"INSERTED", 0},
                                           SqlCase{"insert_x", 0}, SqlCase{"update9", 0},
                                           SqlCase{"select 1", 0}, SqlCase{"", 0}, SqlCase{"(((", 0},
                                           SqlCase{"INSER", 0}, SqlCase{" delete from t", 0}));

TEST(SqlWrite, KeywordEndingTheGivenLengthCounts) {
    // Only the first 6 bytes are given: the keyword ends the length.
    EXPECT_EQ(sql_is_write_statement("INSERTED", 6), 1);
    // With length 5 just UPDAT is given, even though the sixth byte is there in memory.
    EXPECT_EQ(sql_is_write_statement("UPDATE", 5), 0);
}

struct ObfuscationCase {
    // A std::string and not a C string, because one case has a zero byte inside: abc, the zero and
    // eval( make 9 bytes, and eval( has to be found behind the zero.
    std::string text;
    int expected;
};

class Obfuscation : public ::testing::TestWithParam<ObfuscationCase> {};

TEST_P(Obfuscation, Detects) {
    const ObfuscationCase& c = GetParam();
    EXPECT_EQ(looks_obfuscated(c.text.data(), c.text.size()), c.expected) << c.text;
}

std::string escapes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\\x41";
    return s;
}

// Eight hex escapes are enough and seven are not; an escape counts by its backslash and x or X,
// with or without digits after it. Function names need the parenthesis directly behind them, so
// "gzinflate (x)" gives 0, and letter case does not matter.
INSTANTIATE_TEST_SUITE_P(
    Texts, Obfuscation,
    ::testing::Values(ObfuscationCase{escapes(8), 1}, ObfuscationCase{escapes(7), 0},
                      ObfuscationCase{"$a = BASE64_DECODE($b);", 1}, ObfuscationCase{"<?php EvAl($x);", 1},
                      ObfuscationCase{"gzinflate (x)", 0}, ObfuscationCase{"<IFRAME src=x>", 1},
                      ObfuscationCase{"<script>", 1}, ObfuscationCase{"str_rot13(", 1},
                      ObfuscationCase{"create_function('')", 1}, ObfuscationCase{"gzuncompress(", 1},
                      ObfuscationCase{"plain text", 0}, ObfuscationCase{"\\1\\2\\3\\4\\5\\6\\7\\8\\9", 0},
                      ObfuscationCase{std::string("abc\0eval(", 9), 1},
                      ObfuscationCase{"\\x\\x\\x\\x\\x\\x\\x\\", 0},
                      ObfuscationCase{"\\x\\x\\x\\x\\x\\x\\x\\X", 1},
                      // Ordinary escapes are not hex escapes, however many there are.
                      ObfuscationCase{"\\n\\t\\r\\n\\t\\r\\n\\t\\r\\n", 0},
                      ObfuscationCase{"\\a\\b\\c\\d\\e\\f\\g\\H", 0},
                      ObfuscationCase{"\\X65\\X76\\X61\\X6c\\x28\\x24\\x61\\x29", 1}));

}  // namespace
