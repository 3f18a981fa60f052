/*
 * Works out which category letters a detection concerns, so that it is attached only to the
 * functions it can match. FindDetectionLetters tries the cheapest reading first: a plain list of
 * letters, then a leading letter, then a walk over the parsed expression, and at last every letter
 * that has functions. Lower-case letters go to the plain list, while upper-case ones are lowered
 * and go to the black list. DetectionExpression separately builds the anchored expression for the
 * call trace.
 */
#include "sigforge/detection_letters.h"

#include <algorithm>

namespace sigforge {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// The range test must come before the cast: 0x141 cut down to a byte would be 0x41 and pass for
// "A".
bool IsLetterRune(char32_t r) {
    return r <= 0xFF && IsLatin1Letter(static_cast<uint8_t>(r));
}

char32_t ToUpperRune(char32_t r) {
    // Lower-case Latin-1 letters lie 32 above their capitals; 0xF7, the division sign, sits inside
    // that range but has no case.
    if ((r >= 'a' && r <= 'z') || (r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 32;
    if (r == 0xB5) return 0x39C;
    if (r == 0xFF) return 0x178;
    return r;
}

char32_t ToLowerRune(char32_t r) {
    // 0xD7, the multiplication sign, is left out for the same reason.
    if ((r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
    return r;
}

void AddUnique(std::vector<uint8_t>& list, uint8_t b) {
    if (std::find(list.begin(), list.end(), b) == list.end()) list.push_back(b);
}

}  // namespace

// The gaps at 0xD7 and 0xF7 are the two arithmetic signs. 0xAA, 0xB5 and 0xBA are letters that
// stand apart from the main ranges.
bool IsLatin1Letter(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == 0xAA || b == 0xB5 || b == 0xBA ||
           (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
}

// Stops at 0xDE because 0xDF, the sharp s, is a lower-case letter.
bool IsLatin1Upper(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE);
}

bool WalkBeginLetters(const RegexNode& node, std::set<uint8_t>& letters) {
    switch (node.op) {
        case RegexOp::Literal: {
            const char32_t r = node.runes.empty() ? 0 : node.runes.front();
            if (IsLetterRune(r)) {
                if (node.fold_case) {
                    letters.insert(static_cast<uint8_t>(ToUpperRune(r)));
                    letters.insert(static_cast<uint8_t>(ToLowerRune(r)));
                } else {
                    letters.insert(static_cast<uint8_t>(r));
                }
            }
            return false;
        }
        case RegexOp::CharClass: {
            const auto& ranges = node.ranges;
            // "[^a]" arrives as 0-0x60 and 0x62-0x10FFFF and is caught here. A single range over
            // everything is not; it goes through the loop below and adds every Latin-1 letter.
            if (ranges.size() >= 2 && ranges.front().first == 0 && ranges.back().second == kMaxRune) {
                return true;  // a negated class: anything may come first
            }
            // Relies on the ranges being in ascending order: if the first begins above 0xFF, none
            // can hold a Latin-1 letter.
            if (ranges.empty() || ranges.front().first > 0xFF) return false;
            for (const auto& [lo, hi] : ranges) {
                // The second bound keeps a range that reaches up to 0x10FFFF from being walked far
                // beyond the last Latin-1 letter.
                for (char32_t r = lo; r <= hi && r <= 0xFF; ++r) {
                    if (IsLetterRune(r)) letters.insert(static_cast<uint8_t>(r));
                }
            }
            return false;
        }
        case RegexOp::BeginLine:
        case RegexOp::BeginText:
            return true;
        case RegexOp::Capture:
        case RegexOp::Concat:
            for (const auto& sub : node.subs) {
                // Stops at the first part that must consume a character. For "a?b[cd]" the
                // optional part adds "a" and lets the walk go on, "b" is added and ends it, and
                // "c" and "d" are never reached.
                if (!WalkBeginLetters(sub, letters)) return false;
            }
            return true;
        case RegexOp::Star:
        case RegexOp::Quest:
            // The result is ignored since the part may be absent altogether, but its letters are
            // still possible first letters.
            WalkBeginLetters(node.subs.front(), letters);
            return true;
        case RegexOp::Plus:
        case RegexOp::Repeat:
            WalkBeginLetters(node.subs.front(), letters);
            return false;
        case RegexOp::Alternate: {
            bool all = true;
            for (const auto& sub : node.subs) {
                // Every branch is visited even after all has become false, since each may add
                // letters.
                if (!WalkBeginLetters(sub, letters)) all = false;
            }
            return all;
        }
        default:
            return false;
    }
}

DetectionLetters FindDetectionLetters(std::string_view detection, const std::vector<uint8_t>& lettered) {
    DetectionLetters out;
    if (detection.empty()) return out;

    // A list of single letters separated by "|": lower case plain, upper case black-list.
    // Empty parts ("a||b", a trailing "|") are passed over: an empty alternative would
    // make the expression match every call trace.
    size_t start = 0;
    // "a|B|a" gives plain {a} and black {b} with needs_index false. A detection made only of bars
    // also ends here, with both lists empty.
    bool all_single = true;
    while (start <= detection.size()) {
        size_t bar = detection.find('|', start);
        if (bar == std::string_view::npos) bar = detection.size();
        if (bar == start) {
            start = bar + 1;
            continue;
        }
        if (bar - start != 1) {
            all_single = false;
            break;
        }
        const auto b = static_cast<uint8_t>(detection[start]);
        if (b > 96)
            AddUnique(out.plain, b);
        else
            AddUnique(out.black, static_cast<uint8_t>(b + 32));
        start = bar + 1;
    }
    if (all_single) return out;

    out.needs_index = true;
    const auto first = static_cast<uint8_t>(detection.front());
    // A detection that starts with a letter applies to that letter, unless a top-level
    // alternation lets other branches start with other letters.
    if (IsLatin1Letter(first) && !HasTopLevelAlternation(detection)) {
        // The scan above may have stored letters before it met a longer part, so both lists start
        // afresh.
        out.plain.clear();
        out.black.clear();
        if (first > 96)
            out.plain.push_back(first);
        else
            out.black.push_back(static_cast<uint8_t>(first + 32));
        return out;
    }

    std::set<uint8_t> letters;
    const std::optional<RegexNode> tree = ParseRegex(detection);
    // The walk counts only if the match must consume a character and a letter was found. "(a|B)c"
    // gives plain {a} and black {b}; "[0-9]+" yields no letter and falls through to the full list.
    if (tree && !WalkBeginLetters(*tree, letters) && !letters.empty()) {
        for (const uint8_t b : letters) {
            // An upper-case letter means its lower-case letter's functions under the
            // black-list condition, as in the letter lists above.
            if (IsLatin1Upper(b))
                AddUnique(out.black, static_cast<uint8_t>(b + 32));
            else
                AddUnique(out.plain, b);
        }
        return out;
    }
    // The plain list now takes in every lettered function without condition, so black-list entries
    // would add nothing.
    out.black.clear();
    for (const uint8_t b : lettered) {
        if (IsLatin1Letter(b)) AddUnique(out.plain, b);
    }
    return out;
}

std::string DetectionExpression(std::string_view detection) {
    // "^a|b" would anchor only the first branch; the whole alternation must start the trace.
    if (HasTopLevelAlternation(detection)) return "^(?:" + std::string(detection) + ")";
    return "^" + std::string(detection);
}

}  // namespace sigforge
