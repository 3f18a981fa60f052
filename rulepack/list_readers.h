#pragma once
// Readers of the plain list files into the rule storage: black_urls_list, params_pattern_list,
// rce_patterns_list, exclude_files_list and the suspicious_files_list.* family. A missing or
// unreadable file reads as an empty one; a failure to keep an entry fills err (false).
#include <cstdint>

#include "rulepack/rulepack_fail.h"

struct StrMap;
struct SuffixSet;

// One entry of the shared working list (a heap copy), in list order.
struct SuspiciousEntry {
    char* text;
    SuspiciousEntry* next;
};

bool read_black_urls(const char* path, StrMap* black_url_map, void* region, RulepackError* err);
void read_params_patterns(const char* path, StrMap* function_map);
// The StorageRcePattern list in file order; its first record, or null.
void* read_rce_patterns(const char* path, void* region);

// The shared working list: files read one after another are de-duplicated together by
// suffix; the readers empty it before and after each use.
bool read_suspicious_list(const char* path, RulepackError* err);
const SuspiciousEntry* suspicious_list_first();
// Makes set (region, or heap when region is null) hold every entry; an empty list leaves
// the set untouched.
void suspicious_list_to_set(SuffixSet* set, void* region);
void suspicious_list_clear();

// exclude_files_list into the exclusion set, on the region.
bool read_exclude_files(const char* path, SuffixSet* set, void* region, RulepackError* err);
