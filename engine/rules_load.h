// Choosing, loading and releasing the process's rule set: the `.rules.v2` database
// (mapped read-only, one Hyperscan scratch) or the older relocatable storage (its dump,
// or the storage file read under a shared lock), with the rules white list and the
// per-script rule list beside it. Nothing here runs per call.
// Runs inside PHP hooks and cannot throw: C libraries, fixed buffers and malloc only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <hs/hs.h>

#include "engine/rules_v2_view.h"
#include "engine/storage_image.h"
#include "shared-storage/string_map.h"

constexpr size_t kRulesPathSize = 4096;

struct RulesLoadOptions {
    const char* app_id;  // none, or "-1..." : no application
};

enum RulesLoadResult {
    kRulesLoadOk = 0,
    kRulesLoadNoRuleSet = 2,  // no usable `.rules.v2` and no `.rules` found, readable or lockable
    kRulesLoadNoRoot = 3,     // a storage without root pointer 0
};

enum RulesLockedReadResult {
    kRulesLockedReadDone = 0,  // the image may still be none: the read failed
    kRulesLockedReadNoLockFile = 1,
    kRulesLockedReadLockRefused = 4,
};

// Loads from the fixed data directory.
int rules_load(const RulesLoadOptions* options);
// Loads from `data_dir` (with its trailing slash); rules_load passes the fixed one.
int rules_load_from(const char* data_dir, const RulesLoadOptions* options);
void rules_unload();

int64_t rules_version();
int rules_v2_active();
// The root record: the older storage's StorageRoot, or rules_v2_root_record; null when
// nothing is loaded.
void* rules_storage_root();
// Path of the rule file chosen last (empty before the first load).
const char* rules_loaded_file_path();

// Called once per PHP function that the loaded set hooks: name, its 3-byte category record
// (older storage) or null, traced flag, write-logger flag, `.rules.v2` function record or
// null, user data.
typedef void (*RulesFunctionCallback)(const char* name, const char* category, int traced, int write_logger,
                                      const uint8_t* function_record, void* user_data);
// Callable whenever a set is loaded (after a load and at every request start).
void rules_enum_functions(RulesFunctionCallback callback, void* user_data);
// The `.rules.v2` part: 0 when no `.rules.v2` is mapped, else 1.
int rules_v2_enum_functions(RulesFunctionCallback callback, void* user_data);
int rules_eval_is_hooked();

// Views for the matchers; each stays valid until the next load or unload.
const RulesV2File* rules_v2_file();       // null unless `.rules.v2` is mapped
hs_scratch_t* rules_v2_scratch();         // null unless `.rules.v2` is mapped
const StrMap* rules_function_name_map();  // older storage only (else null)
const StrMap* rules_url_host_map();
const StrMap* rules_write_logger_map();
const void* rules_global_fp_set();     // StorageFpSet inside the root
const void* rules_exclusion_set();     // stored SuffixSet inside the root
const void* rules_rce_pattern_list();  // first StorageRcePattern
const void* rules_rule_list();         // first StorageRule
const void* rules_group_list();        // first StorageGroup
// The white-list map of the loaded set (its header is mirrored in root slots 18-21);
// null when nothing is loaded.
StrMap* rules_whitelist_map();

// Steps of the load, public for the tools and the tests.
// Chooses between the rules-version and the data directory's copy of `file_name`; 1 and
// the path in `out` (kRulesPathSize bytes), or 0 when neither exists.
int rules_choose_file(const char* data_dir, const char* file_name, char* out);
// Reads a storage file into the heap under a shared lock on `lock_path` (waiting for it).
// kRulesLockedReadDone also when the read failed: `out` then holds no image.
int rules_storage_read_locked(const char* lock_path, const char* storage_path, StorageImage* out);
