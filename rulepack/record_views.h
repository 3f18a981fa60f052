#pragma once
// String maps and suffix sets embedded in storage records sit at unaligned addresses; they
// are worked on as aligned local copies and stored back whole.
#include <cstring>

#include "formats/storage_records.h"
#include "engine/suffix_set.h"
#include "shared-storage/string_map.h"

static_assert(sizeof(StrMap) == kStoredStrMapSize, "StrMap header is 32 bytes in a record");
static_assert(sizeof(SuffixSet) == kStoredSuffixSetSize, "SuffixSet is 24 bytes in a record");

inline StrMap load_strmap(const void* record, size_t offset) {
    StrMap map;
    memcpy(&map, storage_field(record, offset), sizeof map);
    return map;
}
inline void store_strmap(void* record, size_t offset, const StrMap& map) {
    memcpy(storage_field(record, offset), &map, sizeof map);
}
inline SuffixSet load_suffix_set(const void* record, size_t offset) {
    SuffixSet set;
    memcpy(&set, storage_field(record, offset), sizeof set);
    return set;
}
inline void store_suffix_set(void* record, size_t offset, const SuffixSet& set) {
    memcpy(storage_field(record, offset), &set, sizeof set);
}
