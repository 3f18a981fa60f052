/*
 * Keeps the record and its bytes in a single malloc block, so one free releases both. Growing may
 * move that block, after which a pointer kept to the old record or its bytes is stale.
 */
#include "module/data_buffer.h"

#include <cstdlib>

DataBuffer* data_buffer_new(uint64_t capacity) {
    // Without this the sum below would wrap to a tiny block.
    if (capacity > UINT64_MAX - sizeof(DataBuffer)) return nullptr;
    auto* buffer = static_cast<DataBuffer*>(malloc(sizeof(DataBuffer) + capacity));
    if (buffer == nullptr) return nullptr;
    buffer->capacity = capacity;
    buffer->position = 0;
    buffer->length = 0;
    buffer->bytes = reinterpret_cast<unsigned char*>(buffer + 1);
    return buffer;
}

int data_buffer_reserve(DataBuffer** buffer, uint64_t capacity) {
    DataBuffer* old = *buffer;
    if (capacity <= old->capacity) return 0;
    if (capacity > UINT64_MAX - sizeof(DataBuffer)) return -1;
    auto* grown = static_cast<DataBuffer*>(realloc(old, sizeof(DataBuffer) + capacity));
    if (grown == nullptr) return -1;
    grown->capacity = capacity;
    // The pointer copied by realloc still aims into the old block.
    grown->bytes = reinterpret_cast<unsigned char*>(grown + 1);
    *buffer = grown;
    return 0;
}

void data_buffer_free(DataBuffer* buffer) {
    free(buffer);
}
