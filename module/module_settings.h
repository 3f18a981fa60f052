// The module's settings and the module.ini key table: start values, the keys taken at
// module start and the full reading at request start.
#pragma once

#include <cstdint>

enum StatsMethod : int32_t {
    kStatsMethodOff = -1,      // "off": no statistics at all
    kStatsMethodTextFile = 0,  // text record appended to path_to_debug_stats
    kStatsMethodSampled = 1,   // TavrinStats for one request in 100
    kStatsMethodEvery = 2,     // TavrinStats for every request
};

// Event destination kinds as the output chooser reports them.
constexpr int kEventDestinationSocket = 2;

inline constexpr const char kDefaultMalwareDirPath[] = "/opt/zentrix/tavrin/dangerlist/";
inline constexpr const char kDefaultPathToLogNew[] = "sock:/opt/zentrix/lib/tavrin.sock";
inline constexpr const char kDefaultPathToDbLog[] = "sock:/opt/zentrix/lib/tavrin-db.sock";
inline constexpr const char kDefaultPathToDebugStats[] = "/opt/zentrix/lib/stat.sock";
inline constexpr const char kDbSqlScanWarning[] =
    "vexa: db_sql_scan is enabled but path_to_db_log is not a sock: socket; DB-malware (rule "
    "127510) detections are skipped. Set path_to_db_log=sock:<path>.";

// The lookup service and the documentation site have no built-in host: without
// hash_lookup_host no lookup is made, without documentation_link_host the open warning
// carries no link.
inline constexpr const char* kDefaultHashLookupHost = nullptr;
// The lookup goes through no proxy unless hash_lookup_proxy names one: the process
// environment's proxy variables are a script's to set (putenv) and never used.
inline constexpr const char* kDefaultHashLookupProxy = nullptr;
inline constexpr const char* kDefaultDocumentationLinkHost = nullptr;

constexpr int64_t kBlockPostDataSizeMax = 16384;
constexpr int32_t kDbSqlCaptureBytesMax = 8192;
constexpr uint64_t kConfigReloadSecDefault = 60;

// Text settings point into the current settings map (or at the defaults above) and are
// valid until the next reading or config_free.
struct ModuleSettings {
    int enable_segfault_handling;
    const char* path_to_debug_v1;
    const char* malware_dir_path;
    int send_on_shutdown;
    int report_on_kill;
    int filter_messages;
    int32_t filter_messages_skip;
    int old_write_intercept;           // current reading
    int old_write_intercept_at_start;  // decides whether the stream hooks exist
    int wrap_popen;                    // module start: popen's pipes are guarded like files (default on)
    int wrap_socket_transports;        // module start: every socket transport likewise
    int exclude_list;
    int32_t check_mode;
    int32_t enabled_group;
    int send_statistics;
    int32_t send_statistics_method;  // StatsMethod
    int statistics_flag;             // of the current request
    const char* path_to_debug_stats;
    int32_t skip_anyop_number;
    int64_t file_buffer_size;
    const char* path_to_log_new;
    int32_t buffer_size;
    int32_t connect_timeout;
    const char* path_to_db_log;
    const char* path_to_monitoring_socket;
    int queue_hash_whitelist_all;
    int stream_data_scan;
    int db_sql_scan;
    int32_t db_sql_capture_bytes;
    int use_application_id;
    const char* mw_scanner_socket;
    int64_t block_post_data_size;
    uint64_t config_reload_sec;
    double memory_limit_ratio;
    int use_zend_observer;  // current reading
    int startup_report_sending;
    const char* hash_lookup_host;         // host[:port] of the remote hash lookup
    const char* hash_lookup_proxy;        // proxy URL for the lookup, or null: none
    const char* documentation_link_host;  // host of the link in the open warning
};

// Copies of APPLICATION_ID and APPLICATION_INSTANCE_ID (malloc), kept apart from the
// settings because a settings reset does not touch them.
struct ApplicationIds {
    char* application_id;
    char* instance_id;
};

// What a settings reading sets off in parts of the module built on their own. A null
// member means that part is not wired in, and its effect does not happen.
struct ModuleSettingsHooks {
    // Chooses the event destination from path_to_log_new; returns its kind.
    int (*choose_event_destination)(const char* path_to_log_new);
    // Sets the database-event socket from path_to_db_log; returns 1 when there is one.
    int (*choose_db_destination)(const char* path_to_db_log);
    // Opens the dangerous-file directory.
    void (*dangerlist_open)(const char* path);
    // Switches the administrator regex test.
    void (*admin_regex_set_enabled)(int flag);
    // Raises a PHP warning.
    void (*warning)(const char* message);
};

// The process-wide settings, application ids and hooks of the module.
ModuleSettings* module_settings();
ApplicationIds* module_application_ids();
ModuleSettingsHooks* module_settings_hooks();

// The start values every setting has before a reading (and after a reset).
void module_settings_start_values(ModuleSettings* settings);

// Module start: the five keys that take effect at once, from the current map.
void module_settings_take_start_keys(ModuleSettings* settings, ApplicationIds* ids);

// Request start: every key of the current map, with its bounds and its effects.
void module_settings_take_all(ModuleSettings* settings, ApplicationIds* ids,
                              const ModuleSettingsHooks* hooks);

// Reads the file into a new map and takes every key.
void module_settings_read(const char* path, ModuleSettings* settings, ApplicationIds* ids,
                          const ModuleSettingsHooks* hooks);

// Frees the application id copies.
void application_ids_free(ApplicationIds* ids);

// The reload interval in nanoseconds, saturating instead of wrapping.
uint64_t config_reload_interval_ns(uint64_t seconds);
