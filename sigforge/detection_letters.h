// Which category letters a detection applies to, and the call-trace expression it needs.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sigforge/regex_syntax.h"

namespace sigforge {

// Adds to `letters` the letters a match of `node` may start with; returns true when the
// node may match without consuming a character first.
bool WalkBeginLetters(const RegexNode& node, std::set<uint8_t>& letters);

struct DetectionLetters {
    std::vector<uint8_t> plain;  // the functions of these letters
    std::vector<uint8_t> black;  // the functions of these letters when the black list matched
    bool needs_index = false;    // the detection is an expression over the call trace
};

// The letters of a normalised detection. `lettered` is every letter that has functions
// (used when the detection's first letters cannot be found).
DetectionLetters FindDetectionLetters(std::string_view detection, const std::vector<uint8_t>& lettered);

// The call-trace expression of a detection, anchored at the start of the trace; an
// alternation at the top level is anchored as a whole.
std::string DetectionExpression(std::string_view detection);

// Latin-1 letter tests used by the letter rules.
bool IsLatin1Letter(uint8_t b);
bool IsLatin1Upper(uint8_t b);

}  // namespace sigforge
