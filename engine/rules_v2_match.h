#pragma once
// The `.rules.v2` matcher: one condition bit set per call, filled by the file's Hyperscan
// databases (prefilter hits confirmed by PCRE), the built-in predicates and the function's
// exceptions; the first candidate rule whose mask the set covers reports the call.
// Runs inside PHP hooks and cannot throw: C libraries, fixed buffers and malloc only.
#include <hs/hs.h>

#include <cstdint>

#include "engine/recognizer_result.h"
#include "engine/rules_v2_view.h"

// Timing ids: one function-record scan is timed under 400 plus its letter, the request
// start scan of the `rinit` record under 301.
constexpr uint32_t kTimingIdFunctionScanBase = 400;
constexpr uint32_t kTimingIdRinitScan = 301;

// Rule-word bits whose hit says the call's own arguments were dangerous; such a hit marks
// the newest letter of the call trace.
constexpr uint64_t kArgumentCheckBits = 0x7de8;

// Scans function record `fn` of `file` and returns the first candidate rule, or null.
// Without a result, word 0 of the bit set is stored in `word0_out` when given.
const uint8_t* rules_v2_scan(const RulesV2File* file, hs_scratch_t* scratch, const uint8_t* fn,
                             const char* trace, int trace_length, int min_level, int group_id,
                             uint64_t* word0_out);

// The same evaluations on an explicit file and scratch (the loaded ones are used by the
// interfaces below).
void rules_v2_evaluate_in(const RulesV2File* file, hs_scratch_t* scratch, RecognizerResult* result,
                          const uint8_t* fn, char* trace, int trace_length, int min_level, int group_id);
void rules_v2_evaluate_rinit_in(const RulesV2File* file, hs_scratch_t* scratch, RecognizerResult* result,
                                int min_level, int group_id, const char* trace, int trace_length);

void rules_v2_evaluate(RecognizerResult* result, const void* function_record, char* trace, int trace_length,
                       int min_level, int group_id);
// 0 when no `.rules.v2` file is mapped, else 1 (the result is filled on a hit).
int rules_v2_evaluate_rinit(RecognizerResult* result, int min_level, int group_id, const char* trace,
                            int trace_length);
// The request-start check over whichever rule format is loaded.
void rules_evaluate_internal(RecognizerResult* result, int min_level, int group_id, const char* script_path);

// 1 when the script itself is on the dangerous-file list (never for an "index.php" path).
int dangerlist_check_path(const char* script_path);
