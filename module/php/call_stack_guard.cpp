// Stack bounds for the execute hook's recursion check: the process stack's from the
// thread's attributes, a fiber's from its own stack, switched as PHP switches fibers.
#include "module/php/call_stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstddef>

#include "Zend/zend_fibers.h"
#include "Zend/zend_observer.h"

uintptr_t g_call_stack_floor = 0;

namespace {

// Room kept below the last user call: the fatal error's own report, and the internal
// functions and hooks a user call at the floor may still run. A stack smaller than four
// times this keeps a quarter of itself.
constexpr size_t kReservedStack = 256 * 1024;

uintptr_t g_process_stack_floor = 0;

uintptr_t floor_of(uintptr_t lowest, size_t size) {
    return lowest + std::min(kReservedStack, size / 4);
}

void on_fiber_switch(zend_fiber_context* /*from*/, zend_fiber_context* to) {
    if (to == nullptr || to == EG(main_fiber_context)) {
        g_call_stack_floor = g_process_stack_floor;
        return;
    }
    const vexa_fiber_stack_view* stack = vexa_fiber_stack_of(to);
    // A context without a stack of PHP's making is not checked.
    g_call_stack_floor = stack != nullptr && stack->pointer != nullptr
                             ? floor_of(reinterpret_cast<uintptr_t>(stack->pointer), stack->size)
                             : 0;
}

}  // namespace

int call_stack_guard_start() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* lowest = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    if (rc != 0 || lowest == nullptr || size == 0) return 0;
    g_process_stack_floor = floor_of(reinterpret_cast<uintptr_t>(lowest), size);
    g_call_stack_floor = g_process_stack_floor;
    zend_observer_fiber_switch_register(on_fiber_switch);
    return 1;
}

void call_stack_guard_request_start() {
    g_call_stack_floor = g_process_stack_floor;
}

void call_stack_exhausted() {
    // A fatal error's long jump unwinds the whole stack; E_ERROR runs no user handler.
    zend_error_noreturn(E_ERROR, "Maximum call stack size reached. Infinite recursion?");
}
