#pragma once
// Rules as read from rules.yaml, in process memory, before they are copied into a region:
// the StorageRule fields with heap texts, heap pattern copies, a heap funcnames map and heap
// suffix sets.
#include <cstdint>

#include "engine/suffix_set.h"
#include "rulepack/rulepack_fail.h"
#include "rulepack/stored_pattern.h"
#include "shared-storage/string_map.h"

struct WorkingCondition {
    int32_t kind;  // kConditionKind*
    int32_t length;
    char* text;
    StoredPattern pattern;  // kind 2 only
};

// A false-positive pattern record of a rule's own set.
struct WorkingFpRecord {
    char* detection;
    StoredPattern pattern;
    WorkingFpRecord* next;
};

struct WorkingRule {
    int64_t id;
    char* description;
    char* detection;
    StoredPattern detection_pattern;  // its status is detection_status
    int32_t no_fp_check;
    WorkingCondition check_buf;
    WorkingCondition file_op_name;
    WorkingCondition file_op_content;
    char* check_ext;
    uint64_t check_ext_length;
    WorkingCondition script_ext;  // kind is script_ext_kind
    int32_t check_mail;
    int32_t level;
    int32_t group_id;
    StrMap funcnames;
    int32_t has_funcnames;
    int32_t action;
    int32_t check_block;
    int32_t has_danger_files;
    SuffixSet danger_files;
    SuffixSet fp_files;
    WorkingFpRecord** fp_lists;
    int32_t fp_count;
    int32_t target;
    char trace_letter;
    char* trace_prefix;
    uint64_t trace_prefix_length;
    int32_t trace_test;
    char* script;  // the rule's `script` value while it is read (per-script rules only)
    WorkingRule* next;
};

void working_rule_free(WorkingRule* rule);

// Region copy of a rule (with its funcnames map, sets and own FP lists); null when an
// allocation fails, with err filled when the failure has its own line (the FP lists).
// The copy's `next` is 0.
void* copy_rule_to_region(void* region, const WorkingRule* rule, RulepackError* err);
