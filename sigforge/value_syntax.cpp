/*
 * Turns one value of a rule source into a regular expression. Each normalizer trims the value
 * first, then looks for a one-letter prefix: "r:" marks the rest as an expression, "s:" as literal
 * text to be escaped. They differ in what an unprefixed value means and in which anchors are added
 * or removed.
 */
#include "sigforge/value_syntax.h"

#include "sigforge/text_format.h"

namespace sigforge {
namespace {

// Needs at least one character after the colon, so a bare "r:" is no prefix and is handled as
// ordinary text.
bool HasPrefix(const std::string& text, char letter) {
    return text.size() > 2 && text[1] == ':' && text[0] == letter;
}

// Removes "^" and "$" at either end. A "$" that a backslash escapes is text, not an
// anchor, and stays: removing it would leave a dangling backslash.
std::string StripAnchors(std::string text) {
    size_t begin = 0;
    while (begin < text.size() && (text[begin] == '^' || text[begin] == '$')) ++begin;
    size_t end = text.size();
    while (end > begin && (text[end - 1] == '^' || text[end - 1] == '$')) {
        size_t backslashes = 0;
        while (end - 1 - backslashes > begin && text[end - 2 - backslashes] == '\\') ++backslashes;
        // An odd run means the last backslash escapes this sign: a\$ stays whole, while in a\\$
        // the two backslashes pair up and the "$" goes.
        if (backslashes % 2 == 1) break;
        --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string EscapeRegex(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
            case '.':
            case '+':
            case '*':
            case '?':
            case '(':
            case ')':
            case '|':
            case '[':
            case ']':
            case '{':
            case '}':
            case '^':
            case '$':
                out += '\\';
                break;
            default:
                break;
        }
        out += c;
    }
    return out;
}

std::string NormalizeString(std::string_view value) {
    const std::string text = TrimSpace(value);
    if (HasPrefix(text, 'r')) return text.substr(2);
    if (HasPrefix(text, 's')) return EscapeRegex(text.substr(2));
    return EscapeRegex(text);
}

std::string NormalizeDomain(std::string_view value) {
    const std::string text = TrimSpace(value);
    // An empty value stays empty; anchoring it would give "^$", which matches an empty host.
    if (text.empty()) return text;
    if (HasPrefix(text, 'r')) return text.substr(2);
    if (HasPrefix(text, 's')) return "^" + EscapeRegex(text.substr(2)) + "$";
    return "^" + EscapeRegex(text) + "$";
}

std::string NormalizeFileName(std::string_view value) {
    std::string text = TrimSpace(value);
    if (text.empty()) return text;
    if (HasPrefix(text, 'r')) return text.substr(2);
    if (HasPrefix(text, 's')) return EscapeRegex(text.substr(2));
    // rfind gives 0 only when the sole dot is the first character: ".php" becomes "\.php$",
    // whereas "a.php" becomes "/a\.php$".
    if (text.front() != '/' && text.rfind('.') != 0) text = "/" + text;
    return EscapeRegex(text) + "$";
}

std::string NormalizeDetection(std::string_view value) {
    const std::string text = TrimSpace(value);
    if (text.empty() || text == "no") return {};
    if (HasPrefix(text, 'c') || HasPrefix(text, 'r')) return StripAnchors(text.substr(2));
    // Literal text: its anchors go before escaping, so "s:foo$" gives "foo", never "foo\".
    if (HasPrefix(text, 's')) return EscapeRegex(StripAnchors(text.substr(2)));
    // Without a prefix the text is taken as an expression and not escaped, unlike in the other
    // normalizers.
    return StripAnchors(text);
}

}  // namespace sigforge
