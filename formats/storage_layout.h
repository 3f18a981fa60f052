// Byte layouts of the rule storage: the arena region (which is also the image of a
// storage file and of a dump), the storage file, the memory-map dump and the string-map
// records kept inside a region. rulepack writes these bytes and vexa reads them, so every
// writer and reader takes its offsets from here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/byte_io.h"

// Images are read in place (string-map keys, arena blocks); the format is little-endian.
static_assert(std::endian::native == std::endian::little, "storage images are little-endian");

// ---- Region header (StorageRegion), at the start of every region and image ----
inline constexpr size_t kRegionModeOffset = 0;           // i32, 0
inline constexpr size_t kRegionInitMarkOffset = 4;       // i32, kRegionInitMark once initialised
inline constexpr size_t kRegionSizeOffset = 8;           // u64, whole region in bytes
inline constexpr size_t kRegionCursorOffset = 16;        // u64, block where the next search starts
inline constexpr size_t kRegionPointerTableOffset = 24;  // u64, root-pointer table address
inline constexpr size_t kRegionRequestedOffset = 32;     // u64, bytes asked by all attempts
inline constexpr size_t kRegionAllocCountOffset = 40;    // u64, number of attempts
inline constexpr size_t kRegionPointerCountOffset = 48;  // u64, slots of the table
inline constexpr size_t kRegionHeaderSize = 56;
inline constexpr int32_t kRegionInitMark = 12345;
inline constexpr int32_t kRegionMode = 0;

// ---- Block (StorageBlock): 11-byte header, then the payload; nothing is aligned ----
inline constexpr size_t kBlockMarkOffset = 0;         // 'B', 'R'
inline constexpr size_t kBlockPayloadSizeOffset = 2;  // u64
inline constexpr size_t kBlockStatusOffset = 10;      // 'F' or 'U'
inline constexpr size_t kBlockHeaderSize = 11;
inline constexpr char kBlockMark0 = 'B';
inline constexpr char kBlockMark1 = 'R';
inline constexpr char kBlockFree = 'F';
inline constexpr char kBlockUsed = 'U';

inline constexpr size_t kRegionFirstBlockOffset = kRegionHeaderSize;                       // 56
inline constexpr size_t kRegionFirstPayloadOffset = kRegionHeaderSize + kBlockHeaderSize;  // 67
// The smallest region holds the header and one block of a 1-byte payload.
inline constexpr size_t kRegionMinSize = kRegionFirstPayloadOffset + 1;  // 68
inline constexpr size_t kPointerSlotSize = 8;

// ---- Storage file (StorageFile) ----
inline constexpr uint8_t kStorageFormat = 28;
inline constexpr size_t kFileFormatOffset = 0;       // u8
inline constexpr size_t kFileImageSizeOffset = 1;    // u64 N
inline constexpr size_t kFileCrcOffset = 9;          // u32, CRC-32 of the plain image, never 0
inline constexpr size_t kFileEntryCountOffset = 13;  // u64 P
inline constexpr size_t kFileHeaderSize = 21;        // the P entries follow, then the image
// StoragePointerEntry: image offset of an address slot and the offset it points to.
inline constexpr size_t kEntrySlotOffset = 0;    // u64
inline constexpr size_t kEntryTargetOffset = 8;  // u64
inline constexpr size_t kPointerEntrySize = 16;
// The CRC runs over a 32-bit length.
inline constexpr uint64_t kStorageMaxImageSize = 0x7FFFFFFFu;
// Windows tried before a differing byte when looking for an address slot.
inline constexpr size_t kScanWindowBack = 6;
// One scramble key for every writer and reader of the system.
inline constexpr uint8_t kStorageScrambleKey = 0x5A;

// CRC-32: polynomial 0x04C11DB7, MSB first, initial 0, no final XOR.
inline constexpr uint32_t kStorageCrcPolynomial = 0x04C11DB7u;

// ---- Memory-map dump (StorageDumpHeader, then the image) ----
inline constexpr uint32_t kDumpFormat = kStorageFormat;
inline constexpr size_t kDumpFormatOffset = 0;       // u32
inline constexpr size_t kDumpReservedOffset = 4;     // 4 zero bytes
inline constexpr size_t kDumpMmapPtrOffset = 8;      // u64, where the header was mapped
inline constexpr size_t kDumpHeaderSizeOffset = 16;  // u64, kDumpHeaderSize
inline constexpr size_t kDumpDataLengthOffset = 24;  // u64 N
inline constexpr size_t kDumpHeaderSize = 32;

// ---- String map (StrMap header and StrMapNode) ----
inline constexpr size_t kStrMapBucketsOffset = 0;      // u64 bucket array address
inline constexpr size_t kStrMapBucketCountOffset = 8;  // u32
inline constexpr size_t kStrMapEntryCountOffset = 12;  // u32
inline constexpr size_t kStrMapLastFoundOffset = 16;   // u64, callers' own use
inline constexpr size_t kStrMapScratchOffset = 24;     // u64, callers' own use
inline constexpr size_t kStrMapHeaderSize = 32;
inline constexpr size_t kStrMapNodeHashOffset = 0;   // i32
inline constexpr size_t kStrMapNodeValueOffset = 8;  // u64 value address (inside the node)
inline constexpr size_t kStrMapNodeNextOffset = 16;  // u64 next node of the chain
inline constexpr size_t kStrMapNodeKeyOffset = 24;   // key, zero-padded to a multiple of 8
inline constexpr size_t kStrMapKeyAlign = 8;
inline constexpr size_t kStrMapBucketSize = 8;
inline constexpr uint32_t kStrMapHashSeed = 5381;
inline constexpr size_t kStrMapHashedChars = 16;
