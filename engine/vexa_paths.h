// Fixed data paths and file names of the module and of the tools that write its data
// files (rulepack, regexfold, hdbtool). The only place they are named: library functions
// take directories as parameters and the programs pass these.
#pragma once

// Data directory, with its trailing slash.
#define VEXA_DATA_DIR "/usr/share/vexa-php-opts/"
// Rules-version directory below the data directory (module major.minor version).
#define VEXA_RULES_VERSION_SUBDIR "sigs/8.7/"
#define VEXA_RULES_VERSION_DIR VEXA_DATA_DIR VEXA_RULES_VERSION_SUBDIR
// Per-script rule storages.
#define VEXA_COMPILED_RULES_SUBDIR "phpzentrix.compiled.rules/"
#define VEXA_COMPILED_RULES_DIR VEXA_DATA_DIR VEXA_COMPILED_RULES_SUBDIR
// Per-application white lists.
#define VEXA_APPLICATIONS_SUBDIR "applications/"

// File names inside those directories.
#define VEXA_RULES_V2_FILE ".rules.v2"
#define VEXA_RULES_STORAGE_FILE ".rules"
#define VEXA_RULES_DUMP_FILE ".rulesdump"
#define VEXA_LOCK_FILE ".vexa-lock"
#define VEXA_RULES_WHITELIST_FILE "rules_whitelist"
#define VEXA_APP_WHITELIST_SUFFIX "_rules_whitelist"
#define VEXA_AUTORULES_LIST_FILE "autorules.slist"
#define VEXA_AUTORULES_LIST_DUMP_FILE "autorules.slistdump"
#define VEXA_SCRIPT_RULES_SUFFIX ".srule"
#define VEXA_SCRIPT_RULES_DUMP_SUFFIX ".sruledump"
#define VEXA_ADMIN_REGEX_FILE "tv-combined-compiled"
#define VEXA_ADMIN_REGEX_PATH VEXA_DATA_DIR VEXA_ADMIN_REGEX_FILE
#define VEXA_HASH_DB_FILE "tv_v1.hdb"
#define VEXA_HASH_DB_PATH VEXA_DATA_DIR VEXA_HASH_DB_FILE

// The administrator's expression list that regexfold compiles into VEXA_ADMIN_REGEX_PATH.
#define VEXA_ADMIN_REGEX_SOURCE_PATH "/etc/sysconfig/zentrix/malware-filters-admin-conf/tv-combined.txt"

// Rule sources rulepack reads from the current directory (suspicious-file lists: the
// prefix followed by the list's name).
#define VEXA_RULES_YAML_FILE "rules.yaml"
#define VEXA_RCE_PATTERNS_LIST_FILE "rce_patterns_list"
#define VEXA_BLACK_URLS_LIST_FILE "black_urls_list"
#define VEXA_PARAMS_PATTERN_LIST_FILE "params_pattern_list"
#define VEXA_EXCLUDE_FILES_LIST_FILE "exclude_files_list"
#define VEXA_SUSPICIOUS_LIST_PREFIX "suspicious_files_list."

// Per-script storage base names: the prefix and 64 hex digits of a SHA-256.
#define VEXA_AUTORULES_BASE_PREFIX "autorules."
// rulepack writes each storage under its name with this suffix, checks it and renames
// it into place; a dump is written under its name with the temporary suffix.
#define VEXA_BUILD_RAW_SUFFIX ".raw"
#define VEXA_BUILD_TEMP_SUFFIX ".tmp"
