// Storage arena: every record of one rule storage lives inside one caller-supplied byte
// region (static buffer, heap block or file mapping), so the region can be written out
// as one image and mapped back elsewhere. Layout in storage_layout.h.
#ifndef VEXA_SHARED_STORAGE_STORAGE_ARENA_H
#define VEXA_SHARED_STORAGE_STORAGE_ARENA_H

#include <cstddef>
#include <cstdint>

// A block header inside a region: byte fields only, so it can sit at any address.
struct StorageBlock {
    char mark[2];                   // 'B', 'R'
    unsigned char payload_size[8];  // u64, little-endian
    char status;                    // 'F' free, 'U' used
};
static_assert(sizeof(StorageBlock) == 11, "block header is 11 bytes");

// The walkers' "no such block" answer.
#define BRP_INVALID_BLOCK (reinterpret_cast<StorageBlock*>(static_cast<uintptr_t>(1)))

uint64_t brp_block_payload_size(const StorageBlock* block);

// Unchecked: 0 done, -1 when size is 67 or less; an initialised region is left alone.
int brp_init(void* region, uint64_t size);
int brp_init_with_mode(void* region, uint64_t size, const char* mode);
uint64_t brp_get_used_size(const void* region);
uint64_t brp_get_region_size(const void* region);

// Allocation; null on failure or on a region without its init mark.
void* brp_malloc(void* region, uint64_t n);
void* brp_calloc(void* region, int32_t count, int32_t size);
void* brp_realloc(void* region, void* p, uint64_t n);
void* brp_realloc_null(void* region, void* p, uint64_t n);
void brp_free(void* region, void* p);
int brp_free_null(void* region, void* p);  // 0 done, 1 refused; aborts on a bad pointer

// Copies into the region (null when the allocation fails).
char* brp_strdup(void* region, const char* text);
char* brp_strndup(void* region, const char* text, uint64_t n);
void* brp_memdup(void* region, const void* bytes, uint64_t n);

// Root-pointer table.
int brp_make_pointers_table(void* region, int32_t n);                          // 0 done, 1 failed
void* brp_get_pointer_with_number(void* region, uint64_t i);                   // slot or null
int brp_set_pointer_to_number(void* region, uint64_t i, const void* address);  // 0 done, 1 refused

// Walkers and statistics.
void* brp_get_next_region_info(void* region, void* p, StorageBlock** out_block);
StorageBlock* brp_get_next_elem(void* region);
uint64_t brp_get_free(void* region);
uint64_t brp_get_inuse(void* region);
void brp_return_allocation_picture(void* region, char* buffer, uint64_t length);
void brp_return_allocation_stdout(void* region);

#endif
