// libFuzzer target: the lookup service's answer, fed through the response writer in
// chunks whose sizes the first input bytes choose, then read for its verdict.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "module/hash_lookup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DataBuffer* response = nullptr;
    size_t at = size > 0 ? 1 : 0;
    size_t piece = size > 0 ? size_t{data[0]} * 8 + 1 : 1;
    while (at < size) {
        size_t n = size - at < piece ? size - at : piece;
        char chunk[2048 + 8];
        memcpy(chunk, data + at, n);
        if (lookup_response_write(chunk, 1, n, &response) != n) break;
        at += n;
    }
    if (response != nullptr) {
        if (response->length > response->capacity) __builtin_trap();
        int verdict = hash_lookup_verdict(response->bytes, response->length);
        if (verdict < kLookupWhite || verdict > kLookupUnknown) __builtin_trap();
        data_buffer_free(response);
    }
    int verdict = hash_lookup_verdict(data, size);
    if (verdict < kLookupWhite || verdict > kLookupUnknown) __builtin_trap();
    return 0;
}
