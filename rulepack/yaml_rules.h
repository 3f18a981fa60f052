#pragma once
// The `rules` section of rules.yaml.
struct StrMap;

// With a region: the StorageRule list in file order, copied into it; its first record.
// Without: nothing is kept but the rules with a non-empty `script`, which go into
// script_map (heap map: script value -> address of its newest WorkingRule, whose `next`
// leads to the older ones); null is returned.
// The suspicious_files_list.* files of `danger_files` are read from list_dir (a directory
// with its trailing slash; "" for the current directory).
void* read_yaml_rules(const char* path, void* region, StrMap* script_map, const char* list_dir);

// Releases the working rules held by a script map and the map itself.
void script_map_free(StrMap* script_map);
