/*
 * Turns a regular expression into a RegexNode tree, or into nullopt when it is malformed or uses
 * syntax the parser does not take. The parser descends by recursion: ParseAlternation splits at
 * "|", ParseConcat collects atoms and passes each through ParseRepetition, and ParseGroup returns
 * to ParseAlternation for the inside of a group. The methods share one read position and the
 * current flags, and give up by throwing Reject, which ParseRegex turns into nullopt.
 * HasTopLevelAlternation is independent of the tree: it scans the text once and does not validate
 * it.
 */
#include "sigforge/regex_syntax.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace sigforge {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr int kMaxRepeat = 1000;
// Bounds the recursion, and with it the stack: 1000 nested groups pass and the next one is
// rejected.
constexpr int kMaxDepth = 1000;

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Carries no detail, since the caller of ParseRegex learns only that there is no tree.
struct Reject {};

// The state of the inline flags. ParseGroup saves a copy on entry and puts it back at the closing
// ")", so a change made inside a group ends with it.
struct Flags {
    bool fold = false;       // i
    bool multiline = false;  // m
    bool dot_nl = false;     // s
};

// Sorts inclusive ranges and merges those that overlap or touch: a-c and d-f become a-f, because
// 'd' is not above 'c' + 1. Negate and ClassNode rely on this form.
Ranges CleanRanges(Ranges ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges out;
    for (const auto& r : ranges) {
        if (!out.empty() && r.first <= out.back().second + 1) {
            out.back().second = std::max(out.back().second, r.second);
        } else {
            out.push_back(r);
        }
    }
    return out;
}

// Returns the gaps between the ranges, which must be sorted and disjoint. The digits give 0 to
// 0x2F and 0x3A to 0x10FFFF. An empty input gives the whole rune range, and the whole range gives
// an empty list, which ClassNode turns into NoMatch.
Ranges Negate(const Ranges& clean) {
    Ranges out;
    char32_t next = 0;
    for (const auto& r : clean) {
        if (r.first > next) out.emplace_back(next, r.first - 1);
        next = r.second + 1;
    }
    if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
    return out;
}

// The other case of a rune, for the Latin-1 letters that have one; the rune otherwise.
char32_t OtherCase(char32_t r) {
    if (r >= 'a' && r <= 'z') return r - 32;
    if (r >= 'A' && r <= 'Z') return r + 32;
    // 0xF7 and 0xD7 are the division and multiplication signs, which sit among the letters but
    // have no case. 0xDF and 0xFF lie outside both ranges and come back unchanged.
    if (r >= 0xE0 && r <= 0xFE && r != 0xF7) return r - 32;
    if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
    return r;
}

// Adds a range plus the other case of its runes, one by one: a-c also adds A, B and C. Folding
// stops at 0xFF, the limit of OtherCase, which also keeps the loop short for ranges that reach far
// up. The result may overlap and is unsorted, so it needs CleanRanges afterwards.
void AddFolded(Ranges& ranges, char32_t lo, char32_t hi) {
    ranges.emplace_back(lo, hi);
    for (char32_t r = lo; r <= hi && r <= 0xFF; ++r) {
        const char32_t other = OtherCase(r);
        if (other != r) ranges.emplace_back(other, other);
    }
}

// An upper-case letter yields the same set as the lower-case one; the caller does the negation.
// The set for "s" leaves out the vertical tab, which the POSIX class "space" in AddPosixClass
// includes.
Ranges PerlClass(char letter) {
    switch (letter) {
        case 'd':
        case 'D':
            return {{'0', '9'}};
        case 's':
        case 'S':
            return {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}};
        default:
            return {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    }
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    RegexNode ParseAll() {
        RegexNode node = ParseAlternation(0);
        // ParseAlternation stops at the end or at a ")" that no open group has claimed, so
        // leftover text means the latter.
        if (pos_ != text_.size()) throw Reject{};  // an unmatched ")"
        return node;
    }

  private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    // Gives NUL past the end. A NUL inside the text looks the same, so AtEnd is what decides
    // whether input is left.
    char Peek(size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    // Decodes one UTF-8 sequence and moves past it; the caller must make sure that input is left.
    // The bytes E2 82 AC start as 2, become 0x82 and end as 0x20AC.
    char32_t NextRune() {
        const auto b0 = static_cast<unsigned char>(text_[pos_]);
        if (b0 < 0x80) {
            ++pos_;
            return b0;
        }
        size_t len;
        char32_t r;
        char32_t min;
        if ((b0 & 0xE0) == 0xC0) {
            len = 2;
            r = b0 & 0x1F;
            min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3;
            r = b0 & 0x0F;
            min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4;
            r = b0 & 0x07;
            min = 0x10000;
        } else
            throw Reject{};
        if (text_.size() - pos_ < len) throw Reject{};
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text_[pos_ + k]);
            if ((b & 0xC0) != 0x80) throw Reject{};
            r = (r << 6) | (b & 0x3F);
        }
        // The minimum for each length refuses overlong forms: C0 80 would decode to 0, which is
        // below 0x80. Surrogates and values above 0x10FFFF are refused too.
        if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) throw Reject{};
        pos_ += len;
        return r;
    }

    RegexNode ParseAlternation(int depth) {
        if (depth > kMaxDepth) throw Reject{};
        std::vector<RegexNode> branches;
        branches.push_back(ParseConcat(depth));
        while (Peek() == '|' && !AtEnd()) {
            ++pos_;
            branches.push_back(ParseConcat(depth));
        }
        // A single branch is returned as it is, so an Alternate node has at least two. An empty
        // branch counts: "a|" has two.
        if (branches.size() == 1) return std::move(branches.front());
        RegexNode alt;
        alt.op = RegexOp::Alternate;
        alt.subs = std::move(branches);
        return alt;
    }

    // Reads atoms up to a "|", a ")" or the end and leaves that character for the caller.
    RegexNode ParseConcat(int depth) {
        std::vector<RegexNode> items;
        while (!AtEnd() && Peek() != '|' && Peek() != ')') {
            // ParseRepetition has already taken the operator of the previous atom, so one found
            // here has no operand, as in "*a", "a|*b" or "(?i)*".
            if (IsRepetitionStart()) throw Reject{};  // nothing to repeat
            std::optional<RegexNode> atom = ParseAtom(depth);
            if (!atom) continue;  // a flag group such as (?i)
            items.push_back(ParseRepetition(std::move(*atom)));
        }
        if (items.empty()) return RegexNode{};
        if (items.size() == 1) return std::move(items.front());
        RegexNode concat;
        concat.op = RegexOp::Concat;
        concat.subs = std::move(items);
        return concat;
    }

    // "{n}", "{n,}" or "{n,m}" at the current position; false when the text there is not
    // a repetition (the "{" is then a literal).
    bool ScanRepeat(size_t& after, int& min, int& max) const {
        size_t i = pos_;
        if (i >= text_.size() || text_[i] != '{') return false;
        ++i;
        auto number = [&](int& out) {
            const size_t start = i;
            long value = 0;
            while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
                // The value stops growing once it passes the limit, so a long run of digits cannot
                // overflow. "99999" stops at 9999 and is stored as 1001, which ParseRepetition
                // rejects.
                if (value <= kMaxRepeat) value = value * 10 + (text_[i] - '0');
                ++i;
            }
            out = static_cast<int>(std::min<long>(value, kMaxRepeat + 1));
            return i > start;
        };
        // A minimum is required, so "{,5}" is no repetition and its "{" is read as a literal. A
        // max of -1, set for "{n,}", means no upper limit.
        if (!number(min)) return false;
        max = min;
        if (i < text_.size() && text_[i] == ',') {
            ++i;
            if (i < text_.size() && text_[i] == '}')
                max = -1;
            else if (!number(max))
                return false;
        }
        if (i >= text_.size() || text_[i] != '}') return false;
        after = i + 1;
        return true;
    }

    bool IsRepetitionStart() const {
        const char c = Peek();
        if (AtEnd()) return false;
        if (c == '*' || c == '+' || c == '?') return true;
        size_t after;
        int min, max;
        return ScanRepeat(after, min, max);
    }

    // Wraps the atom in a node for the operator that follows, or returns it untouched when there
    // is none.
    RegexNode ParseRepetition(RegexNode atom) {
        if (!IsRepetitionStart()) return atom;
        RegexNode rep;
        const char c = Peek();
        if (c == '*') {
            rep.op = RegexOp::Star;
            ++pos_;
        } else if (c == '+') {
            rep.op = RegexOp::Plus;
            ++pos_;
        } else if (c == '?') {
            rep.op = RegexOp::Quest;
            ++pos_;
        } else {
            size_t after;
            ScanRepeat(after, rep.min, rep.max);
            // Refuses counts above the limit and reversed ones such as "{3,2}". The test for max
            // >= 0 lets the open form "{2,}" through.
            if (rep.min > kMaxRepeat || rep.max > kMaxRepeat || (rep.max >= 0 && rep.max < rep.min)) {
                throw Reject{};
            }
            rep.op = RegexOp::Repeat;
            pos_ = after;
        }
        // The non-greedy mark is consumed but not recorded in the node, so "a*" and "a*?" give the
        // same tree.
        if (Peek() == '?' && !AtEnd()) ++pos_;    // non-greedy
        // Stacked operators such as "a**" are refused, and so are possessive ones such as "a++".
        if (IsRepetitionStart()) throw Reject{};  // nested repetition operator
        rep.subs.push_back(std::move(atom));
        return rep;
    }

    RegexNode Literal(char32_t r) const {
        RegexNode node;
        node.op = RegexOp::Literal;
        node.runes.push_back(r);
        // Set only where folding makes a difference: under (?i) the letter "a" gets it and the
        // digit "1" does not.
        node.fold_case = flags_.fold && OtherCase(r) != r;
        return node;
    }

    RegexNode Empty(RegexOp op) const {
        RegexNode node;
        node.op = op;
        return node;
    }

    // Reduces a class to its simplest node: no ranges become NoMatch and a single rune becomes a
    // Literal. That Literal needs no fold flag, because under (?i) the class "[a]" arrives with
    // both "A" and "a" and stays a CharClass.
    RegexNode ClassNode(Ranges ranges) const {
        ranges = CleanRanges(std::move(ranges));
        if (ranges.empty()) return Empty(RegexOp::NoMatch);
        if (ranges.size() == 1 && ranges[0].first == ranges[0].second) {
            RegexNode node;
            node.op = RegexOp::Literal;
            node.runes.push_back(ranges[0].first);
            return node;
        }
        RegexNode node;
        node.op = RegexOp::CharClass;
        node.ranges = std::move(ranges);
        return node;
    }

    // Dispatches on the first character of an atom. The result is empty only for a flag group,
    // which changes flags_ and matches nothing itself.
    std::optional<RegexNode> ParseAtom(int depth) {
        const char c = Peek();
        switch (c) {
            case '(':
                return ParseGroup(depth);
            case '[':
                return ParseClass();
            case '.':
                ++pos_;
                return Empty(flags_.dot_nl ? RegexOp::AnyChar : RegexOp::AnyCharNotNL);
            case '^':
                ++pos_;
                return Empty(flags_.multiline ? RegexOp::BeginLine : RegexOp::BeginText);
            case '$':
                ++pos_;
                return Empty(flags_.multiline ? RegexOp::EndLine : RegexOp::EndText);
            case '\\':
                return ParseEscapeAtom();
            default:
                return Literal(NextRune());
        }
    }

    std::optional<RegexNode> ParseGroup(int depth) {
        ++pos_;  // "("
        const Flags saved = flags_;
        bool capture = true;
        if (Peek() == '?') {
            ++pos_;
            // Accepts "(?P<name>" and "(?<name>" as capturing groups; the name is checked and then
            // dropped. The look-behind openers "(?<=" and "(?<!" are excluded here, so they reach
            // the flag loop, which rejects the "<".
            if (Peek() == 'P' || (Peek() == '<' && Peek(1) != '=' && Peek(1) != '!')) {
                if (Peek() == 'P') {
                    ++pos_;
                    if (Peek() != '<') throw Reject{};
                }
                ++pos_;
                const size_t start = pos_;
                while (!AtEnd() && (std::isalnum(static_cast<unsigned char>(Peek())) || Peek() == '_'))
                    ++pos_;
                if (pos_ == start || Peek() != '>') throw Reject{};
                ++pos_;
            } else {
                // Flags: "(?flags)" changes the current group, "(?flags:...)" opens one.
                bool negate = false;
                bool any = false;
                for (;;) {
                    if (AtEnd()) throw Reject{};
                    const char f = Peek();
                    ++pos_;
                    if (f == 'i') {
                        flags_.fold = !negate;
                        any = true;
                    } else if (f == 'm') {
                        flags_.multiline = !negate;
                        any = true;
                    } else if (f == 's') {
                        flags_.dot_nl = !negate;
                        any = true;
                    } else if (f == 'U') {
                        // The flag is accepted, but nothing in flags_ changes.
                        any = true;
                    } else if (f == '-' && !negate) {
                        negate = true;
                        // Starting over makes a flag after the "-" compulsory: "(?i-s)" turns
                        // folding on and dot-all off, while "(?i-)" is rejected.
                        any = false;
                    } else if (f == ')') {
                        if (!any && negate) throw Reject{};
                        if (!any && !negate) throw Reject{};
                        // Returns before flags_ is restored, so the change lasts until the
                        // enclosing group puts back its own copy. In "a((?i)b)c" only "b" is
                        // folded.
                        return std::nullopt;  // flags stay for the rest of this group
                    } else if (f == ':') {
                        if (negate && !any) throw Reject{};
                        capture = false;
                        break;
                    } else {
                        throw Reject{};  // look-around, atomic group, comment...
                    }
                }
            }
        }
        RegexNode sub = ParseAlternation(depth + 1);
        if (Peek() != ')' || AtEnd()) throw Reject{};
        ++pos_;
        flags_ = saved;
        // A non-capturing group leaves no node of its own; its content takes its place.
        if (!capture) return sub;
        RegexNode group;
        group.op = RegexOp::Capture;
        group.subs.push_back(std::move(sub));
        return group;
    }

    // One escape that stands for a single rune (shared by atoms and classes).
    char32_t ParseRuneEscape() {
        // The backslash is already consumed on entry, so pos_ is at the character after it.
        if (AtEnd()) throw Reject{};
        const char c = Peek();
        ++pos_;
        auto is_octal = [](char d) { return d >= '0' && d <= '7'; };
        auto hex = [](char d) -> int {
            if (d >= '0' && d <= '9') return d - '0';
            if (d >= 'a' && d <= 'f') return d - 'a' + 10;
            if (d >= 'A' && d <= 'F') return d - 'A' + 10;
            return -1;
        };
        // A lone digit from 1 to 7 is a back-reference and is refused. With a second octal digit
        // it is a character code, so "\12" is 10.
        if (c >= '1' && c <= '7' && !is_octal(Peek())) throw Reject{};  // back-reference
        if (c >= '0' && c <= '7') {
            char32_t r = static_cast<char32_t>(c - '0');
            // Takes at most three octal digits in all: "\101" goes from 1 to 8 to 65.
            for (int k = 0; k < 2 && !AtEnd() && is_octal(Peek()); ++k) {
                r = r * 8 + static_cast<char32_t>(Peek() - '0');
                ++pos_;
            }
            return r;
        }
        switch (c) {
            case 'x': {
                if (Peek() == '{') {
                    ++pos_;
                    char32_t r = 0;
                    int digits = 0;
                    while (!AtEnd() && hex(Peek()) >= 0) {
                        r = r * 16 + static_cast<char32_t>(hex(Peek()));
                        // Checked after each digit, so r cannot overflow however many digits
                        // follow.
                        if (r > kMaxRune) throw Reject{};
                        ++pos_;
                        ++digits;
                    }
                    if (digits == 0 || Peek() != '}' || AtEnd()) throw Reject{};
                    ++pos_;
                    return r;
                }
                const int h1 = hex(Peek());
                const int h2 = hex(Peek(1));
                // The form without braces needs exactly two hex digits: "\x41" is 4 * 16 + 1 = 65,
                // and "\x4" at the end is rejected.
                if (pos_ + 1 >= text_.size() || h1 < 0 || h2 < 0) throw Reject{};
                pos_ += 2;
                return static_cast<char32_t>(h1 * 16 + h2);
            }
            case 'a':
                return 7;
            case 'f':
                return 12;
            case 't':
                return 9;
            case 'n':
                return 10;
            case 'r':
                return 13;
            case 'v':
                return 11;
            default:
                break;
        }
        const auto u = static_cast<unsigned char>(c);
        // An escaped ASCII character that is neither letter nor digit stands for itself, as in
        // "\.".
        if (u < 0x80 && !std::isalnum(u)) return u;
        throw Reject{};  // \e, \Z, \G, \h, \k, \g, \C, \R, \8 ...
    }

    // Handles the escapes that make sense only outside a class, such as anchors, word boundaries
    // and quotes, and leaves the rest to ParseRuneEscape. Inside a class "\b" therefore ends in
    // Reject.
    std::optional<RegexNode> ParseEscapeAtom() {
        ++pos_;  // "\"
        if (AtEnd()) throw Reject{};
        const char c = Peek();
        switch (c) {
            case 'A':
                ++pos_;
                return Empty(RegexOp::BeginText);
            case 'z':
                ++pos_;
                return Empty(RegexOp::EndText);
            case 'b':
                ++pos_;
                return Empty(RegexOp::WordBoundary);
            case 'B':
                ++pos_;
                return Empty(RegexOp::NoWordBoundary);
            case 'p':
            case 'P':
                throw Reject{};
            case 'd':
            case 's':
            case 'w':
                ++pos_;
                return ClassNode(PerlClass(c));
            case 'D':
            case 'S':
            case 'W':
                ++pos_;
                return ClassNode(Negate(CleanRanges(PerlClass(c))));
            case 'Q': {
                ++pos_;
                std::vector<RegexNode> lits;
                while (!AtEnd() && !(Peek() == '\\' && Peek(1) == 'E')) lits.push_back(Literal(NextRune()));
                // Steps over the closing "\E". When there is none, the quote runs to the end of
                // the expression and nothing is left to skip.
                if (!AtEnd()) pos_ += 2;
                if (lits.empty()) return Empty(RegexOp::EmptyMatch);
                if (lits.size() == 1) return std::move(lits.front());
                // Only the first quoted character can take a repetition that follows; a
                // concatenation keeps the walk's view of the first character.
                RegexNode concat;
                concat.op = RegexOp::Concat;
                concat.subs = std::move(lits);
                return concat;
            }
            default:
                return Literal(ParseRuneEscape());
        }
    }

    RegexNode ParseClass() {
        ++pos_;  // "["
        Ranges ranges;
        bool negate = false;
        if (Peek() == '^' && !AtEnd()) {
            negate = true;
            ++pos_;
        }
        bool first = true;
        for (;;) {
            if (AtEnd()) throw Reject{};  // missing "]"
            // A "]" in first place is a member, also after "^": "[]a]" holds "]" and "a".
            if (Peek() == ']' && !first) {
                ++pos_;
                break;
            }
            first = false;
            if (Peek() == '[' && Peek(1) == ':') {
                const size_t close = text_.find(":]", pos_ + 2);
                // Without a closing ":]" further on, the "[" is an ordinary member. For
                // "[[:digit:]]" pos_ is 1 and close is 8, so the name is the 5 characters from
                // position 3.
                if (close != std::string_view::npos) {
                    AddPosixClass(text_.substr(pos_ + 2, close - pos_ - 2), ranges);
                    pos_ = close + 2;
                    continue;
                }
            }
            char32_t lo;
            if (Peek() == '\\') {
                ++pos_;
                const char e = Peek();
                if (e == 'd' || e == 's' || e == 'w') {
                    ++pos_;
                    // These sets need no folding, since they hold either both cases of a letter or
                    // no letters. The continue also keeps them from starting a range: in "[\d-z]"
                    // the "-" is a plain member.
                    for (const auto& r : PerlClass(e)) ranges.push_back(r);
                    continue;
                }
                if (e == 'D' || e == 'S' || e == 'W') {
                    ++pos_;
                    for (const auto& r : Negate(CleanRanges(PerlClass(e)))) ranges.push_back(r);
                    continue;
                }
                if (e == 'p' || e == 'P') throw Reject{};
                lo = ParseRuneEscape();
            } else {
                lo = NextRune();
            }
            char32_t hi = lo;
            // A "-" right before the closing "]" is a member, as in "[a-]", and does not open a
            // range.
            if (Peek() == '-' && Peek(1) != ']' && pos_ + 1 < text_.size()) {
                ++pos_;
                if (Peek() == '\\') {
                    ++pos_;
                    hi = ParseRuneEscape();
                } else {
                    hi = NextRune();
                }
                if (hi < lo) throw Reject{};
            }
            if (flags_.fold)
                AddFolded(ranges, lo, hi);
            else
                ranges.emplace_back(lo, hi);
        }
        // Both steps have a fixed place: Negate needs cleaned ranges, and folding is already done,
        // so "[^a]" under (?i) excludes "A" as well.
        Ranges clean = CleanRanges(std::move(ranges));
        if (negate) clean = Negate(clean);
        return ClassNode(std::move(clean));
    }

    // Appends the ranges of a named class such as "digit", or of its complement when the name
    // starts with "^". An unknown name rejects the whole expression.
    void AddPosixClass(std::string_view name, Ranges& ranges) const {
        bool negate = false;
        if (!name.empty() && name.front() == '^') {
            negate = true;
            name.remove_prefix(1);
        }
        Ranges r;
        if (name == "alnum")
            r = {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
        else if (name == "alpha")
            r = {{'A', 'Z'}, {'a', 'z'}};
        else if (name == "ascii")
            r = {{0, 0x7F}};
        else if (name == "blank")
            r = {{'\t', '\t'}, {' ', ' '}};
        else if (name == "cntrl")
            r = {{0, 0x1F}, {0x7F, 0x7F}};
        else if (name == "digit")
            r = {{'0', '9'}};
        else if (name == "graph")
            r = {{'!', '~'}};
        else if (name == "lower")
            r = {{'a', 'z'}};
        else if (name == "print")
            r = {{' ', '~'}};
        else if (name == "punct")
            r = {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
        else if (name == "space")
            r = {{'\t', '\r'}, {' ', ' '}};
        else if (name == "upper")
            r = {{'A', 'Z'}};
        else if (name == "word")
            r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
        else if (name == "xdigit")
            r = {{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
        else
            throw Reject{};
        if (negate) r = Negate(CleanRanges(r));
        for (const auto& range : r) {
            if (flags_.fold)
                AddFolded(ranges, range.first, range.second);
            else
                ranges.push_back(range);
        }
    }

    // Only a view, so the text must outlive the parser. The parser works through it once, as pos_
    // is never reset.
    std::string_view text_;
    size_t pos_ = 0;
    Flags flags_;
};

}  // namespace

// Only Reject is turned into nullopt; any other exception, such as a failed allocation, reaches
// the caller.
std::optional<RegexNode> ParseRegex(std::string_view expression) {
    try {
        return Parser(expression).ParseAll();
    } catch (const Reject&) {
        return std::nullopt;
    }
}

// Tells whether a "|" lies outside groups, classes, quotes and escapes. "a|b" gives true, while
// "(a|b)", "[|]" and "\|" give false.
bool HasTopLevelAlternation(std::string_view e) {
    int depth = 0;
    for (size_t i = 0; i < e.size(); ++i) {
        const char c = e[i];
        if (c == '\\') {
            if (i + 1 < e.size() && e[i + 1] == 'Q') {
                const size_t end = e.find("\\E", i + 2);
                // An unclosed quote makes the rest of the text literal, so no operator can follow.
                if (end == std::string_view::npos) return false;
                // Stops on the "E", and the loop's own increment moves past it.
                i = end + 1;
            } else {
                ++i;
            }
        } else if (c == '[') {
            size_t j = i + 1;
            if (j < e.size() && e[j] == '^') ++j;
            if (j < e.size() && e[j] == ']') ++j;  // a leading "]" is a member
            for (; j < e.size() && e[j] != ']'; ++j) {
                if (e[j] == '\\')
                    ++j;
                else if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
                    // Jumps over a named class such as "[:digit:]", whose "]" would otherwise look
                    // like the end of the whole class.
                    const size_t close = e.find(":]", j + 2);
                    if (close != std::string_view::npos) j = close + 1;
                }
            }
            // Now on the closing "]". For an unclosed class j is at or past the end, so the scan
            // ends with false.
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // An unmatched ")" does not take the depth below zero, so the "|" in "a)|b" still
            // counts as top level.
            if (depth > 0) --depth;
        } else if (c == '|' && depth == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace sigforge
