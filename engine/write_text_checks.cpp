/*
 * Two heuristics over byte ranges given by pointer and length: one looks at the first word of an
 * SQL text, the other searches the whole range for markers and then counts hex escapes. The ranges
 * need no terminator and may hold zero bytes. Letters are folded for A-Z only, so the locale has
 * no effect.
 */
#include "engine/write_text_checks.h"

#include <cstring>

namespace {

inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

inline bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Hex escapes ("\x41", "\X41") spell code out byte by byte; "\n" and the like are
// ordinary text.
inline bool is_hex_escape_letter(unsigned char c) {
    return c == 'x' || c == 'X';
}

inline bool is_word_char(unsigned char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

// Case-insensitive (A-Z only) comparison of n bytes; needle is lower case.
bool equal_nocase(const unsigned char* text, const char* needle, size_t n) {
    // The caller must have checked that n bytes are readable.
    for (size_t i = 0; i < n; ++i)
        if (ascii_lower(text[i]) != static_cast<unsigned char>(needle[i])) return false;
    return true;
}

bool find_nocase(const unsigned char* text, size_t length, const char* needle) {
    size_t n = strlen(needle);
    if (n > length) return false;
    for (size_t i = 0; i + n <= length; ++i)
        if (equal_nocase(text + i, needle, n)) return true;
    return false;
}

}  // namespace

int sql_is_write_statement(const char* text, size_t length) {
    if (text == nullptr) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r' || p[i] == '(')) ++i;
    static const char* const kKeywords[] = {"insert", "update", "replace"};
    for (const char* keyword : kKeywords) {
        size_t n = strlen(keyword);
        // The skip loop stops at length at the latest, so this subtraction cannot wrap.
        if (length - i < n || !equal_nocase(p + i, keyword, n)) continue;
        // A longer word does not count: "updated" fails on its d, while " (INSERT INTO" matches at
        // i = 2 and ends at a space.
        if (i + n == length || !is_word_char(p[i + n])) return 1;
    }
    return 0;
}

int looks_obfuscated(const void* bytes, size_t length) {
    if (bytes == nullptr) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    static const char* const kMarkers[] = {"eval(",      "base64_decode(",   "gzinflate(", "gzuncompress(",
                                           "str_rot13(", "create_function(", "<script",    "<iframe"};
    for (const char* marker : kMarkers)
        if (find_nocase(p, length, marker)) return 1;
    int escapes = 0;
    // Writing i + 1 < length keeps the look-ahead inside the range and copes with length 0. The
    // digits after the letter are not checked.
    for (size_t i = 0; i + 1 < length; ++i)
        if (p[i] == '\\' && is_hex_escape_letter(p[i + 1])) ++escapes;
    return escapes > 7 ? 1 : 0;
}
