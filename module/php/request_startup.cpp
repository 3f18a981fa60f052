// Request start: the reload step (configuration, settings, rule sets), the per-request
// state, the request environment and the checks of the script before it runs.
#include <cctype>
#include <cstring>

#include "engine/admin_regex.h"
#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/report_strings.h"
#include "engine/rules_load.h"
#include "engine/rules_result_filters.h"
#include "engine/rules_v2_match.h"
#include "engine/rules_whitelist.h"
#include "engine/timing.h"
#include "module/call_ring.h"
#include "module/config_ini.h"
#include "module/crash_recognizer.h"
#include "module/event_outputs.h"
#include "module/hashdb/hdb.h"
#include "engine/vexa_paths.h"
#include "module/module_paths.h"
#include "module/module_settings.h"
#include "module/oom_recognizer.h"
#include "module/recognizer_report.h"
#include "module/php/call_decision.h"
#include "module/php/call_stack_guard.h"
#include "module/php/engine_hooks.h"
#include "module/php/event_writer.h"
#include "module/php/function_binding.h"
#include "module/php/module_lifecycle.h"
#include "module/php/module_seams.h"
#include "module/php/module_state.h"
#include "module/php/request_lifecycle.h"
#include "module/thread_rng.h"

namespace {

// Stop ends request start early, Loaded says rule_load has already started the statistics, and
// Continue goes on with whatever rules are loaded.
enum ReloadOutcome { kReloadStop, kReloadLoaded, kReloadContinue };

constexpr uint32_t kPointRequestStart = 801;
constexpr uint32_t kPointRuleLoad = 802;
constexpr uint32_t kPointStartupReport = 803;
constexpr uint32_t kPointEnvironment = 804;
constexpr uint32_t kPointAdminRegex = 805;
constexpr uint32_t kPointDangerousFile = 806;
constexpr uint32_t kPointInternalCheck = 807;
constexpr uint32_t kDangerousFileRule = 11001;
constexpr size_t kMemoryLimitTextSize = 64;

// Same order as WatchedFile: one index picks both the path and its change stamp.
const char* const kWatchedPaths[kWatchedFileCount] = {
    kModuleIniPath,
    VEXA_DATA_DIR VEXA_RULES_STORAGE_FILE,
    VEXA_DATA_DIR VEXA_RULES_WHITELIST_FILE,
    VEXA_COMPILED_RULES_DIR VEXA_AUTORULES_LIST_FILE,
    VEXA_DATA_DIR VEXA_RULES_V2_FILE,
    VEXA_HASH_DB_PATH,
};

void copy_field(char* out, const char* value, const char* absent) {
    const char* text = value != nullptr ? value : absent;
    size_t n = strnlen(text, kRequestFieldSize - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

void copy_request_fields() {
    RequestFields* fields = request_fields();
    // Request end compares the script path with this exact text, leading space included, to skip
    // statistics for a request without a script. Change both together.
    copy_field(fields->script_path, SG(request_info).path_translated, " (null)");
    copy_field(fields->query_string, SG(request_info).query_string, "NULL");
    copy_field(fields->method, SG(request_info).request_method, "NULL");
}

// Runs once in a request that gets this far: from rule_load before the rules are read, so that the
// load itself is timed, or from request_startup when nothing was loaded.
void start_statistics() {
    ModuleSettings* settings = module_settings();
    // With the sampled method each request draws anew whether it is measured; the other methods
    // leave the flag as the settings have it.
    if (settings->send_statistics && settings->send_statistics_method == kStatsMethodSampled)
        settings->statistics_flag = thread_rng_pick();
    timing_enable(settings->send_statistics, settings->statistics_flag);
    timing_reset();
    copy_request_fields();
}

void reread_memory_limit() {
    oom_reported_reset();
    const char* text =
        zend_ini_string_ex(const_cast<char*>("memory_limit"), sizeof "memory_limit" - 1, 0, nullptr);
    if (text == nullptr || text[0] == '\0') return;
    char lower[kMemoryLimitTextSize];
    size_t n = 0;
    for (; text[n] != '\0' && n < sizeof lower - 1; ++n)
        lower[n] = static_cast<char>(tolower(static_cast<unsigned char>(text[n])));
    lower[n] = '\0';
    // Of the negative values just "-1" changes the limit; any other leaves the earlier one in
    // force.
    if (lower[0] == '-') {
        // The limit, not the ratio: module.ini is read after this and would set the
        // ratio again, leaving an unlimited process sampled against the default limit.
        if (strcmp(lower, "-1") == 0) module_state()->memory_limit = kMemoryUnlimited;
        return;
    }
    // An empty, zero or unreadable setting likewise keeps the earlier limit, so a bad value never
    // turns into kMemoryUnlimited, which is 0.
    int64_t value = config_size(lower);
    if (value > 0) module_state()->memory_limit = static_cast<uint64_t>(value);
}

// Does its work once: with rules_loaded cleared, later reloads that still find the module disabled
// return at the first test.
void disabled_path() {
    ModuleState* state = module_state();
    if (!state->rules_loaded) return;
    rules_unload();
    state->rules_loaded = 0;
    config_free();
    request_hooks_remove();
    event_output_reset();
    settings_reset();
    // The product configuration still says DISABLED; keeping its reading keeps the module
    // off at the next reload even when that configuration does not change again.
    product_config()->mode = kModeDisabled;
}

void failed_load_path() {
    ModuleState* state = module_state();
    timing_enable(0, 0);
    rules_unload();
    state->rules_loaded = 0;
    request_hooks_remove();
    event_output_close_file();
    // Nothing is watched until a watched file changes.
    state->request_active = 0;
}

ReloadOutcome rule_load() {
    ModuleState* state = module_state();
    const ModuleSettings* settings = module_settings();
    // Must come before the load, because it resets the timings; a reset afterwards would drop the
    // rule load point.
    start_statistics();
    uint64_t stage = 0;
    timing_start(&stage);
    RulesLoadOptions options{module_application_ids()->application_id};
    int result = rules_load(&options);
    timing_add_point(kPointRuleLoad, stage);
    if (result != kRulesLoadOk) {
        failed_load_path();
        return kReloadStop;
    }
    state->rules_loaded = 1;
    state->eval_hooked = rules_eval_is_hooked();
    if (settings->startup_report_sending && !state->startup_report_sent) {
        timing_start(&stage);
        send_startup_report();
        timing_add_point(kPointStartupReport, stage);
    }
    // Later rule loads find the flag set and keep the hooks and the hash database handle they
    // have.
    if (!state->engine_hooks_installed) {
        state->engine_hooks_installed = 1;
        // The execute hook is asked for just when no observer is active and the JIT mode noted at
        // module start is 0.
        engine_hooks_install(!observer_active() && !state->jit_mode_at_start);
        state->hdb = hdb_open(VEXA_HASH_DB_PATH);
    }
    return kReloadLoaded;
}

ReloadOutcome reload_step(uint64_t t0) {
    ModuleState* state = module_state();
    // Noted before any return below, so a reload that stops or fails also waits a full interval
    // before the next try.
    state->last_reload_ns = t0;
    reread_memory_limit();
    // The paths are worked out once and kept: user_path serves the configuration reload here,
    // base_path the admin regex reload in request_startup.
    if (state->user_path == nullptr) {
        const ApplicationIds* ids = module_application_ids();
        product_config_user_paths(module_settings()->use_application_id, ids->application_id,
                                  &state->user_path, &state->base_path);
    }
    int config_changed = yaml_configs_reload(state->user_path);
    // Checked at every reload, not only when the configuration changed: a module that is
    // off must stay off whatever else changes.
    if (module_configured_mode() == kModeDisabled && !product_config()->blamer) {
        // A disabled mode with blamer set does not come here and goes on loading rules, which is
        // why script_checks tests the mode again.
        disabled_path();
        return kReloadStop;
    }
    // Request end clears request_active, so finding it set together with loaded rules means an
    // active request has not ended yet; its rules are not replaced under it.
    if (state->request_active && state->rules_loaded) return kReloadStop;
    // Makes request end do its full cleanup even when no rules are loaded. failed_load_path takes
    // it back.
    state->request_active = 1;

    int ini_changed = file_changed(kWatchedPaths[kWatchModuleIni], &state->stamps[kWatchModuleIni]);
    int reread = config_changed || ini_changed;
    // A changed product configuration rereads module.ini too, even if module.ini itself is the
    // same as before.
    if (reread)
        module_settings_read(kModuleIniPath, module_settings(), module_application_ids(),
                             module_settings_hooks());
    // The loop does not stop at the first change: each file is tested against its stamp in the
    // same pass, so two files changed together lead to one rule load.
    int files_changed = 0;
    for (int i = kWatchModuleIni + 1; i < kWatchedFileCount; ++i)
        files_changed |= file_changed(kWatchedPaths[i], &state->stamps[i]);
    if (reread || files_changed) return rule_load();
    return kReloadContinue;
}

// A check of the script before it runs, reported under the event name.
void report_request_check(RecognizerResult* result, const char* event_name) {
    // The effective mode is used, so an unset mode of -1 is handled as log here.
    int32_t mode = module_effective_mode();
    int32_t base = rules_action_filter(result, mode);
    if (mode > kModeKill) return;
    // The cap may weaken the filtered action, and the event carries the action that results, not
    // the one the rule asked for.
    int32_t action = action_by_cap(base, result->cap);
    result->flag = action;
    const char* path = SG(request_info).path_translated;
    write_event(event_name, path, "A", 0, nullptr, *result);
    // Comes after write_event so that the event is written before the request is killed. A result
    // with any cap is reported but does not kill here.
    if (action == kActionKill && result->cap == kCapNone) kill_after_warning(path);
}

// Two independent checks: the list of dangerous files, then the internal rules. Whitelisting a
// rule's id silences that rule's report and, with it, its kill.
void script_checks() {
    const ModuleSettings* settings = module_settings();
    const char* path = SG(request_info).path_translated;
    uint64_t stage = 0;
    timing_start(&stage);
    if (path != nullptr && dangerlist_check_path(path) == 1 && !rules_whitelist_has_id(kDangerousFileRule)) {
        RecognizerResult result =
            found_result(kRecognizerCommon, kDangerousFileRule, "Standalone malware execution block");
        report_request_check(&result, "RINIT");
    }
    timing_add_point(kPointDangerousFile, stage);

    timing_start(&stage);
    // Needed although reload_step handles the disabled mode: with blamer set, a disabled module
    // still reaches this point.
    if (rules_storage_root() != nullptr && module_configured_mode() != kModeDisabled) {
        RecognizerResult result;
        recognizer_result_clear(&result);
        rules_evaluate_internal(&result, settings->check_mode, settings->enabled_group, path);
        if (result.found && !rules_whitelist_has_id(static_cast<uint32_t>(result.sub_id)))
            report_request_check(&result, "RINIT_EXCL");
    }
    timing_add_point(kPointInternalCheck, stage);
}

// Every return of request_startup passes through here. The hook updates also run after a stopped
// reload, since disabling or a failed load has just changed what they depend on. The ring is
// cleared last, so the script starts with an empty one.
void finish(uint64_t t0) {
    observer_ring_update();
    plain_calls_update();
    timing_add_point(kPointRequestStart, t0);
    timing_add_module_time(&t0);
    call_ring_clear(call_ring());
}

}  // namespace

// Clears what the last request left, runs the reload step when it is due, then prepares and checks
// the script if rules are loaded. It returns SUCCESS on every path, so a failed rule load does not
// fail the request.
zend_result request_startup(int /*type*/, int /*module_number*/) {
    ModuleState* state = module_state();
    ModuleSettings* settings = module_settings();
    // These resets stand before the first possible return, so even a request that stops early
    // carries no client address or SQL text from the one before.
    call_stack_guard_request_start();
    stats_request_begin();
    client_address_forget();
    captured_sql_forget();
    post_data_flag_clear();
    uint64_t t0 = 0;
    timing_now(&t0);
    // Request end measures the request's total time from this value.
    state->request_start_ns = t0;

    // With a last reload at 10 s and an interval of 5 s, a request at 14 s keeps what is loaded
    // and one at 15 s runs the reload step.
    ReloadOutcome outcome = kReloadContinue;
    // A last reload time of 0 means never reloaded, however long the system has been up.
    if (state->last_reload_ns == 0 ||
        t0 - state->last_reload_ns >= config_reload_interval_ns(settings->config_reload_sec))
        outcome = reload_step(t0);
    if (outcome == kReloadStop) {
        finish(t0);
        return SUCCESS;
    }
    // What the recognizers report about this request; the client address follows once gathered.
    RecognizerRequest* facts = recognizer_request();
    // The old pointer must not survive into this request: an event written before the environment
    // is gathered would name the wrong client.
    facts->client_address = nullptr;
    facts->script_path = SG(request_info).path_translated;
    // Installed before the test for loaded rules, so it also covers requests served without any;
    // request end removes it on both of its paths.
    if (settings->enable_segfault_handling) crash_handler_install(SG(request_info).path_translated);
    set_signature_count(static_cast<uint64_t>(rules_version()));
    set_hdb_version(state->hdb != nullptr ? hdb_created(state->hdb) : 0);
    if (!state->rules_loaded) {
        finish(t0);
        return SUCCESS;
    }
    // rule_load has already done this for a fresh load; a second start would draw the sample again
    // and wipe the load's timings.
    if (outcome != kReloadLoaded) start_statistics();

    uint64_t stage = 0;
    timing_start(&stage);
    // Request end clears the attachments, so the rules are attached to their functions again for
    // each request.
    rules_enum_functions(hook_attach_rules, nullptr);
    report_strings_clear();
    call_trace_begin(static_cast<uint64_t>(settings->skip_anyop_number));
    // Tests the same setting as request end does before it releases the table; the two conditions
    // must stay alike.
    if (settings->old_write_intercept_at_start) stream_table_create();
    gather_request_env();
    recognizer_request()->client_address = client_address();
    // reload_step sets this too, but it is skipped between reloads, and request end has cleared
    // the flag since.
    state->request_active = 1;
    timing_add_point(kPointEnvironment, stage);

    timing_start(&stage);
    admin_regex_reload(state->base_path);
    timing_add_point(kPointAdminRegex, stage);

    if (rules_storage_root() != nullptr)
        rules_set_current_script(SG(request_info).path_translated, nullptr, 1);
    // Stands after the environment and the current script are set, so that the checks and their
    // events can use both.
    script_checks();
    finish(t0);
    return SUCCESS;
}
