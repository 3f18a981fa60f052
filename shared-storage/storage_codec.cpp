/*
 * Computes a table-driven CRC-32 and scrambles byte images in place by chaining each byte to the
 * two stored before it; unscrambling with the same key restores the bytes.
 */
#include "shared-storage/storage_codec.h"

#include <array>

#include "formats/storage_layout.h"

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ kStorageCrcPolynomial : crc << 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

}  // namespace

uint32_t storage_crc32(const void* data, uint64_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0;
    // The top byte of the running value meets the next input byte, so the index stays within 0 to
    // 255.
    for (uint64_t i = 0; i < length; i++) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ bytes[i]];
    return crc;
}

void storage_scramble(void* image, uint64_t length, uint8_t key) {
    auto* s = static_cast<uint8_t*>(image);
    for (uint64_t i = 0; i < length; i++) {
        // Runs upward, so both neighbours are already scrambled: with key 1, bytes 5, 6, 7 become
        // 4, 7, 5.
        s[i] = i < 2 ? s[i] ^ key : s[i] ^ s[i - 1] ^ s[i - 2] ^ key;
    }
}

void storage_unscramble(void* image, uint64_t length, uint8_t key) {
    auto* s = static_cast<uint8_t*>(image);
    // Downward, so the two stored bytes below i are still the stored ones.
    for (uint64_t i = length; i-- > 0;) {
        s[i] = i < 2 ? s[i] ^ key : s[i] ^ s[i - 1] ^ s[i - 2] ^ key;
    }
}
