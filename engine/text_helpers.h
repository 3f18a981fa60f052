// Small text operations shared by the matchers, the module and the storage builder.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies min(*remaining, length) bytes at position capacity - *remaining and lowers
// *remaining; writes a terminator behind them only while room is left.
void buf_append(char* buffer, const void* bytes, size_t length, size_t capacity, size_t* remaining);

// Lower-case hex digits without leading zeros (nothing for 0), terminated; returns the
// digit count. The output needs room for 17 bytes.
int u64_to_hex(uint64_t value, char* out);

// Digits of value in base 2..36, most significant first, terminated; "0" for every value
// of 0 or below. Returns the length. An unknown base writes an empty text and returns 0.
int int_to_text(int32_t value, char* out, int base);
int long_to_text(int64_t value, char* out, int base);

// 1 when text starts with prefix, 0 when not, -1 when either is null.
int has_prefix(const char* text, const char* prefix);

// 1 when needle occurs in text with A-Z matching a-z; 0 when either is null or the
// needle is empty.
int contains_nocase(const char* text, const char* needle);

// Upper case and white space in ASCII whatever the process's locale: a script may call
// setlocale, and in a Turkish one toupper turns "i" into 0xDD, so "I|" would not match.
inline char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
inline int ascii_isspace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// strcmp with A-Z matching a-z whatever the process's locale (PHP scripts may change it).
int ascii_casecmp(const char* a, const char* b);

// Heap copy (malloc) without leading and trailing white space; null on allocation failure.
char* trim_dup(const char* text);

// CRC-8/NRSC-5 (poly 0x31, init 0xFF, no reflection, no final XOR) up to the terminator.
uint8_t crc8_nrsc5(const char* text);
