/*
 * Starts and stops the module within the PHP process. Startup resets the settings, wires the
 * callbacks, loads the configuration and from it picks one way to follow user code: the observer,
 * or the execute hooks when neither the observer nor JIT mode is on. It then installs the stream,
 * POST and function hooks. Shutdown puts the function handlers back first, sends the counters,
 * then releases rules, request hooks and paths. Flags in the shared module state record what was
 * installed, so that removal matches it.
 */
#include "module/php/module_lifecycle.h"

#include "engine/admin_regex.h"
#include "engine/rules_load.h"
#include "engine/rules_whitelist.h"
#include "engine/timing.h"
#include "module/config_ini.h"
#include "module/crash_recognizer.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/event_sources_engine.h"
#include "module/hashdb/hdb.h"
#include "module/module_paths.h"
#include "module/module_settings.h"
#include "module/recognizer_report.h"
#include "module/php/call_decision.h"
#include "module/php/call_stack_guard.h"
#include "module/php/engine_hooks.h"
#include "module/php/event_writer.h"
#include "module/php/function_binding.h"
#include "module/php/module_seams.h"
#include "module/php/module_state.h"
#include "module/socket_client.h"
#include "module/thread_rng.h"

namespace {

// The count must exceed this value: 99 packets send nothing, 100 do.
constexpr uint64_t kMonitoringPacketThreshold = 99;

// The module adds no php.ini directives; it registers an empty list with the engine.
PHP_INI_BEGIN()
PHP_INI_END()

void settings_warning(const char* message) {
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    php_error_docref(nullptr, E_WARNING, "%s", message);
}

void wire_settings_hooks() {
    ModuleSettingsHooks* hooks = module_settings_hooks();
    event_outputs_wire_settings(hooks);
    hooks->dangerlist_open = dangerlist_open;
    hooks->admin_regex_set_enabled = admin_regex_set_enabled;
    hooks->warning = settings_warning;
}

void install_event_sources() {
    event_sources sources = event_sources_from_engine();
    sources.rules_v2_active = rules_v2_active;
    sources.observer_registered = observer_active;
    sources.hdb_created = [](uint64_t* created) {
        // Returning 0 leaves the output untouched, which tells the reader that no database is
        // open.
        if (module_state()->hdb == nullptr) return 0;
        *created = module_state()->hdb_version;
        return 1;
    };
    sources.signature_count = [](uint64_t* count) {
        *count = module_state()->signature_count;
        return 1;
    };
    sources.sql_capture = [](size_t* length, int* truncated) { return captured_sql_take(length, truncated); };
    event_sources_install(&sources);
}

// The PHP that runs the module, which may be a newer release of the series it was built
// against: the engine's own PHP_VERSION constant, registered before any extension starts.
void keep_running_php_version() {
    // Falls back to the version the module was built for when the constant is absent or is not a
    // string.
    zval* version = zend_get_constant_str(ZEND_STRL("PHP_VERSION"));
    recognizer_set_php_version(version != nullptr && Z_TYPE_P(version) == IS_STRING ? Z_STRVAL_P(version)
                                                                                      : kVexaBuiltForPhpVersion);
}

void send_monitoring() {
    const ModuleSettings* settings = module_settings();
    if (stats_packets(1) <= kMonitoringPacketThreshold || settings->path_to_monitoring_socket == nullptr)
        return;
    size_t length = 0;
    unsigned char* message =
        build_monitoring_message(timing_elapsed(module_state()->module_start_ns), stats_connections(),
                                 stats_packets(1), stats_requests(), &length);
    if (message == nullptr) return;
    send_once_to_socket(socket_slot(kSocketMonitoring), message, length, settings->path_to_monitoring_socket,
                        settings->buffer_size, settings->connect_timeout);
    // The message buffer belongs to this function once built, so it is released whatever the send
    // did.
    free(message);
}

}  // namespace

// Undoes the engine hooks and closes the hash database. The flag is cleared before the other
// steps, so a second call returns at once and plain_calls_update already runs with the flag at 0.
// The hooks go before the database is closed, and the pointer is nulled because the event source
// and the info table test it.
void request_hooks_remove() {
    ModuleState* state = module_state();
    if (!state->engine_hooks_installed) return;
    state->engine_hooks_installed = 0;
    plain_calls_update();
    engine_hooks_remove();
    hdb_close(state->hdb);
    state->hdb = nullptr;
}

zend_result module_startup(int type, int module_number) {
    ModuleState* state = module_state();
    ModuleSettings* settings = module_settings();
    settings_reset();
    zend_register_ini_entries_ex(ini_entries, module_number, type);
    thread_rng_seed();
    crash_module_range_take();
    keep_running_php_version();
    // The slot is requested just once per process; a later startup keeps the number it already
    // has.
    if (state->resource_slot == kNoResourceSlot) state->resource_slot = zend_get_resource_handle("Tavrin");
    settings->old_write_intercept_at_start = 1;
    wire_settings_hooks();
    install_event_sources();

    yaml_configs_reload(nullptr);
    config_load(kModuleIniPath);
    // Must follow config_load. This copy decides the hooks below and lets the info table detect a
    // later change.
    state->jit_mode_at_start = product_config()->jit_compatible_mode;
    module_settings_take_start_keys(settings, module_application_ids());
    // The size is a setting, so the buffer can be allocated only after the start keys have been
    // taken.
    post_buffer_allocate(static_cast<size_t>(settings->block_post_data_size));

    state->observer_at_start = settings->use_zend_observer;
    // With a loader present, the wish and the start flag are both dropped, and the refusal is
    // remembered so that the info table can explain it.
    if (state->observer_at_start && loader_is_loaded()) {
        state->observer_at_start = 0;
        settings->use_zend_observer = 0;
        state->observer_refused = 1;
    }
    // The result of the registration replaces the wish: if it is 0, the two conditions below
    // choose the execute hooks instead, provided JIT mode is off.
    if (state->observer_at_start) state->observer_at_start = observer_register();
    // Without the observer and the JIT's needs, the execute hooks run every user call one
    // level deeper on the C stack.
    if (!state->observer_at_start && !state->jit_mode_at_start) call_stack_guard_start();
    // The passthrough also needs a valid resource slot, unlike the stack guard above.
    if (state->resource_slot != kNoResourceSlot && !state->observer_at_start && !state->jit_mode_at_start)
        execute_passthrough_install();
    config_free();

    if (settings->old_write_intercept_at_start) {
        stream_hooks_install();
        state->stream_hooks_installed = 1;
    }
    post_reader_install();
    hook_function_table();
    timing_enable(0, 0);
    // Start point for the elapsed time in the monitoring message sent at shutdown.
    timing_now(&state->module_start_ns);
    return SUCCESS;
}

zend_result module_shutdown(int type, int module_number) {
    ModuleState* state = module_state();
    // Functions get their saved handlers back before the rules are unloaded, since the hook
    // records hold pointers to rule data.
    unhook_function_table();
    post_reader_restore();
    post_buffer_free();
    // Runs while the settings, counters and start time it reads are still in place.
    send_monitoring();
    if (state->stream_hooks_installed) {
        stream_hooks_remove();
        state->stream_hooks_installed = 0;
    }
    module_settings()->old_write_intercept_at_start = 0;

    for (ChangeStamp& stamp : state->stamps) stamp = ChangeStamp{0, 0};
    product_config()->global_stamp = ChangeStamp{0, 0};
    product_config()->user_stamp = ChangeStamp{0, 0};
    // The flag keeps rules from being unloaded when none are loaded, and clearing it makes a
    // repeated shutdown skip this step.
    if (state->rules_loaded) {
        rules_whitelist_buffer_reset();
        rules_unload();
        state->rules_loaded = 0;
    }
    config_free();
    // Does nothing if the request hooks are already gone; otherwise this is where the hash
    // database gets closed.
    request_hooks_remove();
    zend_unregister_ini_entries_ex(module_number, type);
    event_output_reset();
    free(state->user_path);
    free(state->base_path);
    // Nulled after the release, so that another shutdown frees null, which is harmless, and not
    // the same memory twice.
    state->user_path = nullptr;
    state->base_path = nullptr;
    application_ids_free(module_application_ids());
    admin_regex_free();
    execute_passthrough_remove();
    crash_handler_release();
    return SUCCESS;
}
