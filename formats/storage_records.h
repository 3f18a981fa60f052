// Record layouts of the older rule storage (`.rules`, `.rulesdump`, `.srule`, `autorules.slist`).
//
// The storage image is a file format: records start wherever their block's payload starts
// (no alignment), fields are little-endian, addresses are absolute 64-bit values that the
// storage file reader relocates (0 = none). rulepack writes these records and the engine
// reads them, both through the offsets below and the byte_io accessors at the end; never
// cast an address inside a region to a struct pointer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "formats/byte_io.h"

static_assert(std::endian::native == std::endian::little,
              "the rule storage is little-endian and read in place");

// ---- StorageRoot: 299 slots of 8 bytes; region root pointer 0 holds its address ----------

constexpr size_t kStorageRootPointerNumber = 0;
constexpr size_t kStorageRootSlotSize = 8;
constexpr size_t kStorageRootSlotCount = 299;
constexpr size_t kStorageRootSize = kStorageRootSlotSize * kStorageRootSlotCount;  // 2,392

// Slots that hold a whole record span several slots; the *SlotCount constants give the span.
constexpr size_t kStrMapSlotCount = 4;     // a 32-byte StrMap header
constexpr size_t kFpSetSlotCount = 5;      // a 40-byte StorageFpSet
constexpr size_t kSuffixSetSlotCount = 3;  // a 24-byte stored SuffixSet

constexpr size_t kRootSlotRcePatternList = 0;   // first StorageRcePattern, 0 when none
constexpr size_t kRootSlotFunctionNameMap = 1;  // 1-4: name -> category text
constexpr size_t kRootSlotBlackUrlMap = 5;      // 5-8: host line -> i32 1
constexpr size_t kRootSlotReservedZero = 9;     // 9-11: always zero
constexpr size_t kRootReservedZeroSlotCount = 3;
constexpr size_t kRootSlotRuleList = 12;        // first StorageRule, file order
constexpr size_t kRootSlotGroupList = 13;       // first StorageGroup, file order
constexpr size_t kRootSlotGroupsMap = 14;       // 14-17: group value -> group key text
constexpr size_t kRootSlotWhitelistMap = 18;    // 18-21: zero in the file, filled at load
constexpr size_t kRootSlotDictionaryMap = 22;   // 22-25: name -> i32 id
constexpr size_t kRootSlotLetterMap = 26;       // 26-29: one-letter text -> function name
constexpr size_t kRootSlotWriteLoggerMap = 30;  // 30-33: function name -> i32 1
constexpr size_t kRootSlotGlobalFpSet = 34;     // 34-38: StorageFpSet of all fp_rules
constexpr size_t kRootSlotEnvNameTable = 39;    // 39-294: slot 39 + crc8(name) -> name text
constexpr size_t kRootEnvNameSlotCount = 256;
constexpr size_t kRootSlotRulesVersion = 295;  // signed 64-bit `signs`
constexpr size_t kRootSlotExclusionSet = 296;  // 296-298: SuffixSet of exclude_files_list

constexpr size_t storage_root_slot_offset(size_t slot) {
    return slot * kStorageRootSlotSize;
}

static_assert(kRootSlotEnvNameTable + kRootEnvNameSlotCount == kRootSlotRulesVersion);
static_assert(kRootSlotExclusionSet + kSuffixSetSlotCount == kStorageRootSlotCount);

// The 21 server-variable names of the environment-name table with the slot index c
// (root slot 39 + c) that their CRC-8 gives; placed in this order.
struct StorageEnvName {
    const char* name;
    uint8_t crc8_slot;
};
constexpr size_t kStorageEnvNameCount = 21;
constexpr StorageEnvName kStorageEnvNames[kStorageEnvNameCount] = {
    {"REQUEST_METHOD", 154},   {"PHPE_REQUEST_METHOD", 110}, {"QUERY_STRING", 255},
    {"DOCUMENT_ROOT", 63},     {"PHPE_DOCUMENT_ROOT", 14},   {"SERVER_NAME", 151},
    {"PHPE_SERVER_NAME", 163}, {"SCRIPT_NAME", 248},         {"SCRIPT_FILENAME", 167},
    {"REQUEST_SCHEME", 113},   {"PHPE_REQUEST_SCHEME", 133}, {"SERVER_PORT", 200},
    {"PHPE_REQUEST_URI", 249}, {"REMOTE_ADDR", 120},         {"REQUEST_URI", 205},
    {"SCRIPT_URI", 142},       {"PHPE_SCRIPT_URI", 107},     {"HTTP_JENKINS_JOB", 181},
    {"HTTP_TEST_SUITE", 71},   {"HTTP_REPEATER_HASH", 40},   {"HTTP_HOST", 96},
};

// ---- Category text: value of the function-name map (3 characters and a terminator) -------

constexpr size_t kCategoryLetterOffset = 0;     // trace letter
constexpr size_t kCategoryDangerOffset = 1;     // 's', or 'd' for a function under `danger`
constexpr size_t kCategoryListFlagsOffset = 2;  // '0' + OR of the list flags
constexpr size_t kCategoryTextLength = 3;
constexpr char kCategoryPlainMark = 's';
constexpr char kCategoryDangerMark = 'd';
constexpr char kCategoryListFlagsBase = '0';
constexpr uint32_t kListFlagSuspiciousFiles = 1;
constexpr uint32_t kListFlagBlackUrls = 2;
constexpr uint32_t kListFlagRcePatterns = 4;
constexpr uint32_t kListFlagLogCheck = 8;

// ---- Stored SuffixSet (24 bytes): items address, u32 count, u32 capacity, region address --

constexpr size_t kStoredSuffixSetItemsOffset = 0;
constexpr size_t kStoredSuffixSetCountOffset = 8;
constexpr size_t kStoredSuffixSetCapacityOffset = 12;
constexpr size_t kStoredSuffixSetRegionOffset = 16;
constexpr size_t kStoredSuffixSetSize = 24;

// ---- StrMap header inside a record (32 bytes; layout owned by the string maps) ------------

constexpr size_t kStoredStrMapSize = 32;

// ---- StorageRuleCondition (56 bytes; three inside each StorageRule) ----------------------

constexpr size_t kConditionKindOffset = 0;        // i32: kConditionKind*
constexpr size_t kConditionLengthOffset = 4;      // i32: length of `text`
constexpr size_t kConditionTextOffset = 8;        // address
constexpr size_t kConditionStatusOffset = 16;     // i32: kPatternStatus*
constexpr size_t kConditionCodeOffset = 24;       // address: compiled pattern bytes
constexpr size_t kConditionCodeSizeOffset = 32;   // u64
constexpr size_t kConditionStudyOffset = 40;      // address: study data
constexpr size_t kConditionStudySizeOffset = 48;  // u64
constexpr size_t kStorageRuleConditionSize = 56;

constexpr int32_t kConditionKindNone = 0;
constexpr int32_t kConditionKindPrefix = 1;
constexpr int32_t kConditionKindRegex = 2;

// Compile status of a stored PCRE pattern (rules, conditions, FP records, argument patterns).
constexpr int32_t kPatternStatusNone = 0;
constexpr int32_t kPatternStatusStored = 1;
constexpr int32_t kPatternStatusFailed = -1;

// ---- StorageRule (464 bytes); an FP pattern record uses the same layout -----------------

constexpr size_t kRuleIdOffset = 0;                    // i64
constexpr size_t kRuleDescriptionOffset = 8;           // address
constexpr size_t kRuleDetectionOffset = 16;            // address: trace expression / FP expression
constexpr size_t kRuleDetectionStatusOffset = 24;      // i32
constexpr size_t kRuleDetectionCodeOffset = 32;        // address
constexpr size_t kRuleDetectionCodeSizeOffset = 40;    // u64
constexpr size_t kRuleDetectionStudyOffset = 48;       // address
constexpr size_t kRuleDetectionStudySizeOffset = 56;   // u64
constexpr size_t kRuleNoFpCheckOffset = 64;            // i32
constexpr size_t kRuleCheckBufOffset = 72;             // condition on any argument
constexpr size_t kRuleFileOpNameOffset = 128;          // condition on the first argument
constexpr size_t kRuleFileOpContentOffset = 184;       // condition on the second argument
constexpr size_t kRuleCheckExtOffset = 240;            // address
constexpr size_t kRuleCheckExtLengthOffset = 248;      // u64
constexpr size_t kRuleScriptExtKindOffset = 256;       // i32: kScriptExtKind*
constexpr size_t kRuleScriptExtOffset = 264;           // address
constexpr size_t kRuleScriptExtLengthOffset = 272;     // u64
constexpr size_t kRuleScriptExtStatusOffset = 280;     // i32
constexpr size_t kRuleScriptExtCodeOffset = 288;       // address
constexpr size_t kRuleScriptExtCodeSizeOffset = 296;   // u64
constexpr size_t kRuleScriptExtStudyOffset = 304;      // address
constexpr size_t kRuleScriptExtStudySizeOffset = 312;  // u64
constexpr size_t kRuleCheckMailOffset = 320;           // i32
constexpr size_t kRuleLevelOffset = 324;               // i32
constexpr size_t kRuleGroupIdOffset = 328;             // i32
constexpr size_t kRuleFuncnamesOffset = 336;           // address of a 32-byte StrMap header block
constexpr size_t kRuleHasFuncnamesOffset = 344;        // i32
constexpr size_t kRuleActionOffset = 348;              // i32: kRuleAction*
constexpr size_t kRuleCheckBlockOffset = 352;          // i32: kCheckBlock*
constexpr size_t kRuleHasDangerFilesOffset = 356;      // i32
constexpr size_t kRuleDangerFilesOffset = 360;         // stored SuffixSet (24 bytes)
constexpr size_t kRuleFpSetOffset = 384;               // StorageFpSet (40 bytes)
constexpr size_t kRuleNextOffset = 424;                // address
constexpr size_t kRuleTargetOffset = 432;              // i32: OR of kRuleTarget*
constexpr size_t kRuleTraceLetterOffset = 436;         // byte
constexpr size_t kRuleTracePrefixOffset = 440;         // address
constexpr size_t kRuleTracePrefixLengthOffset = 448;   // u64
constexpr size_t kRuleTraceTestOffset = 456;           // i32: kTraceTest*
constexpr size_t kStorageRuleSize = 464;

static_assert(kRuleFileOpNameOffset == kRuleCheckBufOffset + kStorageRuleConditionSize);
static_assert(kRuleFileOpContentOffset == kRuleFileOpNameOffset + kStorageRuleConditionSize);
static_assert(kRuleCheckExtOffset == kRuleFileOpContentOffset + kStorageRuleConditionSize);
static_assert(kRuleFpSetOffset == kRuleDangerFilesOffset + kStoredSuffixSetSize);

constexpr int32_t kScriptExtKindNone = 0;
constexpr int32_t kScriptExtKindSuffix = 1;
constexpr int32_t kScriptExtKindRegex = 2;

constexpr int32_t kRuleActionLog = 0;
constexpr int32_t kRuleActionBlock = 1;
constexpr int32_t kRuleActionKill = 2;
constexpr int32_t kRuleActionNone = 4;

constexpr int32_t kCheckBlockNone = 0;
constexpr int32_t kCheckBlockOn = 1;
constexpr int32_t kCheckBlockExcl = 2;

constexpr int32_t kRuleTargetNotBlockPositiveScriptNegative = 1;
constexpr int32_t kRuleTargetNegative = 2;
constexpr int32_t kRuleTargetNegativeOnly = 4;
constexpr int32_t kRuleTargetBeforeExecutionNegative = 8;

constexpr int32_t kTraceTestRegex = 0;
constexpr int32_t kTraceTestPrefix = 1;
constexpr int32_t kTraceTestLetter = 2;

// ---- StorageFpSet (40 bytes): files SuffixSet, lists address, i32 count, padding ---------

constexpr size_t kFpSetFilesOffset = 0;   // stored SuffixSet
constexpr size_t kFpSetListsOffset = 24;  // address of `count` list-head addresses
constexpr size_t kFpListHeadSize = 8;     // one list-head address in that array
constexpr size_t kFpSetCountOffset = 32;  // i32
constexpr size_t kStorageFpSetSize = 40;
static_assert(kStorageFpSetSize == kFpSetSlotCount * kStorageRootSlotSize);

// ---- StorageGroup (40 bytes) and StorageGroupCell (16 bytes) -----------------------------

constexpr size_t kGroupIdOffset = 0;          // i32
constexpr size_t kGroupNameOffset = 8;        // address
constexpr size_t kGroupAppNameIdOffset = 16;  // u32, 0 = any application
constexpr size_t kGroupEnabledOffset = 20;    // i32
constexpr size_t kGroupRulesOffset = 24;      // address of the first StorageGroupCell
constexpr size_t kGroupNextOffset = 32;       // address
constexpr size_t kStorageGroupSize = 40;

constexpr size_t kGroupCellRuleOffset = 0;  // address of a StorageRule
constexpr size_t kGroupCellNextOffset = 8;  // address
constexpr size_t kStorageGroupCellSize = 16;

// ---- StorageRcePattern (56 bytes): one line of rce_patterns_list --------------------------

constexpr size_t kRcePatternTextOffset = 0;        // address
constexpr size_t kRcePatternCodeOffset = 8;        // address
constexpr size_t kRcePatternCodeSizeOffset = 16;   // u64
constexpr size_t kRcePatternStudyOffset = 24;      // address
constexpr size_t kRcePatternStudySizeOffset = 32;  // u64
constexpr size_t kRcePatternStatusOffset = 40;     // i32
constexpr size_t kRcePatternLogOnlyOffset = 44;    // i32
constexpr size_t kRcePatternNextOffset = 48;       // address
constexpr size_t kStorageRcePatternSize = 56;

// ---- Field accessors: little-endian at any address (formats/byte_io.h) ---------------------

inline uint64_t storage_get_u64(const void* record, size_t offset) {
    return load_le_u64(static_cast<const unsigned char*>(record) + offset);
}
inline int64_t storage_get_i64(const void* record, size_t offset) {
    return load_le_i64(static_cast<const unsigned char*>(record) + offset);
}
inline uint32_t storage_get_u32(const void* record, size_t offset) {
    return load_le_u32(static_cast<const unsigned char*>(record) + offset);
}
inline int32_t storage_get_i32(const void* record, size_t offset) {
    return load_le_i32(static_cast<const unsigned char*>(record) + offset);
}
inline uint8_t storage_get_u8(const void* record, size_t offset) {
    return static_cast<const unsigned char*>(record)[offset];
}
// An address field as a pointer (null for 0).
inline void* storage_get_address(const void* record, size_t offset) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(storage_get_u64(record, offset)));
}
inline const char* storage_get_text(const void* record, size_t offset) {
    return static_cast<const char*>(storage_get_address(record, offset));
}
// Address of a field inside the record (for embedded records: conditions, sets, maps).
inline void* storage_field(void* record, size_t offset) {
    return static_cast<unsigned char*>(record) + offset;
}
inline const void* storage_field(const void* record, size_t offset) {
    return static_cast<const unsigned char*>(record) + offset;
}

inline void storage_set_u64(void* record, size_t offset, uint64_t v) {
    store_le_u64(static_cast<unsigned char*>(record) + offset, v);
}
inline void storage_set_i64(void* record, size_t offset, int64_t v) {
    store_le_i64(static_cast<unsigned char*>(record) + offset, v);
}
inline void storage_set_u32(void* record, size_t offset, uint32_t v) {
    store_le_u32(static_cast<unsigned char*>(record) + offset, v);
}
inline void storage_set_i32(void* record, size_t offset, int32_t v) {
    store_le_i32(static_cast<unsigned char*>(record) + offset, v);
}
inline void storage_set_u8(void* record, size_t offset, uint8_t v) {
    static_cast<unsigned char*>(record)[offset] = v;
}
inline void storage_set_address(void* record, size_t offset, const void* address) {
    storage_set_u64(record, offset, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)));
}

// Root slots: slot n of the root record.
inline uint64_t storage_root_get_slot(const void* root, size_t slot) {
    return storage_get_u64(root, storage_root_slot_offset(slot));
}
inline void storage_root_set_slot(void* root, size_t slot, uint64_t v) {
    storage_set_u64(root, storage_root_slot_offset(slot), v);
}
