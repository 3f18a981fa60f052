// Per-script rules: an index storage (`autorules.slist` or its dump) maps a script path,
// or "*", to the base name of a small rule storage for that script, loaded on first need
// and cached until request end.
#pragma once

#include "engine/storage_image.h"

struct ScriptRulesEntry {
    void* rule_list;          // root pointer 0 of the script's storage: first StorageRule
    void* image;              // the loaded `.srule` or `.sruledump` image
    storage_free_cb release;  // its release function
};

// Loads the index from the fixed compiled-rules directory, or from `compiled_dir` (with
// its trailing slash; per-script storages are then looked up there too).
void autorules_list_load();
void autorules_list_load_from(const char* compiled_dir);
// The script's entry (name is the current script path or "*"; identity the address of the
// caller's script-name text), or null.
ScriptRulesEntry* rules_get_script_rules(const char* name, const void* identity);
// Releases every cached entry, the cache map and both memos.
void rules_script_cache_clear();
void rules_script_cache_free();
// rules_script_cache_clear, then releases the index.
void autorules_list_unload();
