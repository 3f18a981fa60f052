// With the execute hook in place of PHP's observer, every user call runs one execute
// function deeper on the C stack, where PHP alone keeps nested user calls on its own heap
// stack: a recursion that PHP ends with a fatal error (its memory limit) would overflow
// the C stack and kill the process. The hook ends such a request with a fatal error while
// there is still stack left to report it, on the process's stack and in every fiber.
#pragma once

#include <cstdint>

#include "module/php/php_compat.h"

// The lowest frame address the hook lets a user call start at; 0 checks nothing.
extern uintptr_t g_call_stack_floor;

// Finds the process stack's bounds and follows fiber switches (module start, only when
// the execute hook may be placed); 1 on success.
int call_stack_guard_start();
// Back to the process stack (request start: the main context is current then).
void call_stack_guard_request_start();

[[noreturn]] void call_stack_exhausted();

// Runs first in the execute hook, on every user call.
inline void call_stack_guard_check() {
    if (__builtin_expect(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < g_call_stack_floor, 0))
        call_stack_exhausted();
}
