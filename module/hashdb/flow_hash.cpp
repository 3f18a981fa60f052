// Execution-flow hash: XXH64 over script, squeezed trace and the path's directory.
#include "module/hashdb/flow_hash.h"

// The state lives on the stack: its layout is needed, not just a pointer.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

namespace {

constexpr size_t kPathRoom = 4096;
constexpr size_t kTraceRoom = 1024;
// A trace is read only this far: the groups nearest the call tell the flow.
constexpr int kSqueezeGroups = 20;

bool is_trace_letter(char c) {
    return (c >= 'b' && c <= 'z') || (c >= 'B' && c <= 'Z');
}

}  // namespace

size_t trace_squeeze(const char* call_trace, char* out, size_t n) {
    if (out == nullptr || n == 0) return 0;
    size_t len = 0;
    int groups = 0;
    char last = 'a';
    // One byte stays for the terminator.
    for (const char* p = call_trace; p != nullptr && *p != '\0'; ++p) {
        if (len + 1 >= n || groups >= kSqueezeGroups) break;
        char c = *p;
        if (is_trace_letter(c)) {
            out[len++] = c;
            last = c;
        } else if (c == '|') {
            if (last != 'a') {
                out[len++] = c;
                ++groups;
            }
        } else if (c == 'a') {
            ++groups;
            last = 'a';
        }
    }
    out[len] = '\0';
    return len;
}

uint64_t flow_hash(const char* script, const char* call_trace, const char* path_value) {
    if (path_value == nullptr) return 0;
    char dir[kPathRoom];
    size_t dir_len = strnlen(path_value, kPathRoom - 1);
    memcpy(dir, path_value, dir_len);
    dir[dir_len] = '\0';
    if (char* slash = strrchr(dir, '/'); slash != nullptr) {
        *slash = '\0';
        dir_len = static_cast<size_t>(slash - dir);
    }
    char squeezed[kTraceRoom];
    size_t squeezed_len = trace_squeeze(call_trace, squeezed, sizeof squeezed);

    XXH64_state_t state;
    XXH64_reset(&state, 0);
    if (script != nullptr) XXH64_update(&state, script, strlen(script));
    XXH64_update(&state, squeezed, squeezed_len);
    XXH64_update(&state, dir, dir_len);
    return XXH64_digest(&state);
}

void hash_hex16(uint64_t value, char* out, size_t room) {
    static const char kDigits[] = "0123456789abcdef";
    if (out == nullptr || room <= 16) return;
    for (int i = 15; i >= 0; --i) {
        out[i] = kDigits[value & 0xf];
        value >>= 4;
    }
    out[16] = '\0';
}
