/*
 * Keeps up to ten argument values of the current call in fixed slots, each behind a ready-made
 * prefix, so that a scan can read prefix and value as one text. Adding fills the slots in order
 * and raises g_call_arg_count, which alone decides what readers may see: resetting it leaves the
 * old bytes in place. Readers start at index 0 and repeat call_arg_next until it returns null.
 */
#include "engine/call_args.h"

#include <cstring>

namespace {

struct CallArgSlot {
    char text[kCallArgPrefixLength + kCallArgValueMax + 1];
};

struct CallArgSlots {
    CallArgSlot slots[kCallArgSlots];
    int32_t lengths[kCallArgSlots];

    CallArgSlots() : lengths{} {
        for (int i = 0; i < kCallArgSlots; ++i) {
            memset(slots[i].text, 0, sizeof slots[i].text);
            memcpy(slots[i].text, "PHPFP_A=", kCallArgPrefixLength);
            // The letter is the seventh character, so slot 2 starts with "PHPFP_C=". Adding a
            // value writes only behind the prefix, so this setup is needed once.
            slots[i].text[6] = static_cast<char>('A' + i);
        }
    }
};

CallArgSlots g_args;

bool filled(int32_t index) {
    return index >= 0 && index < kCallArgSlots && index < g_call_arg_count;
}

}  // namespace

int32_t g_call_arg_count = 0;

int call_arg_add(const void* value, int32_t length) {
    if (g_call_arg_count >= kCallArgSlots) return -1;
    if (length < 0) length = 0;
    // A value of exactly 1024 bytes is kept whole, as the slot has one more byte for the
    // terminator; 1025 bytes are cut to 1023.
    if (length > kCallArgValueMax) length = kCallArgValueMax - 1;
    char* out = g_args.slots[g_call_arg_count].text + kCallArgPrefixLength;
    // Binary-safe: a zero byte inside the value must not hide the rest from the scans,
    // nor leave bytes of an earlier call behind it.
    if (length > 0 && value != nullptr)
        memcpy(out, value, static_cast<size_t>(length));
    else
        length = 0;
    out[length] = '\0';
    g_args.lengths[g_call_arg_count] = length;
    ++g_call_arg_count;
    return 0;
}

int call_arg_push(const void* value, int32_t length) {
    return call_arg_add(value, length);
}


const char* call_arg_get(int32_t* index, int32_t* length) {
    if (index == nullptr) return nullptr;
    if (!filled(*index)) {
        *index = -1;
        if (length != nullptr) *length = 0;
        return nullptr;
    }
    if (length != nullptr) *length = g_args.lengths[*index];
    return g_args.slots[*index].text + kCallArgPrefixLength;
}

const char* call_arg_next(int32_t* index, int32_t* length) {
    const char* value = call_arg_get(index, length);
    if (value != nullptr) ++*index;
    return value;
}

int32_t call_arg_count() {
    return g_call_arg_count;
}

const char* call_arg_slot_text(int32_t i) {
    return filled(i) ? g_args.slots[i].text : nullptr;
}
