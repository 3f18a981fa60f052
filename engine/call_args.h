// Argument slots: the hooked call's arguments as texts "PHPFP_A=" .. "PHPFP_J=" + value.
// Process-wide state of the module's single request thread.
#pragma once

#include <cstdint>

constexpr int kCallArgSlots = 10;
constexpr int32_t kCallArgValueMax = 1024;  // a longer value is cut to kCallArgValueMax - 1
constexpr int kCallArgPrefixLength = 8;     // "PHPFP_A="

// Fills the next slot with all length bytes of value (zero bytes included) and a
// terminator. 0, or -1 when all ten slots are filled.
int call_arg_add(const void* value, int32_t length);
int call_arg_push(const void* value, int32_t length);

// The count of filled slots. Emptied before every hooked call, so reachable without a call.
extern int32_t g_call_arg_count;
// Empties the slots (count 0).
inline void call_arg_reset() {
    g_call_arg_count = 0;
}

// Value of slot *index and its length, then *index + 1; past the last filled slot *index
// becomes -1, *length 0 and the result is null.
const char* call_arg_next(int32_t* index, int32_t* length);
// The same without advancing.
const char* call_arg_get(int32_t* index, int32_t* length);

int32_t call_arg_count();

// The whole slot text ("PHPFP_" + letter + "=" + value), or null outside 0..count-1.
const char* call_arg_slot_text(int32_t i);
