#pragma once
// The `rules` section of rules.yaml.
#include "rulepack/rulepack_fail.h"

struct StrMap;

// With a region: the StorageRule list in file order, copied into it; *first gets its first
// record. A source that cannot be read returns false with its numbered line in err.
// Without: nothing is kept but the rules with a non-empty `script`, which go into
// script_map (heap map: script value -> address of its newest WorkingRule, whose `next`
// leads to the older ones); *first gets null.
// The suspicious_files_list.* files of `danger_files` are read from list_dir (a directory
// with its trailing slash; "" for the current directory).
bool read_yaml_rules(const char* path, void* region, StrMap* script_map, const char* list_dir, void** first,
                     RulepackError* err);

// Releases the working rules held by a script map and the map itself.
void script_map_free(StrMap* script_map);
