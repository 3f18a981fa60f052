#include "engine/script_rules.h"

#include "formats/byte_io.h"

#include "engine/current_script.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/vexa_paths.h"
#include "shared-storage/string_map.h"

namespace {

constexpr size_t kScriptPathSize = 4096;
constexpr uint64_t kNoRules = UINT64_MAX;  // cached: the name has no rules

// A name address can be reused for another script's name, so the memo also holds the
// current-script generation it was made under.
struct ScriptMemo {
    const void* identity;
    uint64_t generation;
    uint64_t result;  // entry address, or kNoRules
    bool set;
};

StorageImage g_index{};
StrMap g_index_map{};  // copy of the index image's root map header
bool g_have_index = false;
char g_compiled_dir[kScriptPathSize] = VEXA_COMPILED_RULES_DIR;
StrMap g_cache{};
ScriptMemo g_star_memo{};
ScriptMemo g_path_memo{};

// Directory, name and suffix in a fixed buffer; a longer path is cut.
void build_path(char* out, const char* name, const char* suffix) {
    size_t used = 0;
    for (const char* part : {static_cast<const char*>(g_compiled_dir), name, suffix}) {
        size_t n = std::strlen(part);
        if (n > kScriptPathSize - 1 - used) n = kScriptPathSize - 1 - used;
        std::memcpy(out + used, part, n);
        used += n;
    }
    out[used] = '\0';
}

// 0 when the answer is cached, -1 when the cache could not take it.
int cache_put(const char* name, uint64_t value) {
    std::memcpy(&g_cache.scratch, &value, sizeof value);
    return strmap_put(&g_cache, name, &g_cache.scratch, sizeof value);
}

ScriptRulesEntry* as_entry(uint64_t value) {
    if (value == kNoRules) return nullptr;
    return reinterpret_cast<ScriptRulesEntry*>(static_cast<uintptr_t>(value));
}

// Loads the script's storage: its dump when that is not older than the storage file,
// else the storage file. 1 with the image and its root, else 0.
int load_script_storage(const char* base_name, StorageImage* image, void** root) {
    char dump_path[kScriptPathSize];
    char file_path[kScriptPathSize];
    build_path(dump_path, base_name, VEXA_SCRIPT_RULES_DUMP_SUFFIX);
    build_path(file_path, base_name, VEXA_SCRIPT_RULES_SUFFIX);
    if (storage_dump_is_current(dump_path, file_path) && storage_image_restore_dump(dump_path, image)) {
        *root = storage_image_root(image);
        if (*root != nullptr) return 1;
        storage_image_release(image);
    }
    if (storage_image_load_file(file_path, image)) {
        *root = storage_image_root(image);
        if (*root != nullptr) return 1;
        storage_image_release(image);
    }
    return 0;
}

}  // namespace

void autorules_list_load() {
    autorules_list_load_from(VEXA_COMPILED_RULES_DIR);
}

void autorules_list_load_from(const char* compiled_dir) {
    autorules_list_unload();
    std::snprintf(g_compiled_dir, sizeof g_compiled_dir, "%s", compiled_dir);
    char dump_path[kScriptPathSize];
    char file_path[kScriptPathSize];
    build_path(dump_path, VEXA_AUTORULES_LIST_DUMP_FILE, "");
    build_path(file_path, VEXA_AUTORULES_LIST_FILE, "");
    void* root = nullptr;
    // A dump older than its storage file would keep the rules of an earlier build.
    if (storage_dump_is_current(dump_path, file_path) && storage_image_restore_dump(dump_path, &g_index)) {
        root = storage_image_root(&g_index);
        if (root == nullptr) storage_image_release(&g_index);
    }
    if (root == nullptr && storage_image_load_file(file_path, &g_index)) {
        root = storage_image_root(&g_index);
        if (root == nullptr) storage_image_release(&g_index);
    }
    if (root == nullptr) return;
    std::memcpy(&g_index_map, root, sizeof g_index_map);
    g_have_index = true;
}

ScriptRulesEntry* rules_get_script_rules(const char* name, const void* identity) {
    if (!g_have_index || identity == nullptr || name == nullptr) return nullptr;
    bool star = std::strcmp(name, "*") == 0;
    ScriptMemo& memo = star ? g_star_memo : g_path_memo;
    uint64_t generation = rules_current_script_generation();
    if (memo.set && memo.identity == identity && memo.generation == generation) return as_entry(memo.result);
    memo.identity = identity;
    memo.generation = generation;
    memo.set = true;

    if (const void* cached = strmap_get(&g_cache, name)) {
        uint64_t value = load_le_u64(cached);
        g_cache.last_found = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cached));
        memo.result = value;
        return as_entry(value);
    }

    memo.result = kNoRules;
    const void* indexed = strmap_get(&g_index_map, name);
    uint64_t base_address = 0;
    if (indexed != nullptr) base_address = load_le_u64(indexed);
    if (base_address == 0) {
        cache_put(name, kNoRules);
        return nullptr;
    }
    const char* base_name = reinterpret_cast<const char*>(static_cast<uintptr_t>(base_address));

    StorageImage image{};
    void* root = nullptr;
    ScriptRulesEntry* entry = nullptr;
    if (load_script_storage(base_name, &image, &root)) {
        entry = static_cast<ScriptRulesEntry*>(std::malloc(sizeof *entry));
        if (entry == nullptr) storage_image_release(&image);
    }
    if (entry == nullptr) {
        cache_put(name, kNoRules);
        return nullptr;
    }
    *entry = ScriptRulesEntry{root, image.data, image.release};
    uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(entry));
    // Only the cache frees entries: one it could not take is released now, and the memo
    // is left unset so nothing keeps pointing at it.
    if (cache_put(name, value) != 0) {
        storage_image_release(&image);
        std::free(entry);
        memo.set = false;
        return nullptr;
    }
    memo.result = value;
    return entry;
}

void rules_script_cache_clear() {
    StrMapIter it = strmap_iter_begin();
    while (strmap_iter_next(&g_cache, &it) != nullptr) {
        const void* slot = strmap_iter_value(&it);
        uint64_t value = load_le_u64(slot);
        ScriptRulesEntry* entry = as_entry(value);
        if (entry == nullptr) continue;
        if (entry->image != nullptr && entry->release != nullptr) entry->release(entry->image);
        std::free(entry);
    }
    strmap_free(&g_cache);
    std::memset(&g_cache, 0, sizeof g_cache);
    g_star_memo = ScriptMemo{};
    g_path_memo = ScriptMemo{};
}

void rules_script_cache_free() {
    rules_script_cache_clear();
}

void autorules_list_unload() {
    rules_script_cache_clear();
    storage_image_release(&g_index);
    std::memset(&g_index_map, 0, sizeof g_index_map);
    g_have_index = false;
}
