// Small text helpers with the white-space and quoting rules both tools share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexa::maint {

bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
std::string toLower(std::string_view s);
// Splits at runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::vector<std::string> splitAll(std::string_view s, char sep);
// A double-quoted literal with backslash escapes ("%q").
std::string quote(std::string_view s);

}  // namespace vexa::maint
