/*
 * Pins the exact text that the formatting and parsing helpers produce, byte for byte. Most tests
 * walk a table of inputs and expected results with EXPECT checks that print the input, so one bad
 * row does not hide the rows after it. The tests need no order among themselves, but the one for
 * the log prefix changes the time zone of the whole process and leaves it changed.
 */
#include "sigforge/text_format.h"

#include <gtest/gtest.h>

#include <regex>

namespace sigforge {
namespace {

// Expected values are escaped twice: the row for byte 7f expects six characters, a quote, \x7f and
// a quote. The row with an embedded NUL passes its length of 5, since a plain literal would end at
// the NUL.
TEST(QuoteText, WritesSourceLiterals) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", "\"\""},
        {"2024", "\"2024\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\there\nnl", "\"tab\\there\\nnl\""},
        {std::string("nul\0x", 5), "\"nul\\x00x\""},
        {"\x7f", "\"\\x7f\""},
        {"\xff\xfe", "\"\\xff\\xfe\""},      // not UTF-8: byte escapes
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
        {"\xc2\x85", "\"\\u0085\""},         // a C1 control
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}

// Trailing zeros of a fraction are dropped, but smaller units stay once a larger one is printed:
// an hour is 1h0m0s. 62500000000 ns is 62.5 s, hence 1m2.5s.
TEST(FormatDuration, PrintsHoursMinutesSecondsOrSmallUnits) {
    using std::chrono::nanoseconds;
    const struct {
        long long ns;
        const char* out;
    } cases[] = {
        {0, "0s"},
        {850, "850ns"},
        {1500, "1.5µs"},
        {1500000, "1.5ms"},
        {10978811, "10.978811ms"},
        {1000000000, "1s"},
        {2500000000, "2.5s"},
        {62500000000, "1m2.5s"},
        {300000000000, "5m0s"},
        {3600000000000, "1h0m0s"},
        {3723000000001, "1h2m3.000000001s"},
        {-1500, "-1.5µs"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.out) << c.ns;
}

TEST(LogPrefix, IsLocalDateAndTimeThenBlank) {
    // The current time varies, so only the shape is checked here, including the final blank.
    const std::string prefix = LogPrefix(std::time(nullptr));
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << prefix;
    // The exact check below needs a fixed zone, and tzset makes the C library reread TZ after the
    // change.
    setenv("TZ", "UTC", 1);
    tzset();
    // 1970 has 365 days, so 366 days after the epoch is January 2, 1971; the remaining 3661
    // seconds are 1 h, 1 min and 1 s.
    EXPECT_EQ(LogPrefix(86400 * 366 + 3661), "1971/01/02 01:01:01 ");
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"  a b  ", "a b"},
        {"\t\r\n x \v\f", "x"},
        {"\xc2\xa0x\xe3\x80\x80", "x"},  // no-break space, ideographic space
        {"\xc3\xa9", "\xc3\xa9"},        // a letter is not space
        {"   ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(SplitTrimmed, SkipsEmptyItems) {
    // The raw pieces are " a", " ", "b ", "", "c" and ""; those that are empty after trimming
    // vanish, so positions in the input are lost.
    EXPECT_EQ(SplitTrimmed(" a, ,b ,,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(SplitTrimmed("", ',').empty());
    EXPECT_TRUE(SplitTrimmed(" , ", ',').empty());
}

// Byte c3 is 195 unsigned and sorts last; compared as a signed char it would be -61 and come
// before the ASCII texts. The NUL needs the counted constructor, as a literal would stop at it.
TEST(SortBytes, OrdersBytesAsUnsigned) {
    std::vector<std::string> texts = {"\xc3\xa9", "b", "B", "", "a", std::string(1, '\0') + "x", "-"};
    SortBytes(texts);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"", std::string(1, '\0') + "x", "-", "B", "a", "b", "\xc3\xa9"}));
}

// The byte is taken as a code point and written as UTF-8, so values from 80 hex up take two bytes:
// E9 becomes c3 a9.
TEST(CharText, PrintsTheCharacterOfTheByte) {
    EXPECT_EQ(CharText('a'), "a");
    EXPECT_EQ(CharText(0), std::string(1, '\0'));
    EXPECT_EQ(CharText(0xE9), "\xc3\xa9");
    EXPECT_EQ(CharText(0xFF), "\xc3\xbf");
}

// The whole text must be a number, without blanks or leftovers. The last two rows straddle the
// 64-bit limit: 2^63 - 1 parses, and one more is refused instead of wrapping.
TEST(ParseDecimal, AcceptsSignedDecimalOnly) {
    const struct {
        const char* in;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"-7", true, -7},
        {"+5", true, 5},
        {"", false, 0},
        {"x", false, 0},
        {"1.5", false, 0},
        {" 1", false, 0},
        {"0x10", false, 0},
        {"9223372036854775807", true, 9223372036854775807LL},
        {"9223372036854775808", false, 0},
    };
    for (const auto& c : cases) {
        long long value = 0;
        EXPECT_EQ(ParseDecimal(c.in, value), c.ok) << c.in;
        // What a failed parse leaves in value is not pinned.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.in;
        }
    }
}

}  // namespace
}  // namespace sigforge
