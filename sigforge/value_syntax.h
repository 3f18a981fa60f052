// The value syntaxes of the rule sources: patterns, host names, file names and
// detections, each turned into the regular expression the compiler works with.
#pragma once

#include <string>
#include <string_view>

namespace sigforge {

// Puts a backslash before each of \ . + * ? ( ) | [ ] { } ^ $.
std::string EscapeRegex(std::string_view text);

// Pattern syntax: "r:" raw, "s:" or no prefix literal text matched anywhere.
std::string NormalizeString(std::string_view value);

// Domain syntax: as the pattern syntax, but literal text must be the whole host.
std::string NormalizeDomain(std::string_view value);

// File-name syntax: "r:" raw, "s:" literal anywhere, otherwise a literal that must end
// the tested path (as a whole path component unless it starts with ".").
std::string NormalizeFileName(std::string_view value);

// Detection syntax: "c:"/"r:" raw, "s:" literal; empty or "no" for none; anchors at
// either end removed (the compiler anchors the detection itself).
std::string NormalizeDetection(std::string_view value);

}  // namespace sigforge
