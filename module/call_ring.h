// The ring of the request's last twelve calls and the call-chain hash over it, which keys
// the hash database and travels with events as FlowInfo. Plain code: the PHP side pushes
// entries, everything else here runs without the engine.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCallRingSize = 12;
constexpr size_t kCallRingTextSize = 256;  // 255 characters and a terminator

// Kinds of ring entries.
constexpr char kRingKindUser = 'u';
constexpr char kRingKindInternal = 'i';
constexpr char kRingKindPseudo = 'c';

// The texts of an entry, and where an entry that names its object gets them from. They
// are read only when a chain is hashed or the ring copied, not on every call.
struct RingTexts {
    const char* name;
    uint64_t name_length;
    const char* class_name;  // null for none
    uint64_t class_length;
};
using RingTextsOf = void (*)(const void* object, RingTexts* texts);
// Where an object keeps its element hash between calls.
using RingCacheOf = uint64_t* (*)(const void* object);

struct CallRingEntry {
    char kind;
    // When set, texts_of(object) gives the texts and the text fields below are unset; the
    // object must live until the ring is emptied at request end.
    const void* object;
    RingTextsOf texts_of;
    const char* name;
    uint64_t name_length;
    const char* class_name;
    uint64_t class_length;
    uint64_t* cache;  // where this function's element hash is kept between calls, or null
    uint64_t element_hash;
    char name_buffer[kCallRingTextSize];
    char class_buffer[kCallRingTextSize];
};

// Slots of the ring: a power of two, so that a push finds its slot by masking its counter.
// The chain covers the newest kCallRingSize of them.
constexpr int kCallRingSlots = 16;
static_assert(kCallRingSlots >= kCallRingSize && (kCallRingSlots & (kCallRingSlots - 1)) == 0);

struct CallRing {
    // Entries pushed since the ring was emptied; the next one goes to slot pushes % slots.
    // A push of a user function or a hook record (ring_push_function, ring_push_record: on
    // every user call and every bound internal call) writes only the counter, the object
    // and the argument count: count and cached_hash follow the counter when
    // call_ring_settle is called.
    uint64_t pushes;
    // Per slot: the object of a ring_push_function entry, or of a ring_push_record entry
    // with kRingRecordTag added, or 0 when the slot's entry in entries[] holds it.
    uintptr_t objects[kCallRingSlots];
    uint32_t arg_counts[kCallRingSlots];
    uint64_t cached_hash;    // 0: not computed since the last change
    uint64_t hashed_pushes;  // pushes when cached_hash was computed
    int32_t count;           // entries in the chain, 0 to kCallRingSize
    CallRingEntry entries[kCallRingSlots];
};

// Texts that call_chain_hash writes for events.
constexpr size_t kFlowHashListSize = 204;  // twelve 16-digit values, eleven commas, terminator
constexpr size_t kFlowFinalHashSize = 17;
constexpr size_t kFlowNamesSize = 4096;
struct FlowTexts {
    char hash_list[kFlowHashListSize];
    char final_hash[kFlowFinalHashSize];
    char names[kFlowNamesSize];
};

// What the event writer receives about the chain.
struct FlowInfo {
    const char* hash_list;
    const char* names;
    const char* final_hash;
    int32_t count;
    int32_t user_calls;  // the "ver" of the hash-database key
};

// The process's ring and flow texts (one request at a time per process). The ring is
// written on every hooked call, so it and ring_push are reachable without a call.
extern CallRing g_call_ring;
inline CallRing* call_ring() {
    return &g_call_ring;
}
FlowTexts* call_flow_texts();

void call_ring_clear(CallRing* ring);

// Brings count and cached_hash up to the pushes. Every reader of count or cached_hash
// outside this file's functions calls call_chain_hash (which settles) first.
inline void call_ring_settle(CallRing* ring) {
    ring->count = ring->pushes < static_cast<uint64_t>(kCallRingSize) ? static_cast<int32_t>(ring->pushes)
                                                                        : kCallRingSize;
    if (ring->hashed_pushes != ring->pushes) ring->cached_hash = 0;
}

inline uint32_t ring_slot(uint64_t push) {
    return static_cast<uint32_t>(push) & (kCallRingSlots - 1);
}

inline CallRingEntry* ring_next_entry(CallRing* ring, uint32_t arg_count) {
    uint64_t push = ring->pushes++;
    uint32_t slot = ring_slot(push);
    ring->objects[slot] = 0;
    ring->arg_counts[slot] = arg_count;
    call_ring_settle(ring);
    return &ring->entries[slot];
}

// Adds an entry whose texts are referenced, not copied (they must outlive the request or
// the ring's emptying at request end); a null text stands for the empty one.
inline CallRingEntry* ring_push(CallRing* ring, char kind, uint32_t arg_count, const char* name,
                                uint64_t name_length, const char* class_name, uint64_t class_length,
                                uint64_t* cache) {
    CallRingEntry* entry = ring_next_entry(ring, arg_count);
    entry->kind = kind;
    entry->object = nullptr;
    entry->name = name != nullptr ? name : "";
    entry->name_length = name != nullptr ? name_length : 0;
    entry->class_name = class_name != nullptr ? class_name : "";
    entry->class_length = class_name != nullptr ? class_length : 0;
    entry->cache = cache;
    entry->element_hash = 0;
    return entry;
}
// Adds an entry that names its object; its texts are read from it when they are needed.
inline CallRingEntry* ring_push_object(CallRing* ring, char kind, uint32_t arg_count, const void* object,
                                       RingTextsOf texts_of, uint64_t* cache) {
    CallRingEntry* entry = ring_next_entry(ring, arg_count);
    entry->kind = kind;
    entry->object = object;
    entry->texts_of = texts_of;
    entry->cache = cache;
    entry->element_hash = 0;
    return entry;
}
// The user function entry of every observed call: the argument count and the function,
// nothing more; the texts come from the reader that call_ring_set_function_texts gave,
// and the entry is shown and hashed with the kind 'u' and no element-hash cache.
inline void ring_push_function(CallRing* ring, uint32_t arg_count, const void* function) {
    uint64_t push = ring->pushes;
    ring->pushes = push + 1;
    uint32_t slot = ring_slot(push);
    ring->objects[slot] = reinterpret_cast<uintptr_t>(function);
    ring->arg_counts[slot] = arg_count;
}
// Marks a slot's object as a hook record; records are aligned, so the low bit is free.
constexpr uintptr_t kRingRecordTag = 1;
// The entry of a bound internal function's call: kind 'i', the texts and the element-hash
// cache of its record, from the reader that call_ring_set_record_reader gave. The record
// must be aligned to 2 bytes at least and live as long as the module.
inline void ring_push_record(CallRing* ring, uint32_t arg_count, const void* record) {
    uint64_t push = ring->pushes;
    ring->pushes = push + 1;
    uint32_t slot = ring_slot(push);
    ring->objects[slot] = reinterpret_cast<uintptr_t>(record) | kRingRecordTag;
    ring->arg_counts[slot] = arg_count;
}
// Where the texts and caches of ring_push_record's entries are read from (set once at
// module start).
void call_ring_set_record_reader(RingTextsOf texts_of, RingCacheOf cache_of);
// Where the texts of ring_push_function's entries are read from (set once at module start).
void call_ring_set_function_texts(RingTextsOf texts_of);

// The same, copying both texts into the entry, each cut to 255 bytes.
CallRingEntry* ring_push_copied(CallRing* ring, char kind, uint32_t arg_count, const char* name,
                                uint64_t name_length, const char* class_name, uint64_t class_length,
                                uint64_t* cache);

// The same for a name that may die before the chain is hashed, whose hash must not change:
// the name is copied, a name longer than 255 bytes is cut in the entry and the element
// hash of the whole texts is kept with it. The class text is referenced, shown and hashed
// whole (a class lives until the ring is emptied at request end). No cache.
CallRingEntry* ring_push_kept(CallRing* ring, char kind, uint32_t arg_count, const char* name,
                              uint64_t name_length, const char* class_name, uint64_t class_length);

// The chain hash, newest entry first; cached until the next push. texts may be null; when
// given, they are written from the ring as it is now, cached hash or not.
uint64_t call_chain_hash(CallRing* ring, FlowTexts* texts);

// FlowInfo over the ring's texts.
void flow_info_fill(FlowInfo* info, const CallRing* ring, const FlowTexts* texts, int32_t user_calls);
