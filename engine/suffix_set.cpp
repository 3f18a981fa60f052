#include "engine/suffix_set.h"

#include <cstdlib>
#include <cstring>

#include "shared-storage/storage_arena.h"

namespace {

enum class Order { kBefore, kAfter, kEqual, kSuffix };

// Compares a reversed entry with the text read backwards from its last character.
// kSuffix: the entry ended first (it is a proper suffix of the text); bytes compare as
// signed 8-bit values.
Order compare_backwards(const char* entry, const char* text, uint32_t length) {
    uint32_t i = 0;
    for (;; ++i) {
        bool entry_ended = entry[i] == '\0';
        bool text_ended = i == length;
        if (entry_ended && text_ended) return Order::kEqual;
        if (entry_ended) return Order::kSuffix;
        if (text_ended) return Order::kAfter;
        signed char e = static_cast<signed char>(entry[i]);
        signed char t = static_cast<signed char>(text[length - 1 - i]);
        if (e < t) return Order::kBefore;
        if (e > t) return Order::kAfter;
    }
}

// Bisection for the equal entry; *place receives where a new entry belongs.
int32_t find_equal(const SuffixSet* set, const char* text, uint32_t length, uint32_t* place) {
    uint32_t low = 0;
    uint32_t high = set->count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        Order order = compare_backwards(suffix_set_item(set, middle), text, length);
        if (order == Order::kEqual) return static_cast<int32_t>(middle);
        if (order == Order::kBefore || order == Order::kSuffix)
            low = middle + 1;
        else
            high = middle;
    }
    if (place) *place = low;
    return -1;
}

void* allocate(void* region, size_t size) {
    return region ? brp_calloc(region, 1, static_cast<int32_t>(size)) : calloc(1, size);
}

void release(void* region, void* p) {
    if (region)
        brp_free(region, p);
    else
        free(p);
}

}  // namespace

const char* suffix_set_item(const SuffixSet* set, uint32_t i) {
    const char* entry;
    memcpy(&entry, set->items + i, sizeof entry);
    return entry;
}

void suffix_set_init(SuffixSet* set, uint32_t capacity, void* region) {
    set->count = 0;
    set->region = region;
    set->items = capacity > 0 && capacity < (1u << 28)
                     ? static_cast<char**>(allocate(region, sizeof(char*) * capacity))
                     : nullptr;
    set->capacity = set->items ? capacity : 0;
}

void suffix_set_free(SuffixSet* set) {
    if (set == nullptr || set->items == nullptr) return;
    for (uint32_t i = set->count; i-- > 0;) release(set->region, const_cast<char*>(suffix_set_item(set, i)));
    release(set->region, set->items);
    set->items = nullptr;
    set->count = 0;
    set->capacity = 0;
}

int32_t suffix_set_find(const SuffixSet* set, const char* text, uint32_t length) {
    if (set == nullptr || text == nullptr) return -1;
    return find_equal(set, text, length, nullptr);
}

int32_t suffix_set_insert(SuffixSet* set, const char* text, uint32_t length) {
    if (set == nullptr || text == nullptr) return -1;
    uint32_t place = 0;
    int32_t found = find_equal(set, text, length, &place);
    if (found >= 0) return found;
    if (set->count >= set->capacity || length >= 0x7FFFFFFFu) return -1;
    char* entry = static_cast<char*>(allocate(set->region, length + 1u));
    if (entry == nullptr) return -1;
    for (uint32_t i = 0; i < length; ++i) entry[i] = text[length - 1 - i];
    entry[length] = '\0';
    memmove(set->items + place + 1, set->items + place, sizeof(char*) * (set->count - place));
    memcpy(set->items + place, &entry, sizeof entry);
    ++set->count;
    return static_cast<int32_t>(place);
}

// A suffix entry and a longer entry with the same ending can sort apart with other
// entries between them ("php.gifnoc" < "php.gifnoc-pw" < "php.gifnocx"): a bisection that
// stops at its first hit can step past the shorter one. Entries that are suffixes of the
// text are prefixes of the reversed text R, and every entry sorting between such a prefix
// and R starts with it. So the entry sorting last before R is either a hit or shares a
// common prefix of k characters with R, and only R's first k characters can still hit:
// search again for them below it. Each round is one bisection and k only shrinks.
int32_t suffix_set_match(const SuffixSet* set, const char* text, uint32_t length) {
    if (set == nullptr || text == nullptr) return -1;
    uint32_t high = set->count;
    uint32_t k = length;
    for (;;) {
        const char* tail = text + (length - k);
        uint32_t low = 0;
        uint32_t limit = high;
        while (low < limit) {
            uint32_t middle = low + (limit - low) / 2;
            Order order = compare_backwards(suffix_set_item(set, middle), tail, k);
            if (order == Order::kEqual) return static_cast<int32_t>(middle);
            if (order == Order::kBefore || order == Order::kSuffix)
                low = middle + 1;
            else
                limit = middle;
        }
        if (low == 0) return -1;
        const char* before = suffix_set_item(set, low - 1);
        if (compare_backwards(before, tail, k) == Order::kSuffix) return static_cast<int32_t>(low - 1);
        uint32_t common = 0;
        while (common < k && before[common] != '\0' && before[common] == tail[k - 1 - common]) ++common;
        high = low - 1;
        k = common;
    }
}
