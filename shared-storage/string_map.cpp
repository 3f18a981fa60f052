// Both string-map families share one body; they differ only in where memory comes from.
#include "shared-storage/string_map.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "shared-storage/storage_arena.h"
#include "formats/storage_layout.h"

// These tie the struct to the layout constants: moving or resizing a field stops the build instead
// of silently changing where it lies in memory.
static_assert(offsetof(StrMap, buckets) == kStrMapBucketsOffset);
static_assert(offsetof(StrMap, bucket_count) == kStrMapBucketCountOffset);
static_assert(offsetof(StrMap, entry_count) == kStrMapEntryCountOffset);
static_assert(offsetof(StrMap, last_found) == kStrMapLastFoundOffset);
static_assert(offsetof(StrMap, scratch) == kStrMapScratchOffset);
static_assert(sizeof(StrMap) == kStrMapHeaderSize);

namespace {

// Where a map's nodes and bucket array come from. A map has to stay with one source for its whole
// life, since blocks are resized and released through the same set of functions.
struct MapMemory {
    void* (*allocate)(void* context, uint64_t size);
    void* (*resize)(void* context, void* block, uint64_t size);
    void (*release)(void* context, void* block);
    void* context;
};

void* region_allocate(void* region, uint64_t size) {
    return brp_malloc(region, size);
}
void* region_resize(void* region, void* block, uint64_t size) {
    return brp_realloc(region, block, size);
}
void region_release(void* region, void* block) {
    brp_free(region, block);
}

void* heap_allocate(void*, uint64_t size) {
    return std::calloc(1, size);
}
// Unlike heap_allocate, this leaves added bytes unset; map_grow clears the array itself.
void* heap_resize(void*, void* block, uint64_t size) {
    return std::realloc(block, size);
}
void heap_release(void*, void* block) {
    std::free(block);
}

MapMemory region_memory(void* region) {
    return {region_allocate, region_resize, region_release, region};
}
MapMemory heap_memory() {
    return {heap_allocate, heap_resize, heap_release, nullptr};
}

using Node = unsigned char;

// Links, values and the bucket array are kept as 64-bit integers, with 0 for none; this and
// address_of convert between them and pointers.
Node* as_node(uint64_t address) {
    return reinterpret_cast<Node*>(address);
}
uint64_t address_of(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

uint64_t bucket_head(const StrMap* map, uint32_t index) {
    // The index is widened first so that the byte offset is not computed in 32 bits.
    return load_le_u64(as_node(map->buckets + uint64_t{index} * kStrMapBucketSize));
}
void set_bucket_head(StrMap* map, uint32_t index, uint64_t node) {
    store_le_u64(as_node(map->buckets + uint64_t{index} * kStrMapBucketSize), node);
}

// The stored hash lets map_grow place a node without reading its key again, and lets find_node
// pass over most other keys without a string compare.
uint32_t node_hash(const Node* node) {
    return static_cast<uint32_t>(load_le_i32(node + kStrMapNodeHashOffset));
}
uint64_t node_next(const Node* node) {
    return load_le_u64(node + kStrMapNodeNextOffset);
}
void set_node_next(Node* node, uint64_t next) {
    store_le_u64(node + kStrMapNodeNextOffset, next);
}
void* node_value(const Node* node) {
    return as_node(load_le_u64(node + kStrMapNodeValueOffset));
}
const char* node_key(const Node* node) {
    return reinterpret_cast<const char*>(node + kStrMapNodeKeyOffset);
}

// The mask works because the bucket count is a power of two: hash 13 falls in bucket 1 of 4 and in
// bucket 5 of 8. The count must not be 0, which would make the mask all ones.
uint32_t bucket_index(const StrMap* map, uint32_t hash) {
    return hash & (map->bucket_count - 1);
}

// Finds the key's node; `previous` receives the node before it in its chain (0 at the head).
Node* find_node(const StrMap* map, const char* key, uint64_t* previous) {
    if (map->bucket_count == 0) return nullptr;
    uint32_t hash = name_hash(key);
    uint64_t before = 0;
    for (uint64_t node = bucket_head(map, bucket_index(map, hash)); node != 0;
         node = node_next(as_node(node))) {
        // Equal hashes do not prove equal keys, above all as name_hash reads only a limited number
        // of characters, so the full key decides.
        if (node_hash(as_node(node)) == hash && std::strcmp(node_key(as_node(node)), key) == 0) {
            if (previous != nullptr) *previous = before;
            return as_node(node);
        }
        before = node;
    }
    return nullptr;
}

// Rehashes into twice the buckets. Nodes go through one list, buckets from the highest
// down, so the chain order (and the iteration order readers rely on) is reproducible.
int map_grow(StrMap* map, const MapMemory& memory) {
    // Counts run 1, 2, 4 and so on. Doubling 2^31 would not fit the 32-bit field, so growth is
    // refused there, before any node is unlinked.
    uint64_t wanted = map->bucket_count == 0 ? 1 : uint64_t{map->bucket_count} * 2;
    if (wanted > UINT32_MAX) return -1;
    uint64_t list = 0;
    for (uint32_t i = map->bucket_count; i-- > 0;) {
        for (uint64_t node = bucket_head(map, i); node != 0;) {
            uint64_t next = node_next(as_node(node));
            // Pushing reverses a chain and the reinsertion below reverses it again: A, B goes onto
            // the list as B, A, then B is inserted first and A in front of it. Nodes that still
            // share a bucket thus keep their order.
            set_node_next(as_node(node), list);
            list = node;
            node = next;
        }
    }
    int result = 0;
    // On failure the map keeps its old array and count, and the nodes go back into that array. For
    // the first array of an empty map the block passed in is null.
    void* array = memory.resize(memory.context, as_node(map->buckets), wanted * kStrMapBucketSize);
    if (array != nullptr) {
        map->buckets = address_of(array);
        map->bucket_count = static_cast<uint32_t>(wanted);
    } else {
        result = -1;
    }
    // The old heads are stale now that the nodes hang on the list, and added buckets may hold
    // anything. The count is still 0 when the very first allocation failed, and then there is
    // nothing to clear.
    if (map->bucket_count != 0)
        std::memset(as_node(map->buckets), 0, uint64_t{map->bucket_count} * kStrMapBucketSize);
    while (list != 0) {
        uint64_t node = list;
        list = node_next(as_node(node));
        uint32_t index = bucket_index(map, node_hash(as_node(node)));
        set_node_next(as_node(node), bucket_head(map, index));
        set_bucket_head(map, index, node);
    }
    return result;
}

int map_put(StrMap* map, const char* key, const void* value, size_t length, const MapMemory& memory) {
    if (Node* existing = find_node(map, key, nullptr)) {
        // Overwrites in place, so pointers from an earlier lookup see the new value. The stored
        // length is not recorded: a later put for the same key must not pass more bytes than the
        // first one did.
        if (length != 0) std::memcpy(node_value(existing), value, length);
        return 0;
    }
    size_t key_length = std::strlen(key) + 1;
    // Rounds the key, including its terminator, up to the alignment so the value after it starts
    // aligned. With an alignment of 8, a 7-character key takes 8 bytes and an 8-character key
    // takes 16.
    size_t key_area = (key_length + kStrMapKeyAlign - 1) / kStrMapKeyAlign * kStrMapKeyAlign;
    auto* node =
        static_cast<Node*>(memory.allocate(memory.context, kStrMapNodeKeyOffset + key_area + length));
    if (node == nullptr) return -1;
    uint32_t hash = name_hash(key);
    store_le_i32(node + kStrMapNodeHashOffset, static_cast<int32_t>(hash));
    store_le_u64(node + kStrMapNodeValueOffset, address_of(node + kStrMapNodeKeyOffset + key_area));
    set_node_next(node, 0);
    std::memcpy(node + kStrMapNodeKeyOffset, key, key_length);
    // Clears the padding so the node's bytes do not depend on what the memory held before.
    std::memset(node + kStrMapNodeKeyOffset + key_length, 0, key_area - key_length);
    if (length != 0) std::memcpy(node + kStrMapNodeKeyOffset + key_area, value, length);

    // Grows once there is an entry for every bucket: the 1st, 2nd, 3rd and 5th inserts lead to 1,
    // 2, 4 and 8 buckets. It also gives an empty map its first bucket. If growth fails, the new
    // node is dropped and the old entries remain.
    if (map->entry_count >= map->bucket_count && map_grow(map, memory) != 0) {
        memory.release(memory.context, node);
        return -1;
    }
    // Computed only after growth, which changes the mask. The node goes to the head of its chain,
    // so the newest key of a bucket is iterated first.
    uint32_t index = bucket_index(map, hash);
    set_node_next(node, bucket_head(map, index));
    set_bucket_head(map, index, address_of(node));
    map->entry_count++;
    return 0;
}

// Unlinks the node before releasing it. The value lies in the same block, so pointers to it end
// here too; the bucket array does not shrink.
void map_remove(StrMap* map, const char* key, const MapMemory& memory) {
    uint64_t previous = 0;
    Node* node = find_node(map, key, &previous);
    if (node == nullptr) return;
    if (previous == 0) {
        set_bucket_head(map, bucket_index(map, node_hash(node)), node_next(node));
    } else {
        set_node_next(as_node(previous), node_next(node));
    }
    memory.release(memory.context, node);
    map->entry_count--;
}

void map_free(StrMap* map, const MapMemory& memory) {
    for (uint32_t i = map->bucket_count; i-- > 0;) {
        for (uint64_t node = bucket_head(map, i); node != 0;) {
            // Read before the release, after which the node may no longer be touched.
            uint64_t next = node_next(as_node(node));
            memory.release(memory.context, as_node(node));
            node = next;
        }
    }
    if (map->buckets != 0) memory.release(memory.context, as_node(map->buckets));
}

}  // namespace

// Takes at most kStrMapHashedChars characters and wraps at 32 bits. From a hash of 1, 'A' (65)
// gives 33 ^ 65 = 96. The signed char cast makes byte 0xE9 count as 0xFFFFFFE9 whether or not
// plain char is signed, so stored hashes agree across platforms.
uint32_t name_hash(const char* key) {
    uint32_t hash = kStrMapHashSeed;
    for (size_t i = 0; i < kStrMapHashedChars && key[i] != '\0'; i++) {
        hash = (hash * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(key[i])));
    }
    return hash;
}

uint32_t brp_name_hash(const char* key) {
    return name_hash(key);
}

// The result points into the map's node. It survives growth, which relinks nodes without moving
// them, but not removal of the key or freeing of the map.
void* strmap_get(const StrMap* map, const char* key) {
    Node* node = find_node(map, key, nullptr);
    return node != nullptr ? node_value(node) : nullptr;
}

int strmap_put(StrMap* map, const char* key, const void* value, size_t length) {
    return map_put(map, key, value, length, heap_memory());
}

// Treats the value as a 32-bit counter: the first call for a key stores 1, the third leaves 3.
// Only the first call allocates, so only it can give -1.
int strmap_count(StrMap* map, const char* key) {
    if (Node* node = find_node(map, key, nullptr)) {
        store_le_i32(node_value(node), load_le_i32(node_value(node)) + 1);
        return 0;
    }
    int32_t one = 1;
    return map_put(map, key, &one, sizeof one, heap_memory());
}

void strmap_remove(StrMap* map, const char* key) {
    map_remove(map, key, heap_memory());
}

StrMapIter strmap_iter_begin() {
    return StrMapIter{0xFFFFFFFFu, nullptr};
}

// Finishes the current chain, then looks for the next bucket in use. The current node is read
// again on the next call, so its key must not be removed in between; a put may grow the map and
// change the order.
const char* strmap_iter_next(const StrMap* map, StrMapIter* iter) {
    if (iter->node != nullptr && node_next(iter->node) != 0) {
        iter->node = as_node(node_next(iter->node));
        return node_key(iter->node);
    }
    for (;;) {
        iter->bucket++;  // wraps from the starting 0xFFFFFFFF to 0
        if (iter->bucket >= map->bucket_count) {
            // Parks the iterator at the end, so further calls keep giving null instead of starting
            // over.
            iter->bucket = map->bucket_count;
            iter->node = nullptr;
            return nullptr;
        }
        if (uint64_t head = bucket_head(map, iter->bucket)) {
            iter->node = as_node(head);
            return node_key(iter->node);
        }
    }
}

// Value of the key returned last; null before the first step and after the end.
void* strmap_iter_value(const StrMapIter* iter) {
    return iter->node != nullptr ? node_value(iter->node) : nullptr;
}

void strmap_free(StrMap* map) {
    map_free(map, heap_memory());
    // Back to the empty state, from which a later put can grow the map again.
    map->buckets = 0;
    map->bucket_count = 0;
    map->entry_count = 0;
}

// Lookup allocates nothing, so the region goes unused and the heap version does the work.
void* brp_strmap_get(const StrMap* map, const char* key, void* /*region*/) {
    return strmap_get(map, key);
}

// The region must be the one that holds the map's existing nodes, since growth and removal go
// through its allocator.
int brp_strmap_put(StrMap* map, const char* key, const void* value, size_t length, void* region) {
    return map_put(map, key, value, length, region_memory(region));
}

void brp_strmap_remove(StrMap* map, const char* key, void* region) {
    map_remove(map, key, region_memory(region));
}

StrMapIter brp_strmap_iter_begin() {
    return strmap_iter_begin();
}

const char* brp_strmap_iter_next(const StrMap* map, StrMapIter* iter) {
    return strmap_iter_next(map, iter);
}

void brp_strmap_free(StrMap* map, void* region) {
    map_free(map, region_memory(region));
}

// Null passes through, as strdup itself does not accept it. The caller releases the copy with
// free.
char* heap_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    return strdup(text);
}

// Copies at most n bytes and always terminates the copy: "abcdef" with n = 3 gives "abc".
char* heap_strndup(const char* text, size_t n) {
    if (text == nullptr) return nullptr;
    return strndup(text, n);
}
