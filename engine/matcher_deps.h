#pragma once
// What the matchers need from their neighbours, in one place: the call context, the
// predicates, timing, white lists, per-script rules and the loaded rule set.
#include <cstddef>
#include <cstdint>

// --- call context
int call_arg_count();
const char* call_arg_get(int* index, int* length);
const char* call_arg_next(int* index, int* length);
const char* rules_current_script();
int rules_internal_flag();

// --- text and path predicates
int resolve_path(const char* path, const char* base, char* out, size_t out_size);
int dangerlist_check(const char* path, const char* base, int dir_fd);
void url_host_of(const char* text, char* out, size_t n);

// --- administrator regex and dangerous-file list
extern int g_admin_regex_enabled;
extern const void* g_admin_regex_pattern;
extern const char* g_dangerlist_path;
extern int g_dangerlist_fd;

// --- timing
void timing_start(uint64_t* start);
int timing_add_rule(uint32_t id, uint64_t start);

// --- call trace
void call_trace_mark_newest();

// --- white lists
int rules_whitelist_has_id(uint32_t rule_id);
