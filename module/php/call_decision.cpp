#include "module/php/call_decision.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "engine/call_args.h"
#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/debug_log.h"
#include "engine/rules_result_filters.h"
#include "engine/rules_v1_match.h"
#include "engine/rules_v2_match.h"
#include "engine/rules_whitelist.h"
#include "engine/timing.h"
#include "engine/write_text_checks.h"
#include "module/call_ring.h"
#include "module/event_outputs.h"
#include "module/hashdb/hdb.h"
#include "module/hdb_results.h"
#include "module/module_settings.h"
#include "module/oom_recognizer.h"
#include "module/php/call_args_php.h"
#include "module/php/event_writer.h"
#include "module/php/module_seams.h"
#include "module/php/module_state.h"
#include "module/php/ring_entry_texts.h"
#include "module/php/running_script.h"
#include "module/thread_rng.h"

namespace {

constexpr size_t kCapturedSqlSize = 8192;
constexpr size_t kSqlMinLength = 7;  // a statement of 6 bytes or fewer is never captured
constexpr uint64_t kMemoryLimitMargin = 32767;
constexpr uint32_t kHdbBitBlack = 0;
constexpr uint32_t kHdbBitGrey = 16;
constexpr uint32_t kHdbBitEf1 = 17;
constexpr uint32_t kHdbBitBlackUrl = 18;

// The settings live at a fixed place; read on every hooked call without a call.
ModuleSettings* const g_settings = module_settings();

struct CapturedSql {
    char text[kCapturedSqlSize];
    size_t length;
    int truncated;
    int captured;
};
thread_local CapturedSql t_sql;


FlowInfo chain_flow() {
    CallRing* ring = call_ring();
    call_chain_hash(ring, call_flow_texts());
    FlowInfo flow;
    flow_info_fill(&flow, ring, call_flow_texts(), user_calls_flag());
    return flow;
}

// The rule report: action by mode and cap, event, kill.
int report_rule(func_hook_slot* record, RecognizerResult* result, uint64_t* timer) {
    FlowInfo flow = chain_flow();
    timing_add_module_time(timer);
    const char* trace = call_trace_text();
    const char* file = executing_file_name();
    int32_t mode = module_effective_mode();
    if (mode > kModeKill) return kDecisionNone;
    int32_t action = action_by_cap(rules_action_filter(result, mode), result->cap);
    result->flag = action;
    write_event(record->name, file, trace, 0, &flow, *result);
    if (action == kDecisionKill && result->cap == kCapNone) kill_after_warning(file);
    return action;
}

bool sql_capture_applies(const func_hook_slot* record, int from_stub, const zend_execute_data* frame) {
    const ModuleSettings* settings = module_settings();
    if (!settings->db_sql_scan || !record->database_function || !from_stub) return false;
    if (module_configured_mode() == kModeDisabled || settings->db_sql_capture_bytes <= 0) return false;
    if (event_output_log_type() == kLogSocket && event_output_db_socket_path() == nullptr) return false;
    return frame != nullptr && ZEND_CALL_NUM_ARGS(frame) >= 1;
}

// Captures the first obfuscated database-write statement among the arguments and
// reports it to the database socket; the code it leaves is the report's.
int sql_capture(func_hook_slot* record, zend_execute_data* frame, uint64_t* timer, int code) {
    uint32_t count = ZEND_CALL_NUM_ARGS(frame);
    for (uint32_t i = 1; i <= count; ++i) {
        zval* argument = ZEND_CALL_ARG(frame, i);
        ZVAL_DEREF(argument);
        if (Z_TYPE_P(argument) != IS_STRING || Z_STRLEN_P(argument) < kSqlMinLength) continue;
        const char* text = Z_STRVAL_P(argument);
        size_t length = Z_STRLEN_P(argument);
        if (!sql_is_write_statement(text, length) || !looks_obfuscated(text, length)) continue;

        size_t limit = static_cast<size_t>(module_settings()->db_sql_capture_bytes);
        if (limit > kCapturedSqlSize) limit = kCapturedSqlSize;
        size_t n = length < limit ? length : limit;
        memcpy(t_sql.text, text, n);
        t_sql.length = n;
        t_sql.truncated = n < length ? 1 : 0;
        t_sql.captured = 1;

        RecognizerResult result =
            found_result(kRecognizerInternal, kSqlWriteRuleId, "DB stored malware (SQL write)");
        code = report_rule(record, &result, timer);
        t_sql.captured = 0;
        break;
    }
    return code;
}

// Call chains of write and exec functions that no rule reported, against the database.
int hash_database_check(func_hook_slot* record, uint64_t* timer, int code) {
    const char* trace = call_trace_text();
    if (rules_fp_excluded(trace, static_cast<int>(call_trace_length()), 1)) return code;
    FlowInfo flow = chain_flow();
    const char* file = executing_file_name();
    const ModuleState* state = module_state();
    const ModuleSettings* settings = module_settings();

    const hdb_record_t* hit = nullptr;
    if (state->hdb != nullptr) {
        hdb_record_t key{};
        key.hash = call_ring()->cached_hash;
        key.ver = static_cast<uint16_t>(flow.user_calls);
        key.deep = static_cast<uint16_t>(flow.count);
        hit = hdb_lookup(state->hdb, &key);
    }
    RecognizerResult result{};
    if (hit == nullptr || hit->flags == 0 || settings->queue_hash_whitelist_all) {
        hdb_result_open_write(&result);
        result.flag = kActionLog;
        write_event(record->name, file, trace, 1, &flow, result);
        return code;
    }

    int32_t mode = module_effective_mode();
    unsigned hit_code = hdb_hit_code(hit->flags);
    uint32_t bit = hit_code & 0xff;
    if (bit == kHdbBitBlack || bit == kHdbBitEf1) {
        uint32_t rule = bit == kHdbBitBlack ? 77776 : 66667;
        int listed = rules_whitelist_has_id(rule);
        if (listed && !product_config()->log_whitelisted) return code;
        int log_only = mode == kModeLog || mode == kModeDisabled || listed;
        if (bit == kHdbBitBlack)
            hdb_result_hash(&result, hit_code, log_only);
        else
            hdb_result_ef1(&result, log_only);
    } else if (bit == kHdbBitBlackUrl) {
        hdb_result_black_url(&result);
    } else {
        // Bit 16 and every bit without a meaning of its own: a grey hit, always logged.
        hdb_result_hash(&result, hit_code, 1);
    }

    timing_add_module_time(timer);
    if (mode > kModeKill) {
        result.flag = kActionLog;
        write_event(record->name, file, trace, 0, &flow, result);
        return kDecisionLog;
    }
    int32_t action = rules_action_filter(&result, mode);
    result.flag = action;
    write_event(record->name, file, trace, 0, &flow, result);
    if (action == kDecisionKill) kill_after_warning(file);
    return action;
}

// The entry of a bound function's call. Records live as long as the module: the entry
// names the record, its texts are read only when a chain is hashed.
inline __attribute__((always_inline)) void push_bound_call(const func_hook_slot* record) {
    const zend_execute_data* frame = EG(current_execute_data);
    ring_push_record(call_ring(), frame != nullptr ? ZEND_CALL_NUM_ARGS(frame) : 0, record);
}

void push_ring_entry(func_hook_slot* record) {
    if (record->pseudo != nullptr) {
        PseudoCallDescriptor* pseudo = record->pseudo;
        ring_push(call_ring(), kRingKindPseudo, 1, pseudo->ring_name, pseudo->ring_name_length, nullptr, 0,
                  &pseudo->element_hash_cache);
        return;
    }
    push_bound_call(record);
}

// The judged part of a decision: SQL capture, arguments, rule match, hash database.
__attribute__((noinline)) int decide_judged_call(func_hook_slot* record, uint64_t timer, int from_stub) {
    int code = kDecisionNone;
    zend_execute_data* frame = EG(current_execute_data);
    if (record->database_function && sql_capture_applies(record, from_stub, frame))
        code = sql_capture(record, frame, &timer, code);

    if (!record->write_logger && !record->traced && record->v2_function_record == nullptr) return code;
    const ModuleSettings* settings = g_settings;
    if (settings->path_to_debug_v1 != nullptr)
        debug_log(settings->path_to_debug_v1, kDebugLogLine, "INTERN HOOK: %s", record->name);

    g_hook_frame_top->decided = 1;
    rules_internal_flag_clear();
    rules_set_current_script(executing_file_name(), nullptr, 0);

    char category[kCategoryRecordSize] = {0, 0, 0};
    int flags = 0;
    if (record->has_category) {
        memcpy(category, record->category, sizeof category);
        flags = record->category_flags;
    }
    if (from_stub && (flags != 0 || record->write_logger)) {
        collect_call_args(record->name);
        if (settings->path_to_debug_v1 != nullptr)
            debug_log_call_args(record->name, settings->path_to_debug_v1);
    }

    if (record->traced) {
        if (record->v2_function_record == nullptr) rules_mark_trace_letter(&category[0], flags);
        call_trace_push(category[0]);
        bool handled = false;
        if (category[1] == 'd' && module_configured_mode() != kModeDisabled) {
            RecognizerResult result;
            recognizer_result_clear(&result);
            char* trace = call_trace_writable_text();
            int length = static_cast<int>(call_trace_length());
            if (record->v2_function_record != nullptr)
                rules_v2_evaluate(&result, record->v2_function_record, trace, length, settings->check_mode,
                                  settings->enabled_group);
            else
                rules_v1_evaluate(&result, record->name, trace, length, settings->check_mode,
                                  settings->enabled_group);
            if (result.found &&
                rules_readonly_exempt(record->name, category[0], result.recognizer_id, result.sub_id) == 0) {
                code = report_rule(record, &result, &timer);
                handled = true;
            }
        }
        if ((!record->write_logger && !record->curl) || handled) return code;
    } else {
        call_trace_tick();
        if (!record->write_logger && !record->curl) return code;
    }
    return hash_database_check(record, &timer, code);
}

// Whether rules are attached to the record: its calls are judged, not only entered.
inline bool record_has_rules(const func_hook_slot* record) {
    return record->has_rules != 0;
}

// The ring entry and the test for attached rules; in line in the stubs' common entry,
// which runs on every call of a bound function.
inline __attribute__((always_inline)) int decide_call(func_hook_slot* record, uint64_t timer, int from_stub) {
    const ModuleState* state = module_state();
    if (!state->request_active || g_hook_frame_top == nullptr) return kDecisionNone;
    if (state->resource_slot != kNoResourceSlot && !record->no_ring) push_ring_entry(record);
    // A function without rules ends here: the rest stays out of line, off the common path.
    if (!record_has_rules(record)) return kDecisionNone;
    return decide_judged_call(record, timer, from_stub);
}

}  // namespace

HookFrame* g_hook_frame_top = nullptr;
int g_plain_calls = 0;
const char* const* const g_debug_path = &module_settings()->path_to_debug_v1;

int32_t user_calls_flag() {
    const ModuleState* state = module_state();
    if (state->observer_at_start) return module_settings()->use_zend_observer ? 0 : 1;
    return state->jit_mode_at_start ? 1 : 0;
}

int32_t action_by_cap(int32_t base_action, int32_t cap) {
    if (cap == kCapAtMostBlock) return base_action > kActionBlock ? kActionBlock : base_action;
    if (cap == kCapLogOnly) return base_action > kActionLog ? kActionLog : base_action;
    return base_action;
}

RecognizerResult found_result(int32_t recognizer_id, int32_t rule_id, const char* description) {
    RecognizerResult result{};
    result.found = 1;
    result.recognizer_id = recognizer_id;
    result.sub_id = rule_id;
    result.description = description;
    result.recognizer_name =
        recognizer_id == kRecognizerInternal ? kInternalRecognizerName : kCommonRecognizerName;
    result.cap = kCapNone;
    return result;
}

const char* executing_file_name() {
    if (!zend_is_executing()) return nullptr;
    return zend_get_executed_filename();
}

void kill_after_warning(const char* script) {
    if (module_settings()->report_on_kill)
        php_error_docref(nullptr, E_WARNING, "PHP script %s was killed by tavrin",
                         script ? script : "[no name]");
    kill(getpid(), SIGKILL);
}

// The whole entry: timing, memory sampling, a hook frame around the decision.
__attribute__((noinline)) static void trampoline_entry_full(zend_execute_data* frame, zval* return_value,
                                                     func_hook_slot* record, bool ticks) {
    uint64_t start = 0;
    // The clock is read only while the request times its calls.
    const int timed = timing_on();
    if (timed) timing_start(&start);
    call_arg_reset();
    if (g_settings->memory_limit_ratio > 0.0) memory_check_sample();
    if (ticks) rules_internal_flag_clear_before_call();
    HookFrame hook_frame;
    hook_frame_link(&hook_frame);
    int code = decide_call(record, start, 1);
    hook_frame_unlink(&hook_frame);
    if (timed) timing_add_module_time(&start);
    if (code != kDecisionBlock) record->saved_handler(frame, return_value);
    if (ticks) internal_call_ticked();
}

// Every call of a bound function arrives here from its stub. Every internal call of an
// active request ticks the call trace once it returned: the stub is the call's only layer
// and ticks it. A closure made of a bound function has a handler of its own that calls
// the stub: the internal-execute hook or the observer enters that call into the ring and
// leaves its tick to the stub.
extern "C" void trampoline_entry(zend_execute_data* frame, zval* return_value, func_hook_slot* record) {
    const ModuleState* state = module_state();
    // The common call (request start tells whether this request has it): an active request
    // with the hooks in place, no timing, no memory sampling, no debug log, and a function
    // without rules, whose decision is the ring entry alone (no hook frame: only a judged
    // call marks one).
    if (__builtin_expect(!g_plain_calls || !state->request_active || record_has_rules(record), 0)) {
        trampoline_entry_full(frame, return_value, record, state->request_active && state->engine_hooks_installed);
        return;
    }
    call_arg_reset();
    // A stub's record is never a pseudo record.
    if (!record->no_ring) push_bound_call(record);
    rules_internal_flag_clear_before_call();
    record->saved_handler(frame, return_value);
    call_trace_tick();
}

void plain_calls_update() {
    const ModuleState* state = module_state();
    g_plain_calls = state->request_active && state->engine_hooks_installed &&
                    state->resource_slot != kNoResourceSlot && !timing_on() &&
                    !(g_settings->memory_limit_ratio > 0.0) && g_settings->path_to_debug_v1 == nullptr;
}

void internal_call_debug_line() {
    const char* debug_path = g_settings->path_to_debug_v1;
    if (debug_path != nullptr) debug_log(debug_path, kDebugLogLine, "INTERN HOOK: %s", active_function_text());
}

int decide_internal_call(func_hook_slot* record, uint64_t timer, int from_stub) {
    return decide_call(record, timer, from_stub);
}

void memory_check_sample() {
    const ModuleSettings* settings = module_settings();
    if (!(settings->memory_limit_ratio > 0.0)) return;
    uint64_t limit = module_state()->memory_limit;
    if (limit == kMemoryUnlimited) return;
    uint64_t usage = zend_memory_usage(1);
    auto threshold = static_cast<uint64_t>(settings->memory_limit_ratio * static_cast<double>(limit));
    if (usage <= threshold || usage >= limit || limit - usage <= kMemoryLimitMargin) return;
    if (oom_reported()) return;
    uint64_t draw = 0;
    if (!thread_rng_next(&draw)) return;
    if (draw % kThreadRngPickModulus == kThreadRngPickValue) oom_report(static_cast<int64_t>(usage), static_cast<int64_t>(threshold));
}

const char* captured_sql_take(size_t* length, int* truncated) {
    if (!t_sql.captured) {
        *length = 0;
        *truncated = 0;
        return nullptr;
    }
    t_sql.captured = 0;
    *length = t_sql.length;
    *truncated = t_sql.truncated;
    return t_sql.text;
}

void captured_sql_forget() {
    t_sql.captured = 0;
}
