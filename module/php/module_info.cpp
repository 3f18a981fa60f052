/*
 * Prints the module's current state as a two-column table through PHP's info functions. The values
 * come from the module state, the live settings and the loaded configuration, and nothing is
 * changed. Two settings are shown against what was recorded at module start, since the hooks were
 * chosen then, and a note row appears where the two differ.
 */
#include "module/php/module_info.h"

#include <cstdio>

#include "engine/rules_load.h"
#include "ext/standard/info.h"
#include "module/event_outputs.h"
#include "module/hashdb/hdb.h"
#include "module/module_settings.h"
#include "module/php/module_state.h"
#include "module/php/vexa_module_entry.h"

namespace {

constexpr size_t kValueSize = 4096;

// Turns the configured mode into its text by using it as an index, so the order of the names is
// fixed: 2 gives "kill", while -1 or 5 falls outside the array and gives "unset".
const char* mode_name(int32_t mode) {
    static const char* const kNames[] = {"log", "block", "kill", "disabled", "no_action"};
    if (mode < 0 || mode >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "unset";
    return kNames[mode];
}

const char* enabled(int on) {
    return on ? "enabled" : "disabled";
}

void row(const char* label, const char* value) {
    php_info_print_table_row(2, label, value);
}

void row_unsigned(const char* label, uint64_t value) {
    char text[kValueSize];
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
    row(label, text);
}

const char* observer_note(const ModuleState* state, int current) {
    // Tested first because a refusal at startup also sets both the setting and the start flag to
    // 0; the comparison below would then find them equal and give no note.
    if (state->observer_refused)
        return "Force-disabled: ionCube/SourceGuardian loader detected. Using the legacy execute hook to avoid "
               "an observer/loader run-time-cache crash.";
    // Both sides are reduced to on or off, so a setting of 2 matches a start flag of 1. Null means
    // no note, and the caller then leaves the row out.
    if ((current != 0) == (state->observer_at_start != 0)) return nullptr;
    return state->observer_at_start ? "Disabled at runtime. User-function tracking stopped (EF1 fallback)."
                                    : "Enabled at runtime, but requires PHP restart to take full effect.";
}

}  // namespace

void module_info(zend_module_entry* /*entry*/) {
    const ModuleState* state = module_state();
    const ModuleSettings* settings = module_settings();
    const ProductConfig* config = product_config();
    char text[kValueSize];

    php_info_print_table_start();
    php_info_print_table_header(2, "vexa param", "Value");
    row("vexa state", state->rules_loaded ? "activated" : "deactivated");
    row("vexa mode", mode_name(config->mode));
    row("vexa blamer", config->blamer ? "true" : "false");
    row("vexa jit compatibility mode", config->jit_compatible_mode == 1 ? "enabled" : "disabled");
    // The start value was copied during module startup, so a difference means the configuration
    // changed afterwards while the hooks chosen from the old value stayed.
    if (config->jit_compatible_mode != state->jit_mode_at_start)
        row("vexa jit compatibility mode (note)", "Changed after startup. Reload or restart PHP-FPM/Apache to apply.");
    snprintf(text, sizeof text, "%s (startup: %s)", enabled(settings->use_zend_observer),
             enabled(state->observer_at_start));
    row("vexa zend observer mode", text);
    if (const char* note = observer_note(state, settings->use_zend_observer))
        row("vexa zend observer mode (note)", note);
    row("vexa path to log data", settings->path_to_log_new != nullptr ? settings->path_to_log_new : "STDERR");
    row_unsigned("vexa log type", static_cast<uint64_t>(event_output_log_type()));
    row_unsigned("vexa send on shtdwn", settings->send_on_shutdown ? 1 : 0);
    row_unsigned("vexa report on kill", settings->report_on_kill ? 1 : 0);
    row("vexa db-scan", settings->db_sql_scan ? "ON" : "OFF");
    row("vexa build for", kVexaBuiltForPhpVersion);
    row_unsigned("vexa signs", static_cast<uint64_t>(rules_version()));
    const char* rules_path = rules_loaded_file_path();
    row("vexa signs path", rules_path != nullptr ? rules_path : "");
    row("vexa pkg ver", kVexaModuleVersion);
    // The database pointer is null once the request hooks are removed, and both rows are then left
    // out.
    if (state->hdb != nullptr) {
        row_unsigned("vexa hdb ver", hdb_created(state->hdb));
        row_unsigned("vexa hdb entries", hdb_key_count(state->hdb));
    }
    php_info_print_table_end();
}
