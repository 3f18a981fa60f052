// The script of the hooked call being judged: its path, the address of the name text it
// was set from (the script identity), a generation that changes with every change of
// script, and its per-path white list. Also the per-thread internal-result flag.
#pragma once

#include <cstddef>
#include <cstdint>

struct StrMap;

// Where the white-list map of the loaded rule set comes from when no map is given; the
// rule-set loader installs it. Returns null while no rule set is loaded.
using WhitelistMapSource = StrMap* (*)();
void rules_set_whitelist_map_source(WhitelistMapSource source);

// Sets the current script from a name (see the rules in current_script.cpp) and returns
// the per-path white list found (an address inside the loaded white list), or null.
const void* rules_set_current_script(const char* name, StrMap* whitelist_map, int force);

// Cuts "path(12) : eval()'d code" down to "path", in place.
void script_path_strip_eval_suffix(char* path);

void rules_clear_current_script();
const char* rules_current_script();
int rules_has_current_script();
size_t rules_current_script_length();

// Address of the name text the script was last set from; null when none.
const char* rules_current_script_identity();
// Changes whenever the current script changes, so a memo keyed on the identity address
// can tell a reused address apart.
uint64_t rules_current_script_generation();

// The current script's entry in the loaded white list, or null.
const void* rules_current_whitelist();
// Forgets that entry; called whenever the white list it points into is released.
void rules_current_whitelist_forget();

void rules_internal_flag_clear();
void rules_internal_flag_set();
int rules_internal_flag();
// 1 once any thread set its flag. Until then every flag is 0, so the clear before every
// hooked call can skip the per-thread access, which costs a call in a loaded module.
extern int g_internal_flag_ever_set;
inline void rules_internal_flag_clear_before_call() {
    if (__atomic_load_n(&g_internal_flag_ever_set, __ATOMIC_RELAXED)) rules_internal_flag_clear();
}
