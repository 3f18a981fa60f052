// Request end: per-request state cleared, the optional result event, statistics.
// It runs as PHP's post-deactivation step of the module (see request_shutdown).
#include <cstdio>
#include <cstring>

#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/debug_log.h"
#include "engine/report_strings.h"
#include "engine/script_rules.h"
#include "engine/server_vars.h"
#include "engine/timing.h"
#include "module/call_ring.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/crash_recognizer.h"
#include "module/module_settings.h"
#include "module/recognizer_report.h"
#include "module/php/call_decision.h"
#include "module/php/event_writer.h"
#include "module/php/function_binding.h"
#include "module/php/module_seams.h"
#include "module/php/module_state.h"
#include "module/php/request_lifecycle.h"
#include "module/socket_client.h"

namespace {

constexpr size_t kStatsTextSize = 8192;
constexpr int kResultRecognizer = 2;

float seconds_of(uint64_t nanoseconds) {
    return static_cast<float>(nanoseconds) / 1e9f;
}

// "id-seconds," for every slot, cut at the buffer.
void timing_list(char* out, size_t size, const TimingSlot* (*at)(int32_t), uint32_t count) {
    size_t used = 0;
    out[0] = '\0';
    for (uint32_t i = 0; i < count && used + 1 < size; ++i) {
        const TimingSlot* slot = at(static_cast<int32_t>(i));
        if (slot == nullptr) continue;
        int n =
            snprintf(out + used, size - used, "%d-%f,", static_cast<int>(slot->id), seconds_of(slot->nanos));
        if (n < 0) break;
        used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    }
}

void write_stats_text(const ModuleSettings* settings, const RequestFields* fields) {
    static char rules[kStatsTextSize];
    static char points[kStatsTextSize];
    static char text[kStatsTextSize];
    timing_list(rules, sizeof rules, timing_rules_at, timing_rules_count());
    timing_list(points, sizeof points, timing_points_at, timing_points_count());
    snprintf(text, sizeof text, "url:%s\nmethod:%s\npath:%s\nall:%f\ntv:%f\nrules:%s\ndbgrules:%s\n\n",
             fields->query_string, fields->method, fields->script_path, seconds_of(timing_total_time()),
             seconds_of(timing_module_time()), rules, points);
    debug_log(settings->path_to_debug_stats, kDebugLogLine, "%s", text);
}

void send_stats_message(const ModuleSettings* settings, const RequestFields* fields) {
    const ApplicationIds* ids = module_application_ids();
    size_t length = 0;
    unsigned char* message = build_stats_message(fields->script_path, fields->query_string, fields->method,
                                                 ids->application_id, ids->instance_id, &length);
    if (message == nullptr) return;
    send_once_to_socket(socket_slot(kSocketStatistics), message, length, settings->path_to_debug_stats,
                        settings->buffer_size, settings->connect_timeout);
    free(message);
}

void statistics() {
    const ModuleSettings* settings = module_settings();
    const RequestFields* fields = request_fields();
    int32_t method = settings->send_statistics_method;
    if (timing_rules_count() == 0 && (timing_points_count() == 0 || method == kStatsMethodSampled)) return;
    if (fields->script_path[0] == '\0' || strcmp(fields->script_path, " (null)") == 0) return;
    if (settings->path_to_debug_stats == nullptr) return;
    if (method == kStatsMethodTextFile) {
        write_stats_text(settings, fields);
    } else if (method == kStatsMethodSampled || method == kStatsMethodEvery) {
        if (settings->statistics_flag && timing_total_time() >= timing_module_time())
            send_stats_message(settings, fields);
    }
}

// The request's facts end with it: an event after it names no script and no client.
void recognizer_request_forget() {
    RecognizerRequest* facts = recognizer_request();
    facts->client_address = nullptr;
    facts->script_path = nullptr;
}

}  // namespace

// Runs after the executor (PHP's post-deactivation step), not among the extensions'
// request-end handlers: user code runs after those (a session save handler's write, a
// user stream wrapper's stream_close when the resources are freed, the error handler of
// a warning raised then), and the write guard, the call ring that its open checks hash
// and the call protection stay in force until the last of it has run.
zend_result request_shutdown() {
    ModuleState* state = module_state();
    const ModuleSettings* settings = module_settings();
    // Watched streams are finished first: their events need the request's sockets and
    // environment, released below. Every stream of the request's resources was finished
    // at its close already.
    if (settings->old_write_intercept_at_start) stream_table_release();
    post_buffer_clear();
    if (!state->request_active) {
        crash_handler_remove();
        recognizer_request_forget();
        return SUCCESS;
    }
    hook_clear_attachments();
    state->request_active = 0;
    plain_calls_update();
    rules_clear_current_script();

    if (settings->send_on_shutdown && state->rules_loaded) {
        RecognizerResult result{};
        result.recognizer_id = kResultRecognizer;
        write_event("result", executing_file_name(), call_trace_text(), 0, nullptr, result);
        report_strings_clear();
    }
    event_output_request_end();
    client_address_forget();
    if (state->rules_loaded) {
        rules_script_cache_free();
        server_vars_free();
    }
    uint64_t start = state->request_start_ns;
    timing_add_total_time(&start);
    if (state->rules_loaded && settings->send_statistics) statistics();
    crash_handler_remove();
    recognizer_request_forget();
    // Entries may point into this request's memory; the next request hashes its own calls.
    call_ring_clear(call_ring());
    return SUCCESS;
}
