#include "module/php/engine_hooks.h"

#include <cstring>

#include "Zend/zend_closures.h"
#include "Zend/zend_extensions.h"
#include "Zend/zend_observer.h"
#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/debug_log.h"
#include "engine/text_helpers.h"
#include "engine/timing.h"
#include "module/call_ring.h"
#include "module/module_settings.h"
#include "module/php/call_args_php.h"
#include "module/php/call_decision.h"
#include "module/php/call_stack_guard.h"
#include "module/php/function_binding.h"
#include "module/php/module_state.h"
#include "module/php/observed_frame_link.h"
#include "module/php/ring_entry_texts.h"
#include "module/php/running_script.h"

namespace {

int g_observer_registered = 0;
// Whether observed calls enter the ring now; one test per user call.
int g_observer_ring_on = 0;
// The execute function that the pass-through forwards to (module start to module end).
void (*g_saved_execute_ex)(zend_execute_data*) = nullptr;

// The hooks of the first request with rules; installed while g_request_hooks_installed is 1.
int g_request_hooks_installed = 0;
int g_execute_hook_installed = 0;
int g_internal_hook_placed = 0;
zend_op_array* (*g_saved_compile_file)(zend_file_handle*, int) = nullptr;
zend_op_array* (*g_saved_compile_string)(zend_string*, const char*, zend_compile_position) = nullptr;
void (*g_saved_execute_internal)(zend_execute_data*, zval*) = nullptr;
void (*g_saved_execute_ex_of_hook)(zend_execute_data*) = nullptr;
// Above 0 while the module itself calls a PHP function (engine_call_unrecorded).
int g_own_call_depth = 0;

// A user closure's entry: the closure's function is a copy that dies with it, so the entry
// holds its texts. A class lives until request end, as does an interned name: both are
// referenced, shown and hashed whole. Any other name may die with the code that declared
// the closure (an eval, an include without opcache): it is copied, keeping the element
// hash of the whole texts.
void push_closure_call(CallRing* ring, uint32_t count, const zend_function* function) {
    const zend_string* name = function->common.function_name;
    const zend_class_entry* scope = function->common.scope;
    const char* class_text = scope != nullptr ? ZSTR_VAL(scope->name) : nullptr;
    uint64_t class_length = scope != nullptr ? ZSTR_LEN(scope->name) : 0;
    if (ZSTR_IS_INTERNED(name))
        ring_push(ring, kRingKindUser, count, ZSTR_VAL(name), ZSTR_LEN(name), class_text, class_length, nullptr);
    else
        ring_push_kept(ring, kRingKindUser, count, ZSTR_VAL(name), ZSTR_LEN(name), class_text, class_length);
}

void push_user_call(zend_execute_data* frame) {
    zend_function* function = frame->func;
    // No element-hash cache for user functions: opcache keeps op_arrays in shared memory
    // that may be read-only, and closures do not outlive their call.
    CallRing* ring = call_ring();
    uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    // Declared functions and methods live as long as the request (the ring is emptied at
    // its end), so the entry names the function; a closure's name is copied.
    if (function->common.fn_flags & ZEND_ACC_CLOSURE)
        push_closure_call(ring, count, function);
    else
        ring_push_object(ring, kRingKindUser, count, function, function_ring_texts, nullptr);
}

// A frame that runs no body of its own, which the observer never sees: a __call or
// __callStatic trampoline (the engine runs the magic method in it next, which enters
// itself) and the call that creates a generator (its body runs at each resumption, which
// enters itself). Both hook modes give one chain only when the execute hook skips them.
bool runs_no_body(const zend_execute_data* frame) {
    uint32_t flags = frame->func->common.fn_flags;
    if (flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) return true;
    return (flags & ZEND_ACC_GENERATOR) && (ZEND_CALL_INFO(frame) & ZEND_CALL_GENERATOR) == 0;
}

// The ring entry of an internal call that no stub enters: from the internal-execute hook,
// or from the observer when the hook is not placed.
void push_internal_call(const ModuleState* state, zend_execute_data* frame) {
    zend_function* function = frame->func;
    if (state->resource_slot == kNoResourceSlot || function->type != ZEND_INTERNAL_FUNCTION ||
        function->common.function_name == nullptr)
        return;
    zend_string* name = function->common.function_name;
    zend_class_entry* scope = function->common.scope;
    const char* class_text = scope != nullptr ? ZSTR_VAL(scope->name) : nullptr;
    uint64_t class_length = scope != nullptr ? ZSTR_LEN(scope->name) : 0;
    uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    uint32_t flags = function->common.fn_flags;
    // The entry keeps the texts, not the function: extensions (this module too) call
    // temporary copies of internal functions that die before the chain is hashed; the
    // texts are the original function's and class's. A closure's or trampoline's
    // function is such a copy (the hash would be cached into freed memory), and a
    // trampoline's name is a temporary string. An internal method inherited by a user
    // class is an arena copy that opcache may keep in its shared memory, which is
    // read-only under protect_memory: no cache either.
    constexpr uint32_t kNoCacheFlags = ZEND_ACC_CALL_VIA_TRAMPOLINE | ZEND_ACC_CLOSURE | ZEND_ACC_ARENA_ALLOCATED;
    uint64_t* cache = nullptr;
    if ((flags & kNoCacheFlags) == 0)
        cache = reinterpret_cast<uint64_t*>(&function->internal_function.reserved[state->resource_slot]);
    if (flags & ZEND_ACC_CALL_VIA_TRAMPOLINE)
        ring_push_kept(call_ring(), kRingKindInternal, count, ZSTR_VAL(name), ZSTR_LEN(name), class_text,
                       class_length);
    else
        ring_push(call_ring(), kRingKindInternal, count, ZSTR_VAL(name), ZSTR_LEN(name), class_text, class_length,
                  cache);
}

// With the observer registered the internal-execute hook is not placed: the observer
// enters internal calls that no stub enters and ticks the trace after them, while the
// stubs tick their own calls. Acts in active requests once the request hooks are in place,
// as the hook did.
bool internal_calls_watched() {
    const ModuleState* state = module_state();
    return state->request_active && state->engine_hooks_installed && g_own_call_depth == 0;
}

// The engine observes no trampoline. The one internal trampoline of the engine,
// Closure::__invoke, calls the closure at once and returns when it returns: the closure's
// handlers give the trampoline's entry before the closure's and its tick after.
const zend_execute_data* trampoline_caller(const zend_execute_data* frame) {
    const zend_execute_data* caller = frame->prev_execute_data;
    if (caller == nullptr || caller->func == nullptr || caller->func->type != ZEND_INTERNAL_FUNCTION ||
        (caller->func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) == 0)
        return nullptr;
    return caller;
}

// The trampoline's entry and tick, for callers that know internal calls are watched now.
void watched_trampoline_caller_begin(zend_execute_data* frame) {
    const zend_execute_data* caller = trampoline_caller(frame);
    if (caller == nullptr) return;
    rules_internal_flag_clear_before_call();
    push_internal_call(module_state(), const_cast<zend_execute_data*>(caller));
}

void watched_trampoline_caller_end(zend_execute_data* frame) {
    if (trampoline_caller(frame) != nullptr) internal_call_ticked();
}

void trampoline_caller_begin(zend_execute_data* frame) {
    if (internal_calls_watched()) watched_trampoline_caller_begin(frame);
}

void trampoline_caller_end(zend_execute_data* frame) {
    if (internal_calls_watched()) watched_trampoline_caller_end(frame);
}

// A user closure's entry: the closure's function is a copy that dies with it.
void user_closure_begin(zend_execute_data* frame) {
    trampoline_caller_begin(frame);
    if (g_observer_ring_on) push_closure_call(call_ring(), ZEND_CALL_NUM_ARGS(frame), frame->func);
}

// The execute function in place when a shared closure's tick was asked for.
void (*g_execute_before_tick)(zend_execute_data*) = nullptr;

// Runs the closure that Closure::__invoke called and gives the trampoline's tick when it
// returned. Takes itself away first, so that every other call runs as before.
void execute_then_trampoline_tick(zend_execute_data* frame) {
    void (*execute)(zend_execute_data*) = g_execute_before_tick;
    zend_execute_ex = execute;
    execute(frame);
    // The closure's frame is gone now; the trampoline's tick is all that is left to give.
    if (internal_calls_watched()) internal_call_ticked();
}

// A closure made of a declared function (first-class callable syntax,
// Closure::fromCallable) once the function has run shares the function's handlers, which
// have no end handler to give the tick of Closure::__invoke after the closure. A closure
// that the trampoline calls is called through zend_call_function, which calls the execute
// function right after the begin handlers: a one-shot execute function gives the tick.
void shared_closure_begin(zend_execute_data* frame) {
    user_closure_begin(frame);
    if (trampoline_caller(frame) == nullptr || !internal_calls_watched()) return;
    g_execute_before_tick = zend_execute_ex;
    zend_execute_ex = execute_then_trampoline_tick;
}

// The begin handlers of declared user functions run on every user call of every request.
// The engine asks for them (observer_fcall_init) once per function and request, after
// request start has set the ring switch, so the switch is not tested on the call.
void observer_begin_declared(zend_execute_data* frame) {
    const zend_function* function = frame->func;
    if (__builtin_expect((function->common.fn_flags & ZEND_ACC_CLOSURE) == 0, 1))
        ring_push_function(call_ring(), ZEND_CALL_NUM_ARGS(frame), function);
    else
        shared_closure_begin(frame);
}

// With the ring switched off, declared functions enter nothing, but closures made of them
// share their handlers and enter Closure::__invoke when it calls them, as real closures do.
void observer_begin_declared_ring_off(zend_execute_data* frame) {
    if (__builtin_expect((frame->func->common.fn_flags & ZEND_ACC_CLOSURE) != 0, 0)) shared_closure_begin(frame);
}

// After a bailout the engine ends the open calls before the shutdown functions run,
// without a return value and without an exception; the hook never saw those ends.
bool ended_by_bailout(const zval* return_value) {
    return return_value == nullptr && EG(exception) == nullptr;
}

void observer_end_closure(zend_execute_data* frame, zval* return_value) {
    if (ended_by_bailout(return_value)) return;
    trampoline_caller_end(frame);
}

// A bound function: its stub does the work. A closure made of it has a handler of its own
// and shares the function's handlers: its entry is given here, its tick by the stub.
void observer_begin_bound(zend_execute_data* frame) {
    if (__builtin_expect((frame->func->common.fn_flags & ZEND_ACC_CLOSURE) == 0, 1)) return;
    if (!internal_calls_watched()) return;
    watched_trampoline_caller_begin(frame);
    rules_internal_flag_clear_before_call();
    push_internal_call(module_state(), frame);
}

// An internal function without a stub, or a closure made of one. Its end handler makes the
// engine link the frame: the link is marked and mended whether or not the call is watched.
void observer_begin_unbound(zend_execute_data* frame) {
    observed_frame_link_mark(frame);
    if (!internal_calls_watched()) return;
    watched_trampoline_caller_begin(frame);
    rules_internal_flag_clear_before_call();
    push_internal_call(module_state(), frame);
}

void observer_end_unbound(zend_execute_data* frame, zval* return_value) {
    observed_frame_link_mend(frame);
    if (ended_by_bailout(return_value) || !internal_calls_watched()) return;
    internal_call_ticked();
    watched_trampoline_caller_end(frame);
}

// 1 when the function's own handler is a stub; a closure made of a function is looked up
// by its name (only functions of the function table are bound).
bool bound_function(const zend_function* function) {
    if (handler_is_stub(reinterpret_cast<const void*>(function->internal_function.handler))) return true;
    if ((function->common.fn_flags & ZEND_ACC_CLOSURE) == 0 || function->common.scope != nullptr ||
        function->common.function_name == nullptr)
        return false;
    zend_string* key = zend_string_tolower(function->common.function_name);
    const auto* original = static_cast<const zend_function*>(zend_hash_find_ptr(CG(function_table), key));
    zend_string_release(key);
    return original != nullptr && original->type == ZEND_INTERNAL_FUNCTION &&
           handler_is_stub(reinterpret_cast<const void*>(original->internal_function.handler));
}

zend_observer_fcall_handlers observer_fcall_init(zend_execute_data* frame) {
    const zend_function* function = frame->func;
    if (!g_observer_registered || function == nullptr) return {nullptr, nullptr};
    if (function->type == ZEND_INTERNAL_FUNCTION) {
        if (!module_state()->engine_hooks_installed) return {nullptr, nullptr};
        if (bound_function(function)) return {observer_begin_bound, nullptr};
        return {observer_begin_unbound, observer_end_unbound};
    }
    if (!ZEND_USER_CODE(function->type) || function->common.function_name == nullptr) return {nullptr, nullptr};
    // A closure's end handler gives the tick of the trampoline that called it.
    if (function->common.fn_flags & ZEND_ACC_CLOSURE) {
        if (!g_observer_ring_on && !module_state()->engine_hooks_installed) return {nullptr, nullptr};
        return {user_closure_begin, observer_end_closure};
    }
    // No end handler: without one the engine keeps no observed-frame chain per call.
    if (!g_observer_ring_on) {
        if (!module_state()->engine_hooks_installed) return {nullptr, nullptr};
        return {observer_begin_declared_ring_off, nullptr};
    }
    return {observer_begin_declared, nullptr};
}

void execute_passthrough(zend_execute_data* frame) {
    call_stack_guard_check();
    g_saved_execute_ex(frame);
}

func_hook_slot* include_record(int kind) {
    switch (kind) {
        case kIncludeKindRequire: return pseudo_record(kPseudoRequire);
        case kIncludeKindRequireOnce: return pseudo_record(kPseudoRequireOnce);
        case kIncludeKindIncludeOnce: return pseudo_record(kPseudoIncludeOnce);
        default: return pseudo_record(kPseudoInclude);
    }
}

// A judged pseudo call (inclusion or eval) with the argument slots already filled.
int decide_pseudo_call(func_hook_slot* record, uint64_t* start) {
    HookFrame hook_frame;
    hook_frame_link(&hook_frame);
    int code = decide_internal_call(record, *start, 0);
    call_ring()->cached_hash = 0;
    hook_frame_unlink(&hook_frame);
    timing_add_module_time(start);
    return code;
}

zend_op_array* compile_file_hook(zend_file_handle* handle, int type) {
    uint64_t start = 0;
    timing_start(&start);
    func_hook_slot* record = include_record(current_include_kind());
    if (!module_state()->request_active || !record->traced) return g_saved_compile_file(handle, type);
    // The request's first script is compiled before any file runs: it is no inclusion.
    const char* executing = zend_get_executed_filename();
    if (executing != nullptr && strcmp(executing, "[no active file]") == 0) return g_saved_compile_file(handle, type);

    memory_check_sample();
    call_arg_reset();
    const zend_string* path = handle->opened_path != nullptr ? handle->opened_path : handle->filename;
    if (path != nullptr && ZSTR_LEN(path) > 0)
        call_arg_add(ZSTR_VAL(path), static_cast<int32_t>(ZSTR_LEN(path) > INT32_MAX ? INT32_MAX : ZSTR_LEN(path)));
    const char* debug_path = module_settings()->path_to_debug_v1;
    if (debug_path != nullptr) debug_log_call_args(record->name, debug_path);
    if (decide_pseudo_call(record, &start) != kDecisionBlock) return g_saved_compile_file(handle, type);
    // Fail as for a file that cannot be opened: include warns and returns false, require
    // ends the script. The engine's own message, unless a rule's action already threw.
    if (EG(exception) == nullptr)
        zend_message_dispatcher(type == ZEND_REQUIRE ? ZMSG_FAILED_REQUIRE_FOPEN : ZMSG_FAILED_INCLUDE_FOPEN,
                                ZSTR_VAL(handle->filename));
    return nullptr;
}

zend_op_array* compile_string_hook(zend_string* source, const char* file_name, zend_compile_position position) {
    uint64_t start = 0;
    timing_start(&start);
    func_hook_slot* record = pseudo_record(kPseudoEval);
    const ModuleState* state = module_state();
    if (!state->request_active || !record->traced) return g_saved_compile_string(source, file_name, position);

    memory_check_sample();
    const char* debug_path = module_settings()->path_to_debug_v1;
    if (debug_path != nullptr) debug_log(debug_path, kDebugLogLine, "EVAL HOOK: eval");
    call_arg_reset();
    if (state->eval_hooked) {
        // The whole source: a zero byte in a leading comment must not hide the code after it.
        zval text;
        ZVAL_STR(&text, source);
        int code = kDecisionNone;
        if (zval_to_call_args(&text, "eval") == 0) code = decide_pseudo_call(record, &start);
        else timing_add_module_time(&start);
        if (code == kDecisionBlock) return nullptr;
    } else if (state->resource_slot != kNoResourceSlot) {
        PseudoCallDescriptor* pseudo = record->pseudo;
        ring_push(call_ring(), kRingKindPseudo, 1, pseudo->ring_name, pseudo->ring_name_length, nullptr, 0,
                  &pseudo->element_hash_cache);
        timing_add_module_time(&start);
    }
    return g_saved_compile_string(source, file_name, position);
}

// Closure::__invoke on a generator closure only creates the generator and runs none of
// its body. The observer never sees that call (the closure's handlers run at each
// resumption, not under the trampoline), so with the execute hook it enters nothing either:
// one script, one chain in both modes.
bool invoke_creates_generator(const zend_execute_data* frame) {
    const zend_function* function = frame->func;
    if (__builtin_expect((function->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) == 0, 1)) return false;
    if (function->common.scope != zend_ce_closure || Z_TYPE(frame->This) != IS_OBJECT) return false;
    const zend_function* closure = zend_get_closure_method_def(Z_OBJ(frame->This));
    return closure->type == ZEND_USER_FUNCTION && (closure->common.fn_flags & ZEND_ACC_GENERATOR) != 0;
}

// An internal call that no stub enters: its ring entry before, its tick after. A closure
// made of a bound function calls the stub, which ticks.
__attribute__((noinline)) void unbound_internal_call(zend_execute_data* frame, zval* return_value) {
    const ModuleState* state = module_state();
    if (!state->request_active || g_own_call_depth > 0 || invoke_creates_generator(frame)) {
        g_saved_execute_internal(frame, return_value);
        return;
    }
    rules_internal_flag_clear_before_call();
    push_internal_call(state, frame);
    const bool stub_ticks = (frame->func->common.fn_flags & ZEND_ACC_CLOSURE) && bound_function(frame->func);
    const bool frees_its_function = (frame->func->common.fn_flags & ZEND_ACC_CALL_VIA_TRAMPOLINE) != 0;
    g_saved_execute_internal(frame, return_value);
    if (stub_ticks) return;
    if (!frees_its_function) {
        internal_call_ticked();
        return;
    }
    // A trampoline's handler frees the trampoline's function (Closure::__invoke does): the
    // tick's debug line names the caller rather than read the freed function.
    zend_execute_data* current = EG(current_execute_data);
    EG(current_execute_data) = frame->prev_execute_data;
    internal_call_ticked();
    EG(current_execute_data) = current;
}

// Placed only without the observer: while any internal-execute function is set, the engine
// compiles internal calls as generic calls. A bound function's stub does all of its call's
// work (the ring entry, the decision and the tick), so its calls only pass through: to the
// handler itself, or to the internal-execute function of another extension placed before.
void execute_internal_hook(zend_execute_data* frame, zval* return_value) {
    zif_handler handler = frame->func->internal_function.handler;
    if (__builtin_expect(handler_is_stub(reinterpret_cast<const void*>(handler)), 1)) {
        handler(frame, return_value);
        return;
    }
    unbound_internal_call(frame, return_value);
}

void execute_internal_hook_chained(zend_execute_data* frame, zval* return_value) {
    if (__builtin_expect(handler_is_stub(reinterpret_cast<const void*>(frame->func->internal_function.handler)), 1)) {
        g_saved_execute_internal(frame, return_value);
        return;
    }
    unbound_internal_call(frame, return_value);
}

void execute_ex_hook(zend_execute_data* frame) {
    call_stack_guard_check();
    const zend_function* function = frame->func;
    if (module_state()->resource_slot != kNoResourceSlot && function != nullptr && ZEND_USER_CODE(function->type) &&
        function->common.function_name != nullptr && !runs_no_body(frame))
        push_user_call(frame);
    g_saved_execute_ex_of_hook(frame);
}

}  // namespace

int is_loader_name(const char* text) {
    if (text == nullptr) return 0;
    return contains_nocase(text, "ioncube") || contains_nocase(text, "sourceguardian") ||
                   contains_nocase(text, "source guardian")
               ? 1
               : 0;
}

int loader_is_loaded() {
    zend_llist_position position;
    for (auto* extension = static_cast<zend_extension*>(zend_llist_get_first_ex(&zend_extensions, &position));
         extension != nullptr;
         extension = static_cast<zend_extension*>(zend_llist_get_next_ex(&zend_extensions, &position))) {
        if (is_loader_name(extension->name)) return 1;
    }
    void* entry;
    ZEND_HASH_FOREACH_PTR(&module_registry, entry) {
        if (is_loader_name(static_cast<zend_module_entry*>(entry)->name)) return 1;
    }
    ZEND_HASH_FOREACH_END();
    return 0;
}

void engine_call_unrecorded(zend_function* function, zval* return_value, uint32_t count, zval* params) {
    if (function == nullptr || function->type != ZEND_INTERNAL_FUNCTION) return;
    // A copy with the function's own handler, so no stub judges or enters the call, and
    // without the function's run-time cache: the observer keeps its handlers there and
    // skips a function without one. Sharing it would let the observer choose the
    // function's handlers for the whole request from this copy.
    zend_internal_function direct = function->internal_function;
    direct.handler = hook_original_handler(function);
    if (direct.handler == nullptr) return;
    ZEND_MAP_PTR_INIT(direct.run_time_cache, nullptr);
    ++g_own_call_depth;
    zend_try {
        zend_call_known_function(reinterpret_cast<zend_function*>(&direct), nullptr, nullptr, return_value, count,
                                 params, nullptr);
    } zend_catch {
        // A fatal error inside ends the request by a long jump: the mark must not outlive
        // it, or the hook would stop recording for the rest of the process.
        --g_own_call_depth;
        zend_bailout();
    } zend_end_try();
    --g_own_call_depth;
}

int observer_register() {
    call_ring_set_function_texts(function_ring_texts);
    zend_observer_fcall_register(observer_fcall_init);
    g_observer_registered = 1;
    return 1;
}

void observer_ring_update() {
    const ModuleState* state = module_state();
    g_observer_ring_on = g_observer_registered && module_settings()->use_zend_observer &&
                         state->engine_hooks_installed && state->rules_loaded &&
                         state->resource_slot != kNoResourceSlot;
}

int observer_active() {
    return g_observer_registered;
}

void execute_passthrough_install() {
    g_saved_execute_ex = zend_execute_ex;
    zend_execute_ex = execute_passthrough;
}

void execute_passthrough_remove() {
    if (zend_execute_ex == execute_passthrough) zend_execute_ex = g_saved_execute_ex;
}

void engine_hooks_install(int with_execute_hook) {
    if (g_request_hooks_installed) return;
    g_saved_compile_file = zend_compile_file;
    zend_compile_file = compile_file_hook;
    g_saved_compile_string = zend_compile_string;
    zend_compile_string = compile_string_hook;
    if (!g_observer_registered && !g_internal_hook_placed) {
        g_saved_execute_internal = zend_execute_internal != nullptr ? zend_execute_internal : execute_internal;
        zend_execute_internal =
            g_saved_execute_internal == execute_internal ? execute_internal_hook : execute_internal_hook_chained;
        g_internal_hook_placed = 1;
    }
    if (with_execute_hook && !g_execute_hook_installed) {
        g_saved_execute_ex_of_hook = zend_execute_ex;
        zend_execute_ex = execute_ex_hook;
        g_execute_hook_installed = 1;
    }
    g_request_hooks_installed = 1;
}

void engine_hooks_remove() {
    if (!g_request_hooks_installed) return;
    // Another extension that placed its execute function over the module's calls the
    // module's through its own saved pointer: that chain stays whole, with the module's
    // hook in it, and a later install must not place the hook a second time.
    if (g_execute_hook_installed && zend_execute_ex == execute_ex_hook) {
        zend_execute_ex = g_saved_execute_ex_of_hook;
        g_execute_hook_installed = 0;
    }
    if (g_internal_hook_placed &&
        (zend_execute_internal == execute_internal_hook || zend_execute_internal == execute_internal_hook_chained)) {
        // The engine calls the plain internal executor when no hook is set.
        zend_execute_internal = g_saved_execute_internal == execute_internal ? nullptr : g_saved_execute_internal;
        g_internal_hook_placed = 0;
    }
    zend_compile_string = g_saved_compile_string;
    zend_compile_file = g_saved_compile_file;
    g_request_hooks_installed = 0;
}
