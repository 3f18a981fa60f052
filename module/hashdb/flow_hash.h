// Execution-flow hash that events carry beside the call-chain hash.
#pragma once

#include <cstddef>
#include <cstdint>

// XXH64 (seed 0) over the script text, the squeezed call trace and the directory part of
// the path value; 0 when the path value is absent.
uint64_t flow_hash(const char* script, const char* call_trace, const char* path_value);
// Squeezed copy of a call-trace text ("b|a|c|" gives "b|c|"); gives its length. Room n
// counts the terminator's byte too.
size_t trace_squeeze(const char* call_trace, char* out, size_t n);
// 16 lower-case hex digits and a terminator; writes nothing when room is 16 or less.
void hash_hex16(uint64_t value, char* out, size_t room);
