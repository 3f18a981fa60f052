#pragma once
// The contents of a rule storage: one full load of the sources into a region's StorageRoot,
// in the fixed order that makes two loads on two regions differ only in their addresses.
// A source that cannot be read stops the load: false, with its numbered line in err.
#include "rulepack/rulepack_fail.h"

struct RuleSourcePaths {
    const char* rce_patterns;
    const char* black_urls;
    const char* params_patterns;
    const char* rules_yaml;
    const char* exclude_files;
    const char* suspicious_lists_dir;  // with its trailing slash, "" for the current directory
};

// The sources of mkbin and test: the fixed names in the current directory.
RuleSourcePaths rule_source_paths_default();

bool load_all_sources(const RuleSourcePaths& paths, void* region, void* root, RulepackError* err);

// Appends a StorageGroupCell for every rule to each group of its group id.
bool link_rules_to_groups(void* first_rule, void* first_group, void* region, RulepackError* err);

enum EnvTableMode { kEnvTableBuild = 0, kEnvTableCheck = 1 };
// Root slots 39-294: the 21 server-variable names at 39 + their CRC-8. A mismatch (check
// mode) or a full region fills err and returns false.
bool build_env_table(void* region, void* root, EnvTableMode mode, RulepackError* err);
