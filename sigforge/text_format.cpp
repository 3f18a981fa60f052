/*
 * Text helpers that treat their input as bytes which may or may not be valid UTF-8. Quoting and
 * trimming share one strict decoder, which reports invalid bytes by a length of 0, so each caller
 * decides what to do with them: quoting escapes them, trimming stops there. Splitting builds on
 * trimming, and quoting uses the printf-style formatter for its escapes. The remaining functions
 * turn durations, times, numbers and system errors into text or back and keep no state of their
 * own.
 */
#include "sigforge/text_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sigforge {
namespace {

// Decodes one UTF-8 character at text[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& rune) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        rune = b0;
        return 1;
    }
    size_t len;
    // The smallest value that needs this many bytes; a lower result means an overlong encoding.
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        rune = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        rune = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        rune = b0 & 0x07;
        min = 0x10000;
    } else {
        // A continuation byte, or a byte from 0xF8 up, cannot start a character.
        return 0;
    }
    if (text.size() - i < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        rune = (rune << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode. C0 80, for example, decodes to
    // 0, which is below the minimum of 0x80.
    if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return len;
}

bool IsUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Characters that do not print although they are valid: C1 controls, the soft hyphen
// and the format and separator characters met in practice.
bool IsNonPrintingRune(char32_t r) {
    return (r >= 0x7F && r <= 0x9F) || r == 0xAD || (r >= 0x2000 && r <= 0x200F) ||
           (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0xFEFF || r == 0x1680 ||
           r == 0x3000 || r == 0xFFFE || r == 0xFFFF || r == 0xA0 || (r >= 0xE000 && r <= 0xF8FF);
}

// Drops trailing zeros of a fraction of `digits` digits of `frac`; returns ".ddd" or "".
std::string Fraction(unsigned long long frac, int digits) {
    // Filled from the right so that leading zeros survive: 50 with 3 digits gives "050" and then
    // ".05". A zero fraction loses all its digits and yields no dot.
    std::string out(digits, '0');
    for (int k = digits - 1; k >= 0; --k) {
        out[k] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    while (!out.empty() && out.back() == '0') out.pop_back();
    return out.empty() ? std::string() : "." + out;
}

}  // namespace

std::string QuoteText(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t rune = 0;
        const size_t len = DecodeUtf8(text, i, rune);
        // Only one byte is consumed, so decoding resumes at the very next one and a valid
        // character after it is kept.
        if (len == 0) {
            out += Format("\\x%02x", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        i += len;
        // Inside this switch, `continue` moves on to the next character of the loop, while `break`
        // leads to the range tests below.
        switch (rune) {
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (rune < 0x20) {
            out += Format("\\x%02x", static_cast<unsigned>(rune));
        } else if (rune < 0x7F) {
            out += static_cast<char>(rune);
        } else if (rune == 0x7F) {
            out += "\\x7f";
        } else if (IsNonPrintingRune(rune)) {
            out += rune < 0x10000 ? Format("\\u%04x", static_cast<unsigned>(rune))
                                  : Format("\\U%08x", static_cast<unsigned>(rune));
        } else {
            out.append(text.substr(i - len, len));
        }
    }
    out += '"';
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    const bool negative = ns < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose positive value
    // does not fit the signed type.
    unsigned long long u =
        negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
    std::string out;
    if (u == 0) return "0s";
    if (u < 1000000000ULL) {
        if (u < 1000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1000000ULL) {
            // 1500 ns gives 1 and a remainder of 500, hence "1.5µs".
            out = std::to_string(u / 1000) + Fraction(u % 1000, 3) + "µs";
        } else {
            out = std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
        }
    } else {
        const unsigned long long secs = u / 1000000000ULL;
        const std::string sec_text = std::to_string(secs % 60) + Fraction(u % 1000000000ULL, 9) + "s";
        const unsigned long long mins = secs / 60;
        if (mins == 0) {
            out = sec_text;
        } else if (mins < 60) {
            out = std::to_string(mins) + "m" + sec_text;
        } else {
            // Once a larger unit appears, the smaller ones are written even when zero: 3600 s
            // gives "1h0m0s".
            out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_text;
        }
    }
    return negative ? "-" + out : out;
}

std::string LogPrefix(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
    return buf;
}

std::string TrimSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        char32_t rune = 0;
        const size_t len = DecodeUtf8(text, begin, rune);
        if (len == 0 || !IsUnicodeSpace(rune)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Walk back to the start of the last character.
        size_t start = end - 1;
        // Steps back over continuation bytes, but by no more than the four bytes a character can
        // have.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
            --start;
        }
        char32_t rune = 0;
        const size_t len = DecodeUtf8(text, start, rune);
        // The character must end exactly at `end`; stray continuation bytes fail this and stay in
        // the text.
        if (len != end - start || !IsUnicodeSpace(rune)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> SplitTrimmed(std::string_view text, char separator) {
    std::vector<std::string> items;
    size_t start = 0;
    // The last item has no separator after it; `<=` lets an empty one pass through as well, and it
    // is dropped like other blank items. "a, ,b" gives "a" and "b".
    while (start <= text.size()) {
        size_t pos = text.find(separator, start);
        if (pos == std::string_view::npos) pos = text.size();
        std::string item = TrimSpace(text.substr(start, pos - start));
        if (!item.empty()) items.push_back(std::move(item));
        start = pos + 1;
    }
    return items;
}

void SortBytes(std::vector<std::string>& texts) {
    // std::string compares through char_traits<char>, which orders bytes as unsigned.
    std::sort(texts.begin(), texts.end());
}

// Accepts an optional sign and digits only, with no blanks. `value` is written only on success.
bool ParseDecimal(std::string_view text, long long& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    unsigned long long magnitude = 0;
    // The negative range reaches one further than the positive one.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Tests magnitude * 10 + digit against the limit without computing it, so nothing can
        // overflow. After 922337203685477580, a 7 still fits the positive limit and an 8 is
        // refused.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
    }
    value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
    return true;
}

std::string SystemReason(int error_number) {
    std::string reason = std::strerror(error_number);
    // Lowers the first letter so that the reason reads well after a colon: "No such file" becomes
    // "no such file". Two leading capitals are taken as an abbreviation and kept.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
        !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    }
    return reason;
}

// Encodes the byte as the character with that code point, not as a raw byte: 0xE9 becomes C3 A9.
std::string CharText(uint8_t byte) {
    if (byte < 0x80) return std::string(1, static_cast<char>(byte));
    return {static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F))};
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures. It uses up its argument list, so it works on a copy and leaves
    // `args` for the second pass. A formatting error gives an empty string.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    // The extra byte is for the terminator, which lands on the one the string already holds.
    if (needed > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
    va_end(args);
    return out;
}

}  // namespace sigforge
