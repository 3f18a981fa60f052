// The common entry behind every stub and the per-call decision: ring entry, optional SQL
// capture, argument texts, rule match, action by mode and cap, event, kill, and the
// hash-database check for write and exec functions that no rule reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/call_trace.h"
#include "engine/recognizer_result.h"
#include "module/php/function_binding.h"

// Decision codes: what the caller does with the PHP function.
enum DecisionCode : int32_t {
    kDecisionLog = 0,    // reported as log (or nothing to report): the function runs
    kDecisionBlock = 1,  // the function does not run
    kDecisionKill = 2,   // the process has sent itself SIGKILL
    kDecisionNone = 4,   // no decision: the function runs
};

// One link per hooked call in progress; the decision marks the top one.
struct HookFrame {
    HookFrame* previous;
    int32_t decided;
};
// Linked around every internal call, so reachable without a call.
extern HookFrame* g_hook_frame_top;
inline void hook_frame_link(HookFrame* frame) {
    frame->previous = g_hook_frame_top;
    frame->decided = 0;
    g_hook_frame_top = frame;
}
inline void hook_frame_unlink(HookFrame* frame) {
    g_hook_frame_top = frame->previous;
}
inline HookFrame* hook_frame_top() {
    return g_hook_frame_top;
}

// 1 while the calls of the request take the common path of the stubs' entry: set by
// plain_calls_update at request start and end and when the hooks go.
extern int g_plain_calls;
void plain_calls_update();

extern "C" void trampoline_entry(zend_execute_data* frame, zval* return_value, func_hook_slot* record);
int decide_internal_call(func_hook_slot* record, uint64_t timer, int from_stub);
// After an internal call of an active request returned: the debug line and the call
// trace's tick.
void internal_call_debug_line();
extern const char* const* const g_debug_path;
inline void internal_call_ticked() {
    if (__builtin_expect(*g_debug_path != nullptr, 0)) internal_call_debug_line();
    call_trace_tick();
}
void memory_check_sample();

// The captured database-write statement, once: null when none was captured.
const char* captured_sql_take(size_t* length, int* truncated);
void captured_sql_forget();

// The action of a result in the mode, after the result's cap (the mode must be 0..2).
int32_t action_by_cap(int32_t base_action, int32_t cap);
// The kill action: the optional warning naming the script, then SIGKILL to this process.
void kill_after_warning(const char* script);
// A found result of the Common (4) or Internal (5) recognizer, cap 0, flag unset.
RecognizerResult found_result(int32_t recognizer_id, int32_t rule_id, const char* description);
// The "ver" of hash-database keys: 1 when the ring holds user calls in this mode.
int32_t user_calls_flag();
// The file the engine executes now, or null.
const char* executing_file_name();
