/*
 * Bounded buffer appends, number-to-text conversion, ASCII-only comparison and search, trimming
 * and an 8-bit checksum. The functions share no state and can be called in any order. Results go
 * into the caller's buffer or the return value; the trimmed copy is on the heap and the caller
 * must free it. The number writers take no buffer size, so the caller must supply enough room.
 */
#include "engine/text_helpers.h"

#include <cstdlib>
#include <cstring>

void buf_append(char* buffer, const void* bytes, size_t length, size_t capacity, size_t* remaining) {
    // A *remaining above capacity would wrap the position below. With capacity 8, *remaining 3 and
    // length 5, three bytes land at position 5 and no terminator follows.
    if (buffer == nullptr || remaining == nullptr || *remaining > capacity) return;
    size_t position = capacity - *remaining;
    size_t n = length < *remaining ? length : *remaining;
    if (n > 0) memcpy(buffer + position, bytes, n);
    *remaining -= n;
    if (*remaining > 0) buffer[position + n] = '\0';
}

int u64_to_hex(uint64_t value, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    // __builtin_clzll is undefined for 0. For 0x1A3, 9 significant bits round up to 3 digits,
    // filled from the last one back.
    int bits = value == 0 ? 0 : 64 - __builtin_clzll(value);
    int count = (bits + 3) / 4;
    for (int i = count - 1; i >= 0; --i) {
        out[i] = kDigits[value & 0xF];
        value >>= 4;
    }
    out[count] = '\0';
    return count;
}

static int unsigned_to_text(uint64_t value, char* out, int base) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // Base 2 needs up to 64 digits. They come out lowest first, so 26 in base 16 is gathered as a,
    // 1 and then turned round.
    char reversed[65];
    int n = 0;
    do {
        reversed[n++] = kDigits[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    for (int i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
    out[n] = '\0';
    return n;
}

int long_to_text(int64_t value, char* out, int base) {
    if (base < 2 || base > 36) {
        out[0] = '\0';
        return 0;
    }
    if (value <= 0) {
        out[0] = '0';
        out[1] = '\0';
        return 1;
    }
    return unsigned_to_text(static_cast<uint64_t>(value), out, base);
}

int int_to_text(int32_t value, char* out, int base) {
    return long_to_text(value, out, base);
}

int has_prefix(const char* text, const char* prefix) {
    // The -1 is non-zero, so a caller must compare with 1 rather than test for truth.
    if (text == nullptr || prefix == nullptr) return -1;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

static inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int contains_nocase(const char* text, const char* needle) {
    if (text == nullptr || needle == nullptr || needle[0] == '\0') return 0;
    for (const char* start = text; *start != '\0'; ++start) {
        size_t i = 0;
        while (needle[i] != '\0' && start[i] != '\0' &&
               ascii_lower(static_cast<unsigned char>(start[i])) ==
                   ascii_lower(static_cast<unsigned char>(needle[i])))
            ++i;
        if (needle[i] == '\0') return 1;
        // The text ran out inside a partial match; later starts have even fewer characters left,
        // so none can fit the needle.
        if (start[i] == '\0') return 0;
    }
    return 0;
}

int ascii_casecmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = ascii_lower(static_cast<unsigned char>(*a));
        unsigned char y = ascii_lower(static_cast<unsigned char>(*b));
        // Two terminators reached together end the loop with 0.
        if (x != y || x == 0) return x - y;
    }
}

static inline bool is_trim_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char* trim_dup(const char* text) {
    if (text == nullptr) text = "";
    while (is_trim_space(*text)) ++text;
    size_t length = strlen(text);
    while (length > 0 && is_trim_space(text[length - 1])) --length;
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

uint8_t crc8_nrsc5(const char* text) {
    uint8_t crc = 0xFF;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        crc ^= *p;
        // The top bit leaves first; a 1 shifted out folds the polynomial into the rest.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ 0x31) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}
