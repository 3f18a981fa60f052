// A sorted set of reversed strings that tells whether a text ends with one of them.
// Built inside a rule storage by the storage builder and searched in place.
#pragma once

#include <cstdint>

struct SuffixSet {
    char** items;  // capacity entries, each stored reversed and terminated; the array may
                   // sit unaligned inside a region: use suffix_set_item to read it
    uint32_t count;
    uint32_t capacity;
    void* region;  // storage region holding items and texts, or null for the heap
};

// An array of n zeroed pointers on the region or the heap, count 0; on allocation
// failure a set of capacity 0.
// Entry i of the sorted array (reversed text), read byte-wise because a region's
// blocks give the array no alignment.
const char* suffix_set_item(const SuffixSet* set, uint32_t i);

void suffix_set_init(SuffixSet* set, uint32_t capacity, void* region);
// Frees every entry (newest index first) and the array.
void suffix_set_free(SuffixSet* set);
// Index of the entry equal to the text, else -1.
int32_t suffix_set_find(const SuffixSet* set, const char* text, uint32_t length);
// Index of the entry (new or present); -1 when full or an allocation fails.
int32_t suffix_set_insert(SuffixSet* set, const char* text, uint32_t length);
// Index of an entry that is a suffix of the text, else -1.
int32_t suffix_set_match(const SuffixSet* set, const char* text, uint32_t length);
