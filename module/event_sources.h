// The process state that the event, crash and statistics builders read: the report
// string stack, the environment list and argument slots of the call context, the
// timing tables and counters, and a few facts about the loaded rule set. The module
// installs the engine's functions here once at start; tests install fakes. A null
// member reads as "nothing there".
#pragma once

#include <cstddef>
#include <cstdint>

struct event_sources {
    // Report string stack: the fixed layer up to the mark, the event's own entries after.
    int (*strings_push_fixed)(const char* text);
    int (*strings_push)(const char* text);
    uint32_t (*strings_save)();
    uint32_t (*strings_restore)();
    uint32_t (*strings_saved_count)();
    uint32_t (*strings_count)();
    const char* (*strings_get)(uint32_t i);

    // Environment list in list order: *cursor starts null; gives the next text or null.
    // Must not allocate or change the list (the crash path reads it).
    const char* (*env_next)(const void** cursor);

    // Argument slots of the call being reported ("PHPFP_A=" and the value).
    int (*arg_count)();
    const char* (*arg_slot_text)(int i);

    int (*rules_v2_active)();
    int (*observer_registered)();
    // 1 and the creation time when a hash database is open.
    int (*hdb_created)(uint64_t* created);
    // 1 and the count when the rule set reports a signature count.
    int (*signature_count)(uint64_t* count);
    const char* (*current_script)();

    // Captured database-write statement: its bytes (length 0 when none) and whether it was cut.
    const char* (*sql_capture)(size_t* length, int* truncated);

    int (*timing_enabled)();
    uint64_t (*timing_module_time)();
    uint64_t (*timing_total_time)();
    uint32_t (*timing_rules_count)();
    int (*timing_rule_at)(uint32_t i, uint32_t* id, uint64_t* nanoseconds);
    uint32_t (*timing_points_count)();
    int (*timing_point_at)(uint32_t i, uint32_t* id, uint64_t* nanoseconds);

    uint64_t (*count_packet)();
    uint64_t (*count_connection)();
};

// Installs the sources (copied); null restores the empty set.
void event_sources_install(const event_sources* sources);
const event_sources& event_sources_current();
