#include "engine/current_script.h"

#include <cstring>

#include "engine/path_text.h"
#include "shared-storage/string_map.h"

namespace {

struct CurrentScript {
    char path[kPathBufferSize];
    size_t length;
    const char* identity;
    uint64_t generation;
    const void* whitelist;
};

CurrentScript g_script;
WhitelistMapSource g_whitelist_source = nullptr;
thread_local int t_internal_flag = 0;

void forget_path(bool with_whitelist) {
    g_script.path[0] = '\0';
    g_script.length = 0;
    g_script.identity = nullptr;
    if (with_whitelist) g_script.whitelist = nullptr;
    ++g_script.generation;
}

bool is_eval_run_char(char c) {
    return c == '(' || c == ')' || c == ' ' || (c >= '0' && c <= '9');
}

}  // namespace

int g_internal_flag_ever_set = 0;

void rules_set_whitelist_map_source(WhitelistMapSource source) {
    g_whitelist_source = source;
}

void script_path_strip_eval_suffix(char* path) {
    if (path == nullptr) return;
    char* colon = strchr(path, ':');
    if (colon == nullptr) return;
    *colon = '\0';
    char* run = colon;
    while (run > path && is_eval_run_char(run[-1])) --run;
    // Only a run that starts with "(" and does not make up the whole path is a line number.
    if (run != colon && run > path && *run == '(') *run = '\0';
}

// 1. A name beginning with "[" (an internal pseudo-script) changes nothing without force;
//    with force a set path is cleared.
// 2. Without force, the same path as the current one changes nothing.
// 3. A null name clears the path.
// 4. Otherwise the name becomes the path (cut at 4,095 bytes, eval suffix cut) and its
//    per-path white list is looked up in the given map or the loaded rule set's map.
const void* rules_set_current_script(const char* name, StrMap* whitelist_map, int force) {
    if (name != nullptr && name[0] == '[') {
        if (force && g_script.path[0] != '\0') forget_path(true);
        return g_script.whitelist;
    }
    if (!force && name != nullptr && g_script.path[0] != '\0' && strcmp(name, g_script.path) == 0)
        return g_script.whitelist;
    if (name == nullptr) {
        forget_path(true);
        return nullptr;
    }
    g_script.identity = name;
    ++g_script.generation;
    size_t n = strnlen(name, kPathBufferSize - 1);
    memcpy(g_script.path, name, n);
    g_script.path[n] = '\0';
    script_path_strip_eval_suffix(g_script.path);
    g_script.length = strlen(g_script.path);

    g_script.whitelist = nullptr;
    StrMap* map = whitelist_map ? whitelist_map : (g_whitelist_source ? g_whitelist_source() : nullptr);
    if (map != nullptr) {
        void* value = strmap_get(map, g_script.path);
        map->last_found = reinterpret_cast<uintptr_t>(value);
        if (value != nullptr) memcpy(&g_script.whitelist, value, sizeof g_script.whitelist);
    }
    return g_script.whitelist;
}

// The per-path white list stays until the next set refreshes it.
void rules_clear_current_script() {
    forget_path(false);
}

const char* rules_current_script() {
    return g_script.path;
}

int rules_has_current_script() {
    return g_script.path[0] != '\0' ? 1 : 0;
}

size_t rules_current_script_length() {
    return g_script.length;
}

const char* rules_current_script_identity() {
    return g_script.identity;
}

uint64_t rules_current_script_generation() {
    return g_script.generation;
}

const void* rules_current_whitelist() {
    return g_script.whitelist;
}

void rules_current_whitelist_forget() {
    g_script.whitelist = nullptr;
}

void rules_internal_flag_clear() {
    t_internal_flag = 0;
}

void rules_internal_flag_set() {
    // Before the flag: a thread that reads the mark after setting its own flag sees it.
    __atomic_store_n(&g_internal_flag_ever_set, 1, __ATOMIC_RELAXED);
    t_internal_flag = 1;
}

int rules_internal_flag() {
    return t_internal_flag;
}
