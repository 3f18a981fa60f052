// A byte buffer with a capacity, a position and a length: the held-back data of a
// watched stream, the lookup's request body and its answer.
#pragma once

#include <cstdint>

struct DataBuffer {
    uint64_t capacity;
    uint64_t position;  // how far the bytes have been consumed (sent, written through)
    uint64_t length;
    unsigned char* bytes;  // capacity bytes, in the same allocation as the record
};

// An empty buffer of the capacity in one allocation, or null.
DataBuffer* data_buffer_new(uint64_t capacity);
// Grows the buffer to the capacity (never shrinks); 0, or -1 with the buffer unchanged.
int data_buffer_reserve(DataBuffer** buffer, uint64_t capacity);
void data_buffer_free(DataBuffer* buffer);
