// On-disk layout of the call-chain hash database tv_v1.hdb. hdb_write (hdbtool) and
// hdb_open (the module) both include this header; all integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// 64-byte header: eight 64-bit fields.
inline constexpr char kHdbMagic[8] = {'R', 'U', 'D', 'A', 'V', 'E', 'D', 'A'};
inline constexpr uint64_t kHdbVersion = 1;
inline constexpr size_t kHdbHeaderSize = 64;
inline constexpr size_t kHdbOffMagic = 0;
inline constexpr size_t kHdbOffVersion = 8;
inline constexpr size_t kHdbOffCreated = 16;
inline constexpr size_t kHdbOffTableOffset = 24;
inline constexpr size_t kHdbOffSlotCount = 32;
inline constexpr size_t kHdbOffPackedSize = 40;
inline constexpr size_t kHdbOffKeyCount = 48;
inline constexpr size_t kHdbOffReserved = 56;

// The packed CMPH function starts right after the header; it and the record table
// each start on this boundary so a slot address is table_offset + 16 * index.
inline constexpr size_t kHdbPackedOffset = kHdbHeaderSize;
inline constexpr size_t kHdbAlign = 64;

// Record and slot: hash, ver, deep, flags. The first 12 bytes are the key.
struct hdb_record_t {
    uint64_t hash;
    uint16_t ver;
    uint16_t deep;
    uint32_t flags;
};
static_assert(sizeof(hdb_record_t) == 16, "slot layout is 16 bytes");
inline constexpr size_t kHdbSlotSize = 16;
inline constexpr uint32_t kHdbKeyLength = 12;
inline constexpr size_t kHdbSlotOffHash = 0;
inline constexpr size_t kHdbSlotOffVer = 8;
inline constexpr size_t kHdbSlotOffDeep = 10;
inline constexpr size_t kHdbSlotOffFlags = 12;
// The module reads slots in place as hdb_record_t (the format is little-endian, as the
// machines it runs on).
static_assert(offsetof(hdb_record_t, hash) == kHdbSlotOffHash &&
              offsetof(hdb_record_t, ver) == kHdbSlotOffVer &&
              offsetof(hdb_record_t, deep) == kHdbSlotOffDeep &&
              offsetof(hdb_record_t, flags) == kHdbSlotOffFlags);

// Decoded header, host byte order.
struct hdb_header {
    uint64_t version;
    uint64_t created;
    uint64_t table_offset;
    uint64_t slot_count;
    uint64_t packed_size;
    uint64_t key_count;
    uint64_t reserved;
};
