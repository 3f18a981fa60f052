// Fixed data paths of the module and the engine. The only place they are named: library
// functions take directories as parameters and the module passes these.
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
