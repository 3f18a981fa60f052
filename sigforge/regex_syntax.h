// A parser of Perl-style regular-expression syntax (Perl classes and flags, one-line
// mode) into a syntax tree, used only to find which category letters a detection can
// start with. It accepts what that syntax accepts and rejects the rest: back-references,
// look-arounds, atomic groups and other PCRE-only constructs, Unicode property classes,
// nested repetition operators and malformed expressions.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace sigforge {

enum class RegexOp {
    NoMatch,
    EmptyMatch,
    Literal,    // `runes`, `fold_case`
    CharClass,  // `ranges`: sorted, merged [lo, hi] pairs
    AnyCharNotNL,
    AnyChar,
    BeginLine,
    EndLine,
    BeginText,
    EndText,
    WordBoundary,
    NoWordBoundary,
    Capture,    // subs[0]
    Star,       // subs[0]
    Plus,       // subs[0]
    Quest,      // subs[0]
    Repeat,     // subs[0], `min`, `max` (-1 for no upper bound)
    Concat,     // subs
    Alternate,  // subs
};

struct RegexNode {
    RegexOp op = RegexOp::EmptyMatch;
    bool fold_case = false;
    std::vector<char32_t> runes;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::vector<RegexNode> subs;
    int min = 0;
    int max = 0;
};

// The syntax tree of `expression`, or nothing when the syntax rejects it.
std::optional<RegexNode> ParseRegex(std::string_view expression);

// True when `expression` has a "|" outside every group and class: an alternation at its
// top level. Works on the text alone, so it also answers for expressions ParseRegex
// rejects.
bool HasTopLevelAlternation(std::string_view expression);

}  // namespace sigforge
