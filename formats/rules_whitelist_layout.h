// On-disk layout of the rules white lists (`rules_whitelist` and the per-application
// `<name>_rules_whitelist`). They come from outside the system; the engine reads them and
// rulepack prints them. A 32-bit API version starts the file; integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kRulesWhitelistApi3 = 3;
inline constexpr uint32_t kRulesWhitelistApi4 = 4;
inline constexpr size_t kRulesWhitelistVersionSize = 4;
inline constexpr size_t kRulesWhitelistIdSize = 4;

// API 3: fixed records after the version: 4 reserved bytes, a 4,096-byte zero-padded
// script path, 32 rule ids (0 for an unused slot).
inline constexpr size_t kRulesWhitelistV3ReservedOffset = 0;
inline constexpr size_t kRulesWhitelistV3NameOffset = 4;
inline constexpr size_t kRulesWhitelistV3NameSize = 4096;
inline constexpr size_t kRulesWhitelistV3IdsOffset = kRulesWhitelistV3NameOffset + kRulesWhitelistV3NameSize;
inline constexpr size_t kRulesWhitelistV3IdCount = 32;
inline constexpr size_t kRulesWhitelistV3RecordSize =
    kRulesWhitelistV3IdsOffset + kRulesWhitelistV3IdCount * kRulesWhitelistIdSize;
static_assert(kRulesWhitelistV3IdsOffset == 4100 && kRulesWhitelistV3RecordSize == 4228);

// API 4: records of a u16 name length (terminator included), the name, a u8 rule count
// and that many u32 ids.
inline constexpr size_t kRulesWhitelistV4NameLengthSize = 2;
inline constexpr size_t kRulesWhitelistV4CountSize = 1;
