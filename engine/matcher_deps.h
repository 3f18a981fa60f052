#pragma once
// What the matchers need from their neighbours, in one place: the call context, the
// predicates, timing, white lists, per-script rules and the loaded rule set.
#include <hs/hs.h>

#include <cstddef>
#include <cstdint>

#include "engine/call_args.h"
#include "engine/call_trace.h"
#include "engine/dangerlist_check.h"
#include "engine/path_text.h"
#include "engine/rules_v2_view.h"
#include "engine/suffix_set.h"
#include "engine/timing.h"

// --- call context (current script, internal-result flag)
const char* rules_current_script();
const void* rules_current_script_identity();
int rules_internal_flag();

// --- administrator regex and dangerous-file list
extern int g_admin_regex_enabled;
extern const void* g_admin_regex_pattern;
extern const char* g_dangerlist_path;
extern int g_dangerlist_fd;

// --- white lists
int rules_whitelist_has_id(uint32_t rule_id);

// --- per-script rules
struct ScriptRulesEntry {
  void* rule_list;
  void* image;
  void (*release)(void*);
};
const ScriptRulesEntry* rules_get_script_rules(const char* name, const void* identity);

// --- loaded rule set
const void* rules_storage_root();
int rules_v2_active();
const RulesV2File* rules_v2_loaded_file();
hs_scratch_t* rules_v2_scratch();

// --- string maps
struct StrMap;
void* strmap_get(StrMap* map, const char* key);
