#pragma once
// The older-format matcher: rule groups and rules of the older storage tested one by one
// against the call trace, the arguments, the script path and the function name; also the
// per-script rules of both formats and the request-start (internal) rules.
//
// Rules are `StorageRule` records (formats/storage_records.h), passed as addresses.
// Runs inside PHP hooks and cannot throw: C libraries, fixed buffers and malloc only.
#include <cstdint>

#include "engine/recognizer_result.h"

void rules_v1_evaluate(RecognizerResult* result, const char* function_name, char* trace, int trace_length,
                       int min_level, int group_id);
const void* rules_v1_find_in_groups(const char* function_name, char* trace, int trace_length, int min_level,
                                    int group_id);
const void* rules_v1_find_in_script(const char* function_name, char* trace, int trace_length);
const void* rules_v1_find_internal(int min_level, int group_id, const char* script_path);
// 1 when rule matches the call; may upper-case the first character of the trace text.
int rules_v1_rule_matches(const void* rule, char* trace, int trace_length, const char* function_name);

// Points the matcher at the root of an older storage held by the caller (a test or a
// tool with a storage of its own); null returns to the loaded rule set.
void rules_v1_use_root(const void* root);

// Fills a Common recognizer hit from a stored rule (no internal step).
void rules_v1_fill_result(RecognizerResult* result, const void* rule);

// Exception test on the call trace: with the global exception set, or with a given
// `StorageFpSet`. allow_any lets the "***" entry count when the script has no list.
int rules_fp_excluded(const char* trace, int trace_length, int allow_any);
int rules_fp_excluded_in(const char* trace, int trace_length, int allow_any, const void* fp_set);
