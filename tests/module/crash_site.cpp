// Built stripped and with hidden visibility: only the functions of crash_site.h keep a
// name a stack walk can find.
#include "tests/module/crash_site.h"

#define CRASH_SITE_EXPORT __attribute__((visibility("default")))

namespace {

// Read after each call so no call becomes a jump and every frame stays on the stack.
volatile int g_after_call = 0;

// The fault is the point: the undefined-behaviour checker must let the store through.
__attribute__((noinline, no_sanitize("null"))) void write_through_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
    g_after_call = g_after_call + 1;
}

}  // namespace

extern "C" {

CRASH_SITE_EXPORT __attribute__((noinline)) void crash_site_null_write() {
    write_through_null();
    g_after_call = g_after_call + 1;
}

CRASH_SITE_EXPORT __attribute__((noinline)) void crash_site_recurse(int depth) {
    if (depth <= 0)
        write_through_null();
    else
        crash_site_recurse(depth - 1);
    g_after_call = g_after_call + 1;
}

CRASH_SITE_EXPORT __attribute__((noinline)) void crash_site_call(void (*fn)()) {
    fn();
    g_after_call = g_after_call + 1;
}

CRASH_SITE_EXPORT const void* crash_site_code() {
    return reinterpret_cast<const void*>(&write_through_null);
}
}
