// CRC-32 and byte-chained scramble of storage file images.
#ifndef VEXA_SHARED_STORAGE_STORAGE_CODEC_H
#define VEXA_SHARED_STORAGE_STORAGE_CODEC_H

#include <cstdint>

// Polynomial 0x04C11DB7, MSB first, initial 0, no final XOR ("123456789" -> 0x89A1897F).
uint32_t storage_crc32(const void* data, uint64_t length);

// Stored byte s[i] = b[i] ^ k for i < 2, else b[i] ^ s[i-1] ^ s[i-2] ^ k; in place.
void storage_scramble(void* image, uint64_t length, uint8_t key);
void storage_unscramble(void* image, uint64_t length, uint8_t key);

#endif
