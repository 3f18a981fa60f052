/*
 * Pins how the values written in rules turn into regular expressions, with one normalizer for each
 * kind of field. In all four, an s: prefix marks literal text to be escaped and r: marks an
 * expression. They differ in how they treat a value without a prefix and in the anchors they add
 * or strip.
 */
#include "sigforge/value_syntax.h"

#include <gtest/gtest.h>

namespace sigforge {
namespace {

struct Case {
    const char* in;
    const char* out;
};

// Blanks around the value are trimmed first. An unknown prefix such as x: is kept and escaped as
// part of the text.
TEST(ValueSyntax, PatternSyntax) {
    const Case cases[] = {
        {"", ""},
        {"  ", ""},
        {"s:a.b", "a\\.b"},
        {"x:a.b", "x:a\\.b"},
        {"r:a.b", "a.b"},
        {" r:^x$ ", "^x$"},
        {"a+b(c)", "a\\+b\\(c\\)"},
        {"\\.+*?()|[]{}^$", "\\\\\\.\\+\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$"},
        {"s:", "s:"},  // a prefix needs more than two characters
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeString(c.in), c.out) << c.in;
}

// Literal domains are anchored at both ends, with or without s:, while r: keeps its own anchors.
// An empty value stays empty and does not become ^$.
TEST(ValueSyntax, DomainSyntax) {
    const Case cases[] = {
        {"evil.example.com", "^evil\\.example\\.com$"},
        {"s:a.b", "^a\\.b$"},
        {"r:\\.bad$", "\\.bad$"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.in), c.out) << c.in;
}

// A plain name gets a leading slash unless it starts with a dot or slash, so shell matches /shell
// but not /myshell. With s: no anchor is added.
TEST(ValueSyntax, FileNameSyntax) {
    const Case cases[] = {
        {"wp-config.php", "/wp-config\\.php$"},
        {".htaccess", "\\.htaccess$"},
        {"/etc/passwd", "/etc/passwd$"},
        {"shell", "/shell$"},
        {"a.b.c", "/a\\.b\\.c$"},
        {"s:x.php", "x\\.php"},
        {"r:\\.ph(p|tml)$", "\\.ph(p|tml)$"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeFileName(c.in), c.out) << c.in;
}

// The value no counts as empty. Unlike in NormalizeString, text without a known prefix passes
// unescaped, so a|b|C stays an alternation. A final dollar after one backslash is escaped and
// kept; after two, the backslashes pair up and the dollar is an anchor to strip.
TEST(ValueSyntax, DetectionSyntax) {
    const Case cases[] = {
        {"", ""},
        {"no", ""},
        {" no ", ""},
        {"^abc$", "abc"},
        {"r:^a|b$", "a|b"},
        {"c:^^x$$", "x"},
        {"s:a.b", "a\\.b"},
        // Anchors go before escaping: never a dangling backslash.
        {"s:foo$", "foo"},
        {"s:^foo$", "foo"},
        {"s:a$b", "a\\$b"},
        // An escaped dollar is text, not an anchor.
        {"r:foo\\$", "foo\\$"},
        {"r:foo\\\\$", "foo\\\\"},
        {"q:x", "q:x"},
        {"a|b|C", "a|b|C"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeDetection(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sigforge
