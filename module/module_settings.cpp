/*
 * Turns the text values of the current configuration map into typed settings, using a default or a
 * bound where a key is absent or out of range. A full reading loads the map and then takes the
 * keys, while the module-start function takes a few keys from a map that must already be loaded.
 * The shared settings, ids and hooks are handed out by pointer, but the reading functions fill
 * whatever objects they are given. Text settings borrow from the map; the application ids are
 * owned copies, freed before each refill.
 */
#include "module/module_settings.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "module/config_ini.h"

namespace {

ModuleSettings g_settings;
ApplicationIds g_application_ids;
ModuleSettingsHooks g_hooks;
bool g_db_sql_scan_warned = false;

// Runs during static initialisation, so the shared settings hold their start values, not plain
// zeros, before the first reading.
struct StartValues {
    StartValues() { module_settings_start_values(&g_settings); }
};
const StartValues g_start_values;

// Only an absent key gets the default; a key that is present with empty text keeps that text. The
// result is borrowed and must not be freed.
const char* text_or(const char* key, const char* absent) {
    const char* value = config_get(key);
    return value ? value : absent;
}

// The old copies go first, so repeated readings do not leak and switching use_application_id off
// leaves both ids null.
void take_application_ids(int use_application_id, ApplicationIds* ids) {
    application_ids_free(ids);
    if (!use_application_id) return;
    ids->application_id = config_env_or_default("APPLICATION_ID", "-1");
    ids->instance_id = config_env_or_default("APPLICATION_INSTANCE_ID", nullptr);
}

// A negative number falls back to 60 instead of turning into a huge unsigned interval; 0 is kept
// as 0.
uint64_t reload_seconds(int64_t value) {
    return value < 0 ? kConfigReloadSecDefault : static_cast<uint64_t>(value);
}

void take_statistics(ModuleSettings* s) {
    s->send_statistics = config_switch(config_get("send_statistics"), 1);
    // This only raises the flag. With send_statistics off, the flag keeps its earlier value unless
    // the method below sets it.
    if (s->send_statistics) s->statistics_flag = 1;

    // The method is read even when send_statistics is off and has the last word on the flag:
    // clickhouse_nornd sets it to 1 either way.
    const char* method = config_get("send_statistics_method");
    s->send_statistics_method = kStatsMethodSampled;
    if (method == nullptr) return;
    if (strcmp(method, "off") == 0) {
        // "off" sends nothing and measures nothing (it used to select the text file).
        s->send_statistics_method = kStatsMethodOff;
        s->statistics_flag = 0;
    } else if (strcmp(method, "clickhouse") == 0) {
        // The method stays at the sampled value set above and only the flag is cleared. An absent
        // or unknown method also means sampled, but leaves the flag alone.
        s->statistics_flag = 0;
    } else if (strcmp(method, "clickhouse_nornd") == 0) {
        s->send_statistics_method = kStatsMethodEvery;
        s->statistics_flag = 1;
    } else if (strcmp(method, "file_nornd") == 0) {
        s->send_statistics_method = kStatsMethodTextFile;
        s->statistics_flag = 1;
    }
}

}  // namespace

ModuleSettings* module_settings() {
    return &g_settings;
}
ApplicationIds* module_application_ids() {
    return &g_application_ids;
}
ModuleSettingsHooks* module_settings_hooks() {
    return &g_hooks;
}

// The whole struct is value-initialised first, so a field not named below starts as zero or null
// and old pointers into a map are dropped.
void module_settings_start_values(ModuleSettings* s) {
    *s = ModuleSettings{};
    s->filter_messages = 1;
    s->filter_messages_skip = 10;
    s->old_write_intercept = 1;
    s->old_write_intercept_at_start = 1;
    s->wrap_popen = 1;
    s->exclude_list = 1;
    s->send_statistics = 1;
    s->send_statistics_method = kStatsMethodSampled;
    s->skip_anyop_number = 11;
    s->file_buffer_size = 5120;
    s->block_post_data_size = kBlockPostDataSizeMax;
    s->config_reload_sec = kConfigReloadSecDefault;
    s->memory_limit_ratio = 0.0;
    s->db_sql_capture_bytes = kDbSqlCaptureBytesMax;
    s->startup_report_sending = 1;
    s->hash_lookup_host = kDefaultHashLookupHost;
    s->hash_lookup_proxy = kDefaultHashLookupProxy;
    s->documentation_link_host = kDefaultDocumentationLinkHost;
}

// Both pointers must be null or come from malloc. Nulling them afterwards makes a second call
// harmless and lets take_application_ids refill the struct.
void application_ids_free(ApplicationIds* ids) {
    free(ids->application_id);
    free(ids->instance_id);
    ids->application_id = nullptr;
    ids->instance_id = nullptr;
}

void module_settings_take_start_keys(ModuleSettings* s, ApplicationIds* ids) {
    s->use_zend_observer = config_switch(config_get("use_zend_observer"), 1);
    s->use_application_id = config_switch(config_get("use_application_id"), 0);
    take_application_ids(s->use_application_id, ids);
    // Goes to the at_start field, which module_settings_take_all does not write, so later readings
    // cannot change the module-start decision. The two wrap settings below are likewise taken only
    // here.
    s->old_write_intercept_at_start = config_switch(config_get("old_write_intercept"), 1);
    s->wrap_popen = config_switch(config_get("wrap_popen"), 1);
    s->wrap_socket_transports = config_switch(config_get("wrap_socket_transports"), 0);

    int64_t post = config_size(config_get("block_post_data_size"));
    // A value out of range becomes the maximum and is not clamped to the nearer bound: both 0 and
    // 20000 give 16384.
    s->block_post_data_size = (post >= 1 && post <= kBlockPostDataSizeMax) ? post : kBlockPostDataSizeMax;

    // At module start the interval is a plain integer: a suffix letter ends the number.
    const char* reload = config_get("config_reload_sec");
    s->config_reload_sec = reload ? reload_seconds(config_integer(reload)) : kConfigReloadSecDefault;
}

void module_settings_take_all(ModuleSettings* s, ApplicationIds* ids, const ModuleSettingsHooks* hooks) {
    static const ModuleSettingsHooks kNoHooks{};
    // Replacing null with an all-null table leaves one test per hook below.
    if (hooks == nullptr) hooks = &kNoHooks;

    s->enable_segfault_handling = config_switch(config_get("enable_segfault_handling"), 0);
    s->path_to_debug_v1 = config_get("path_to_debug_v1");
    s->malware_dir_path = text_or("malware_dir_path", kDefaultMalwareDirPath);
    if (hooks->dangerlist_open) hooks->dangerlist_open(s->malware_dir_path);
    s->send_on_shutdown = config_switch(config_get("send_on_shutdown"), 0);
    s->report_on_kill = config_switch(config_get("report_on_kill"), 0);
    s->filter_messages = config_switch(config_get("filter_messages"), 1);
    const char* skip = config_get("filter_messages_skip");
    s->filter_messages_skip = skip ? config_integer(skip) : 10;
    // Values up to 5 are replaced by the default, not raised to the limit: 5 gives 10, while 6
    // stays 6.
    if (s->filter_messages_skip <= 5) s->filter_messages_skip = 10;
    s->old_write_intercept = config_switch(config_get("old_write_intercept"), 1);
    s->exclude_list = config_switch(config_get("exclude_list"), 1);
    if (hooks->admin_regex_set_enabled) hooks->admin_regex_set_enabled(s->exclude_list);
    s->check_mode = config_integer(config_get("check_mode"));
    s->enabled_group = config_integer(config_get("enabled_group"));
    take_statistics(s);
    s->path_to_debug_stats = text_or("path_to_debug_stats", kDefaultPathToDebugStats);
    s->skip_anyop_number = config_integer(config_get("skip_anyop_number"));
    // Only negative numbers fall back to 11; 0 is accepted.
    if (s->skip_anyop_number < 0) s->skip_anyop_number = 11;
    // An absent or negative size leaves the field as it was, so the result depends on what the
    // struct held before: 5120 after the start values, otherwise the size from an earlier reading.
    if (const char* size = config_get("file_buffer_size")) {
        int64_t value = config_size(size);
        if (value >= 0) s->file_buffer_size = value;
    }

    s->path_to_log_new = text_or("path_to_log_new", kDefaultPathToLogNew);
    // Without the hook the kind is -1, which matches no socket, so the warning at the end stays
    // silent. The database hook below uses -1 the same way, to keep "not wired in" apart from 0,
    // "no socket".
    int destination =
        hooks->choose_event_destination ? hooks->choose_event_destination(s->path_to_log_new) : -1;
    s->buffer_size = config_integer(config_get("buffer_size"));
    s->connect_timeout = config_integer(config_get("connect_timeout"));
    s->path_to_db_log = text_or("path_to_db_log", kDefaultPathToDbLog);
    int has_db_socket = hooks->choose_db_destination ? hooks->choose_db_destination(s->path_to_db_log) : -1;
    s->path_to_monitoring_socket = config_get("path_to_monitoring_socket");

    s->queue_hash_whitelist_all = config_switch(config_get("queue_hash_whitelist_all"), 0);
    s->stream_data_scan = config_switch(config_get("stream_data_scan"), 0);
    s->db_sql_scan = config_switch(config_get("db_sql_scan"), 0);
    const char* capture = config_get("db_sql_capture_bytes");
    s->db_sql_capture_bytes = capture ? config_integer(capture) : kDbSqlCaptureBytesMax;
    // This value is clamped, unlike block_post_data_size: 10000 gives 8192 and -1 gives 0.
    if (s->db_sql_capture_bytes > kDbSqlCaptureBytesMax) s->db_sql_capture_bytes = kDbSqlCaptureBytesMax;
    if (s->db_sql_capture_bytes < 0) s->db_sql_capture_bytes = 0;
    s->use_application_id = config_switch(config_get("use_application_id"), 0);
    take_application_ids(s->use_application_id, ids);
    s->mw_scanner_socket = config_get("mw_scanner_socket");
    s->hash_lookup_host = text_or("hash_lookup_host", kDefaultHashLookupHost);
    s->hash_lookup_proxy = text_or("hash_lookup_proxy", kDefaultHashLookupProxy);
    s->documentation_link_host = text_or("documentation_link_host", kDefaultDocumentationLinkHost);
    int64_t post = config_size(config_get("block_post_data_size"));
    s->block_post_data_size = (post >= 1 && post <= kBlockPostDataSizeMax) ? post : kBlockPostDataSizeMax;
    const char* reload = config_get("config_reload_sec");
    // Parsed with config_size, where module start uses config_integer, so a number with a suffix
    // can give a different interval here.
    s->config_reload_sec = reload ? reload_seconds(config_size(reload)) : kConfigReloadSecDefault;
    double ratio = config_real(config_get("memory_limit_ratio"));
    // A ratio outside 0 to 1 is dropped to 0, not clamped: 1.5 gives 0.0.
    s->memory_limit_ratio = (ratio >= 0.0 && ratio <= 1.0) ? ratio : 0.0;  // NaN gives 0 too
    s->use_zend_observer = config_switch(config_get("use_zend_observer"), 1);
    s->startup_report_sending = config_switch(config_get("startup_report_sending"), 1);

    // Warns at most once per process, since this check can run at every request. The mark is set
    // even when no warning hook is wired in, so a hook added later would not repeat it.
    if (s->db_sql_scan && destination == kEventDestinationSocket && has_db_socket == 0 &&
        !g_db_sql_scan_warned) {
        g_db_sql_scan_warned = true;
        if (hooks->warning) hooks->warning(kDbSqlScanWarning);
    }
}

void module_settings_read(const char* path, ModuleSettings* settings, ApplicationIds* ids,
                          const ModuleSettingsHooks* hooks) {
    // Loading ends the life of text taken from the previous map. The full take must follow before
    // the settings are used, because it reassigns every text field.
    config_load(path);
    module_settings_take_all(settings, ids, hooks);
}

// Without the overflow check a huge interval would wrap round to a short one. 60 seconds give
// 60000000000; above 18446744073 seconds the product no longer fits in 64 bits and the maximum is
// returned.
uint64_t config_reload_interval_ns(uint64_t seconds) {
    uint64_t nanos;
    if (__builtin_mul_overflow(seconds, uint64_t{1000000000}, &nanos))
        return std::numeric_limits<uint64_t>::max();
    return nanos;
}
