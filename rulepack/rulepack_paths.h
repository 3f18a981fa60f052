#pragma once
// File names of rulepack: the sources it reads and the files it writes, all in the current
// directory; only the rules file of mksbins comes from the path given.
#define RULEPACK_RULES_YAML "rules.yaml"
#define RULEPACK_RCE_PATTERNS_LIST "rce_patterns_list"
#define RULEPACK_BLACK_URLS_LIST "black_urls_list"
#define RULEPACK_PARAMS_PATTERN_LIST "params_pattern_list"
#define RULEPACK_EXCLUDE_FILES_LIST "exclude_files_list"
#define RULEPACK_RULES_FILE ".rules"
#define RULEPACK_RAW_SUFFIX ".raw"
#define RULEPACK_SCRIPT_LIST_FILE "autorules.slist"
#define RULEPACK_SCRIPT_BASE_PREFIX "autorules."
#define RULEPACK_SCRIPT_RULES_SUFFIX ".srule"
#define RULEPACK_DUMP_TEMP_SUFFIX ".tmp"

constexpr const char* kSuspiciousListPrefix = "suspicious_files_list.";
