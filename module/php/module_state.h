// Process-wide and per-thread state of the module that its life-cycle handlers, the
// per-call decision and the event writer share. One request at a time per process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/product_config.h"

struct hdb_t;

constexpr size_t kRequestFieldSize = 4096;  // 4,095 characters and a terminator
constexpr size_t kClientAddressSize = 256;
constexpr uint64_t kDefaultMemoryLimit = 2147483648ULL;
// memory_limit=-1: nothing is sampled, whatever ratio module.ini gives before or after.
constexpr uint64_t kMemoryUnlimited = 0;
constexpr int32_t kNoResourceSlot = -1;

// Watched files of the reload step, in the order they are tested.
enum WatchedFile {
    kWatchModuleIni = 0,
    kWatchRules,
    kWatchRulesWhitelist,
    kWatchAutorulesList,
    kWatchRulesV2,
    kWatchHdb,
    kWatchedFileCount,
};

struct ModuleState {
    // Set while a request that request start made active is served.
    int request_active;
    int rules_loaded;
    int engine_hooks_installed;
    int startup_report_sent;
    int eval_hooked;

    // What module start decided once.
    int observer_at_start;
    int observer_refused;
    int jit_mode_at_start;
    int32_t resource_slot;
    uint64_t module_start_ns;

    // Whether the stream hooks are really in place (the setting alone says nothing after
    // a settings reset).
    int stream_hooks_installed;

    uint64_t last_reload_ns;  // 0: never reloaded
    uint64_t request_start_ns;
    uint64_t memory_limit;

    char* user_path;
    char* base_path;

    hdb_t* hdb;
    uint64_t signature_count;
    uint64_t hdb_version;

    ChangeStamp stamps[kWatchedFileCount];
};

// Read on every hooked call, so reachable without a call.
extern ModuleState g_module_state;
inline ModuleState* module_state() {
    return &g_module_state;
}

// The mode the decisions act on: an unset mode acts as log.
int32_t module_effective_mode();
// The configured mode as read (-1 unset).
int32_t module_configured_mode();

// Per-thread request fields (request start copies them, request end reads them).
struct RequestFields {
    char script_path[kRequestFieldSize];
    char query_string[kRequestFieldSize];
    char method[kRequestFieldSize];
};
RequestFields* request_fields();

// Per-thread copy of the client address; null until gathered. A script may replace the
// server variable it came from, so the engine's string is never kept.
const char* client_address();
void client_address_set(const char* text, size_t length);
void client_address_forget();


// The settings start values, the mode unset and the module's flags off; blamer, the
// change stamps and what module start decided once are kept.
void settings_reset();
// Set by set_signature_count / set_hdb_version for the events' "sign=" / "hdb_ver=".
void set_signature_count(uint64_t count);
void set_hdb_version(uint64_t created);
