#include "module/call_ring.h"

#include <xxhash.h>

#include <cstring>

#include "engine/text_helpers.h"

namespace {

FlowTexts g_flow_texts;
RingTextsOf g_function_texts = nullptr;
RingTextsOf g_record_texts = nullptr;
RingCacheOf g_record_cache = nullptr;

const char* copy_text(char* buffer, const char* text, uint64_t length, uint64_t* out_length) {
    if (text == nullptr || length == 0) {
        buffer[0] = '\0';
        *out_length = 0;
        return buffer;
    }
    size_t n = length < kCallRingTextSize - 1 ? length : kCallRingTextSize - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    *out_length = n;
    return buffer;
}

// The entry's texts, read from its object when it names one; a null text is the empty one.
RingTexts texts_of(const CallRingEntry& entry) {
    RingTexts texts;
    if (entry.object != nullptr) {
        entry.texts_of(entry.object, &texts);
    } else {
        texts = RingTexts{entry.name, entry.name_length, entry.class_name, entry.class_length};
    }
    return texts;
}

void empty_for_null(RingTexts* texts) {
    if (texts->name == nullptr) {
        texts->name = "";
        texts->name_length = 0;
    }
    if (texts->class_name == nullptr) {
        texts->class_name = "";
        texts->class_length = 0;
    }
}

const void* record_of(uintptr_t object) {
    return reinterpret_cast<const void*>(object & ~kRingRecordTag);
}

// What a slot holds, however it was pushed: kind and texts.
struct SlotView {
    char kind;
    RingTexts texts;
};

SlotView slot_view(CallRing* ring, uint32_t slot) {
    SlotView view;
    uintptr_t object = ring->objects[slot];
    if (object == 0) {
        const CallRingEntry& entry = ring->entries[slot];
        view.kind = entry.kind;
        view.texts = texts_of(entry);
    } else if (object & kRingRecordTag) {
        view.kind = kRingKindInternal;
        g_record_texts(record_of(object), &view.texts);
    } else {
        view.kind = kRingKindUser;
        g_function_texts(reinterpret_cast<const void*>(object), &view.texts);
    }
    empty_for_null(&view.texts);
    return view;
}

// Where the slot's element hash is kept between calls, or null (a user function has no
// cache: it may lie in read-only shared memory).
uint64_t* slot_cache(const CallRing* ring, uint32_t slot) {
    uintptr_t object = ring->objects[slot];
    if (object == 0) return ring->entries[slot].cache;
    if (object & kRingRecordTag) return g_record_cache(record_of(object));
    return nullptr;
}

uint64_t element_hash_of_texts(const RingTexts& texts) {
    uint64_t seed = 0;
    // The class text is hashed with its terminator, so "" and a missing class differ.
    if (texts.class_length != 0) seed = XXH3_64bits_withSeed(texts.class_name, texts.class_length + 1, 0);
    uint64_t e = XXH3_64bits_withSeed(texts.name, texts.name_length, seed);
    return e == 0 ? 1 : e;
}

// The slot's element hash, from its cache when that holds one. Texts are read only when
// the hash is not cached.
uint64_t slot_element_hash(CallRing* ring, uint32_t slot) {
    uint64_t* cache = slot_cache(ring, slot);
    if (cache != nullptr && *cache != 0) return *cache;
    uint64_t e = element_hash_of_texts(slot_view(ring, slot).texts);
    if (cache != nullptr) *cache = e;
    return e;
}

uint64_t chain_step(uint64_t h, uint64_t arg_count, uint64_t element) {
    unsigned char bytes[16];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(arg_count >> (8 * i));
        bytes[8 + i] = static_cast<unsigned char>(element >> (8 * i));
    }
    uint64_t next = XXH3_64bits_withSeed(bytes, sizeof bytes, h);
    return next == 0 ? 1 : next;
}

// A text without its final zero byte (kind "c" lengths count the terminator).
size_t visible_length(const char* text, uint64_t length) {
    if (length > 0 && text[length - 1] == '\0') return length - 1;
    return length;
}

}  // namespace

CallRing g_call_ring;

void call_ring_set_function_texts(RingTextsOf texts_of) {
    g_function_texts = texts_of;
}

void call_ring_set_record_reader(RingTextsOf texts_of, RingCacheOf cache_of) {
    g_record_texts = texts_of;
    g_record_cache = cache_of;
}

FlowTexts* call_flow_texts() {
    return &g_flow_texts;
}

void call_ring_clear(CallRing* ring) {
    ring->pushes = 0;
    ring->hashed_pushes = 0;
    ring->cached_hash = 0;
    ring->count = 0;
}

CallRingEntry* ring_push_copied(CallRing* ring, char kind, uint32_t arg_count, const char* name,
                                uint64_t name_length, const char* class_name, uint64_t class_length,
                                uint64_t* cache) {
    CallRingEntry* entry = ring_next_entry(ring, arg_count);
    entry->kind = kind;
    entry->object = nullptr;
    entry->name = copy_text(entry->name_buffer, name, name_length, &entry->name_length);
    entry->class_name = copy_text(entry->class_buffer, class_name, class_length, &entry->class_length);
    entry->cache = cache;
    entry->element_hash = 0;
    return entry;
}

CallRingEntry* ring_push_kept(CallRing* ring, char kind, uint32_t arg_count, const char* name,
                              uint64_t name_length, const char* class_name, uint64_t class_length) {
    CallRingEntry* entry = ring_next_entry(ring, arg_count);
    entry->kind = kind;
    entry->object = nullptr;
    entry->name = copy_text(entry->name_buffer, name, name_length, &entry->name_length);
    entry->class_name = class_name != nullptr ? class_name : "";
    entry->class_length = class_name != nullptr ? class_length : 0;
    entry->cache = nullptr;
    entry->element_hash = 0;
    if (entry->name_length != (name != nullptr ? name_length : 0)) {
        // A cut name would hash differently: the element hash of the whole texts is kept.
        entry->element_hash = element_hash_of_texts(
            RingTexts{name, name_length, entry->class_name, entry->class_length});
        entry->cache = &entry->element_hash;
    }
    return entry;
}

uint64_t call_chain_hash(CallRing* ring, FlowTexts* texts) {
    call_ring_settle(ring);
    // The texts are rewritten whenever they are asked for: a hash cached without them (the
    // write guard's open) must not leave an earlier event's texts to the next event.
    if (ring->cached_hash != 0 && texts == nullptr) return ring->cached_hash;
    size_t list_room = kFlowHashListSize;
    size_t names_room = kFlowNamesSize;
    if (texts != nullptr) {
        texts->hash_list[0] = '\0';
        texts->names[0] = '\0';
        texts->final_hash[0] = '\0';
    }
    if (ring->count <= 0) return 0;

    uint64_t h = 0;
    for (int n = 0; n < ring->count; ++n) {
        uint32_t slot = ring_slot(ring->pushes - 1 - static_cast<uint64_t>(n));
        uint64_t element = slot_element_hash(ring, slot);
        if (ring->objects[slot] == 0) ring->entries[slot].element_hash = element;
        h = chain_step(h, ring->arg_counts[slot], element);
        if (texts == nullptr) continue;

        char hex[17];
        if (n > 0) buf_append(texts->hash_list, ",", 1, kFlowHashListSize, &list_room);
        buf_append(texts->hash_list, hex, static_cast<size_t>(u64_to_hex(h, hex)), kFlowHashListSize,
                   &list_room);

        SlotView view = slot_view(ring, slot);
        if (n > 0) buf_append(texts->names, ",", 1, kFlowNamesSize, &names_room);
        if (names_room >= 2) {
            const char kind_text[2] = {view.kind, ':'};
            buf_append(texts->names, kind_text, 2, kFlowNamesSize, &names_room);
        }
        const RingTexts& entry_texts = view.texts;
        if (entry_texts.class_length != 0) {
            buf_append(texts->names, entry_texts.class_name,
                       visible_length(entry_texts.class_name, entry_texts.class_length), kFlowNamesSize,
                       &names_room);
            buf_append(texts->names, "::", 2, kFlowNamesSize, &names_room);
        }
        buf_append(texts->names, entry_texts.name, visible_length(entry_texts.name, entry_texts.name_length),
                   kFlowNamesSize, &names_room);
    }
    ring->cached_hash = h;
    ring->hashed_pushes = ring->pushes;
    if (texts != nullptr) {
        // buf_append leaves the last byte unwritten when the room runs out.
        texts->hash_list[kFlowHashListSize - 1] = '\0';
        texts->names[kFlowNamesSize - 1] = '\0';
        u64_to_hex(h, texts->final_hash);
    }
    return h;
}

void flow_info_fill(FlowInfo* info, const CallRing* ring, const FlowTexts* texts, int32_t user_calls) {
    // After call_chain_hash: the count is settled.
    info->hash_list = texts->hash_list;
    info->names = texts->names;
    info->final_hash = texts->final_hash;
    info->count = ring->count;
    info->user_calls = user_calls;
}
