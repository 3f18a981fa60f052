// SHA-256 digests as lower-case hex names (per-script files, dangerous-file entries).
#pragma once

#include <cstddef>

constexpr size_t kSha256HexLength = 64;

// 64 lower-case hex digits of the digest of the bytes, no terminator.
void sha256_hex(const void* bytes, size_t length, char* out);
// The same for the bytes of two pieces one after the other, without joining them.
void sha256_hex_pieces(const void* first, size_t first_length, const void* second, size_t second_length,
                       char* out);

// sha256_hex of the text without its terminator, then a terminator (out holds 65 bytes).
void sha256_hex_text(const char* text, char* out);
