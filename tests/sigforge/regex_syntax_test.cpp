#include "sigforge/regex_syntax.h"

#include <gtest/gtest.h>

#include "sigforge/detection_letters.h"

namespace sigforge {
namespace {

TEST(ParseRegex, AcceptsWhatThePerlSyntaxAccepts) {
    const struct {
        const char* expression;
        bool accepted;
    } cases[] = {
        {"abc", true},
        {"a|b", true},
        {"(a|b)c", true},
        {"(?:a)(?P<n>b)(?<m>c)", true},
        {"(?i)abc", true},
        {"(?i:a)(?-i)b", true},
        {"[a-z0-9_]+\\d\\s\\w\\D\\S\\W", true},
        {"[[:alpha:]][^[:digit:]]", true},
        {"a{2}b{1,}c{0,3}", true},
        {"x{,3}", true},  // not a repetition: literal text
        {"a*?b+?c??", true},
        {"\\Qa.b\\E", true},
        {"\\x41\\x{263a}\\101\\0", true},
        {"^a$\\A\\z\\b\\B", true},
        {"", true},
        {"\\.\\*\\/", true},
        {"\\1", false},  // back-reference
        {"(a)\\1", false},
        {"(?=a)", false},    // look-ahead
        {"(?<=a)b", false},  // look-behind
        {"(?>a)", false},    // atomic group
        {"a**", false},      // nested repetition
        {"a{2}{3}", false},
        {"*a", false},  // nothing to repeat
        {"(a", false},
        {"a)", false},
        {"[a", false},
        {"[z-a]", false},
        {"a{1001}", false},
        {"a{3,2}", false},
        {"\\pL", false},  // Unicode classes are not parsed here
        {"\\e", false},
        {"\\Z", false},
        {"a\\", false},
        {"[[:nope:]]", false},
        {"\xff", false},  // not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseRegex(c.expression).has_value(), c.accepted) << c.expression;
    }
}

TEST(ParseRegex, SingleRuneClassesAreLiterals) {
    const auto node = ParseRegex("[a]");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->op, RegexOp::Literal);
    const auto negated = ParseRegex("[^a]");
    ASSERT_TRUE(negated);
    ASSERT_EQ(negated->op, RegexOp::CharClass);
    EXPECT_EQ(negated->ranges.size(), 2u);
    EXPECT_EQ(negated->ranges.front().first, 0u);
    EXPECT_EQ(negated->ranges.back().second, 0x10FFFFu);
}

TEST(HasTopLevelAlternation, LooksOutsideGroupsAndClasses) {
    const struct {
        const char* expression;
        bool top;
    } cases[] = {
        {"a|b", true},      {"ab|cd", true}, {"(a|b)c", false}, {"[|]x", false},    {"a\\|b", false},
        {"\\Q|\\E", false}, {"[]|]", false}, {"(a)|(b)", true}, {"(a)\\1|c", true}, {"abc", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HasTopLevelAlternation(c.expression), c.top) << c.expression;
}

TEST(DetectionExpression, AnchorsTheWholeAlternation) {
    EXPECT_EQ(DetectionExpression("ab.*"), "^ab.*");
    EXPECT_EQ(DetectionExpression("ab|cd"), "^(?:ab|cd)");
    EXPECT_EQ(DetectionExpression("(a|b)c"), "^(a|b)c");
}

std::string Letters(const std::vector<uint8_t>& list) {
    return std::string(list.begin(), list.end());
}

// Detections and the letters of the functions they reach.
TEST(FindDetectionLetters, TableOfDetections) {
    const std::vector<uint8_t> lettered = {'a', 'b', 'c', 'x'};
    const struct {
        const char* detection;
        const char* plain;
        const char* black;
        bool index;
    } cases[] = {
        {"", "", "", false},
        {"a", "a", "", false},
        {"A", "", "a", false},
        {"a|b|C", "ab", "c", false},
        {"a|a", "a", "", false},
        {"a||B|", "a", "b", false},  // empty parts are passed over
        {"|", "", "", false},
        {"ab.*", "a", "", true},
        {"Ab", "", "a", true},
        {"(a|b)c", "ab", "", true},
        {".*x", "x", "", true},        // kept approximation: .*x gives x
        {".*", "abcx", "", true},      // may start anywhere: every lettered function
        {"ab|cd", "ac", "", true},     // every branch of a top-level alternation
        {"a|bc", "ab", "", true},      // letters before the longer part stay
        {"(?:C|d)x", "d", "c", true},  // upper case from the walk means its lower case
        {"(?i)x", "x", "x", true},     // case folding: both forms
        {"[^a]b", "b", "", true},      // a negated class adds nothing and may be passed
        {"[a-c]x", "abc", "", true},
        {"\\d", "abcx", "", true},     // no letter: every lettered function
        {"(a)\\1", "abcx", "", true},  // rejected syntax: every lettered function
        {"a*b", "a", "", true},        // starts with a letter: that letter only
        {"(?:a*)b", "ab", "", true},
        {"x+y", "x", "", true},
        {"^$", "abcx", "", true},
        {"A|bc", "b", "a", true},
        {"A|(a)\\1", "abcx", "", true},  // fallback: every lettered function, black-list dropped
    };
    for (const auto& c : cases) {
        const DetectionLetters got = FindDetectionLetters(c.detection, lettered);
        EXPECT_EQ(Letters(got.plain), c.plain) << c.detection;
        EXPECT_EQ(Letters(got.black), c.black) << c.detection;
        EXPECT_EQ(got.needs_index, c.index) << c.detection;
    }
}

TEST(WalkBeginLetters, ReportsWhetherACharacterMustComeFirst) {
    const struct {
        const char* expression;
        bool may_be_empty;
        const char* letters;
    } cases[] = {
        {"a", false, "a"},     {"a?", true, "a"},      {"a*b", false, "ab"}, {"^a", false, "a"},
        {"(a|)b", false, "a"}, {"a{0,2}", false, "a"}, {"[^x]", true, ""},   {".", false, ""},
        {"a|^", false, "a"},   {"^|^", true, ""},
    };
    for (const auto& c : cases) {
        const auto node = ParseRegex(c.expression);
        ASSERT_TRUE(node) << c.expression;
        std::set<uint8_t> letters;
        EXPECT_EQ(WalkBeginLetters(*node, letters), c.may_be_empty) << c.expression;
        EXPECT_EQ(std::string(letters.begin(), letters.end()), c.letters) << c.expression;
    }
}

}  // namespace
}  // namespace sigforge
