// String maps: chained hash tables from terminated text keys to value bytes kept inside
// the nodes. The region family (brp_strmap_*) keeps nodes and buckets inside a storage
// region, so a map travels inside the storage image; the heap family (strmap_*) keeps
// them in process memory. Lookup and iteration never allocate, so the heap family's
// lookup and iteration serve maps of both families. Layout in storage_layout.h.
#ifndef VEXA_SHARED_STORAGE_STRING_MAP_H
#define VEXA_SHARED_STORAGE_STRING_MAP_H

#include <cstddef>
#include <cstdint>

// 32-byte header; a header of zero bytes is an empty map. Packed because region maps sit
// at unaligned addresses inside an image.
struct __attribute__((packed)) StrMap {
    uint64_t buckets;       // address of bucket_count chain heads, 0 while empty
    uint32_t bucket_count;  // 0 or a power of two
    uint32_t entry_count;
    uint64_t last_found;  // for the caller; the map never reads it
    uint64_t scratch;     // for the caller, usually an address put with length 8
};
static_assert(sizeof(StrMap) == 32, "StrMap header is 32 bytes");

struct StrMapIter {
    uint32_t bucket;            // starts at 0xFFFFFFFF
    const unsigned char* node;  // current node, null at the start and at the end
};

uint32_t brp_name_hash(const char* key);
uint32_t name_hash(const char* key);

// Region family: 0 done, -1 when an allocation fails.
void* brp_strmap_get(const StrMap* map, const char* key, void* region);
int brp_strmap_put(StrMap* map, const char* key, const void* value, size_t length, void* region);
void brp_strmap_remove(StrMap* map, const char* key, void* region);
StrMapIter brp_strmap_iter_begin();
const char* brp_strmap_iter_next(const StrMap* map, StrMapIter* iter);
void brp_strmap_free(StrMap* map, void* region);  // leaves the header as it was

// Heap family.
void* strmap_get(const StrMap* map, const char* key);
int strmap_put(StrMap* map, const char* key, const void* value, size_t length);
int strmap_count(StrMap* map, const char* key);
void strmap_remove(StrMap* map, const char* key);
StrMapIter strmap_iter_begin();
const char* strmap_iter_next(const StrMap* map, StrMapIter* iter);
void* strmap_iter_value(const StrMapIter* iter);
void strmap_free(StrMap* map);  // the map is then empty and reusable

// Heap text copies; null for a null text or when the allocation fails.
char* heap_strdup(const char* text);
char* heap_strndup(const char* text, size_t n);

#endif
