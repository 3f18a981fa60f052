/*
 * Holds the process's one loaded rule set in g_state and hands out views into it. A load first
 * unloads the old set, then tries the `.rules.v2` file, and only when that is unusable turns to
 * the older storage, from its dump or else from the storage file under a lock. After a successful
 * load of either kind, root is non-null, and the white list and the script list have been loaded
 * beside it. The accessors only read g_state, so a pointer taken from them must not be kept across
 * a load or unload.
 */
#include "engine/rules_load.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/current_script.h"
#include "engine/rules_whitelist.h"
#include "engine/script_rules.h"
#include "engine/storage_byte_order.h"
#include "engine/storage_image.h"
#include "formats/storage_records.h"
#include "engine/vexa_paths.h"

namespace {

// root tells whether a set is loaded, v2_base whether it is the mapped file, and
// have_storage_views whether it is the older storage; the accessors choose by these three.
struct RuleSetState {
    int v2_active;
    // `.rules.v2` mapping.
    const uint8_t* v2_base;
    uint64_t v2_length;
    int v2_fd;
    hs_scratch_t* v2_scratch;
    RulesV2File v2_view;
    // Older storage.
    StorageImage image;
    // Root record and the views of the older root (copies of its map headers, which
    // may lie unaligned inside the image).
    void* root;
    bool have_storage_views;
    StrMap function_name_map;
    StrMap url_host_map;
    StrMap write_logger_map;
    StrMap whitelist_map;
    char loaded_file_path[kRulesPathSize];
};

// The initialisers follow the field order, so a new field needs its value at the same place. The
// descriptor starts at -1 because 0 is a valid one and release_v2 would close it.
RuleSetState g_state = {0, nullptr, 0, -1, nullptr, {}, {}, nullptr, false, {}, {}, {}, {}, {}};

// Stands as the root while `.rules.v2` is loaded; only the white-list slots are used.
uint64_t rules_v2_root_record[kStorageRootSlotCount];

// Each handle is tested and then reset, so a second call does nothing; rules_v2_load relies on
// this to clean up a half-finished load.
void release_v2() {
    if (g_state.v2_scratch != nullptr) hs_free_scratch(g_state.v2_scratch);
    if (g_state.v2_base != nullptr) munmap(const_cast<uint8_t*>(g_state.v2_base), g_state.v2_length);
    if (g_state.v2_fd >= 0) close(g_state.v2_fd);
    g_state.v2_scratch = nullptr;
    g_state.v2_base = nullptr;
    g_state.v2_length = 0;
    g_state.v2_fd = -1;
    g_state.v2_view = RulesV2File{};
}

void mirror_whitelist_into_root() {
    if (g_state.root == nullptr) return;
    std::memcpy(static_cast<unsigned char*>(g_state.root) + storage_root_slot_offset(kRootSlotWhitelistMap),
                &g_state.whitelist_map, sizeof g_state.whitelist_map);
}

void clear_root_whitelist_slots(void* root) {
    std::memset(static_cast<unsigned char*>(root) + storage_root_slot_offset(kRootSlotWhitelistMap), 0,
                kStrMapSlotCount * kStorageRootSlotSize);
}

bool stat_mtime(const char* path, time_t* mtime) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *mtime = st.st_mtim.tv_sec;
    return true;
}

// Allocates one scratch that fits every database of the file. A non-empty list whose
// scratch cannot be had (a database of another Hyperscan build, a damaged image) makes
// the file unusable: every scan would fail and set no bit.
bool alloc_v2_scratch() {
    // The same scratch pointer is passed for each database in turn; Hyperscan enlarges the scratch
    // when the next database needs more, so the final one fits them all.
    RulesV2Cursor c = rules_v2_hs_list(&g_state.v2_view);
    hs_scratch_t* scratch = nullptr;
    bool any = false;
    for (uint64_t off = rules_v2_cursor_next(&g_state.v2_view, &c); off != 0;
         off = rules_v2_cursor_next(&g_state.v2_view, &c)) {
        any = true;
        const void* db = rules_v2_hs_database(&g_state.v2_view, off);
        if (db == nullptr ||
            hs_alloc_scratch(static_cast<const hs_database_t*>(db), &scratch) != HS_SUCCESS) {
            if (scratch != nullptr) hs_free_scratch(scratch);
            return false;
        }
    }
    // An empty list is no error: the load goes on with a null scratch.
    g_state.v2_scratch = any ? scratch : nullptr;
    return true;
}

int rules_v2_load(const char* data_dir) {
    char path[kRulesPathSize];
    if (!rules_choose_file(data_dir, VEXA_RULES_V2_FILE, path)) return 0;
    std::memcpy(g_state.loaded_file_path, path, sizeof path);
    // Hyperscan needs certain CPU features; without them this file is given up and rules_load_from
    // tries the older storage.
    if (hs_valid_platform() != HS_SUCCESS) return 0;
    release_v2();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return 0;
    }
    uint64_t length = static_cast<uint64_t>(st.st_size);
    void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return 0;
    }
    // The mapping is recorded before it is checked, so that release_v2 can undo everything on
    // failure, and because alloc_v2_scratch reads the view from g_state.
    g_state.v2_base = static_cast<const uint8_t*>(base);
    g_state.v2_length = length;
    g_state.v2_fd = fd;
    // The header check comes first: the scratch step walks a list inside the view and must not run
    // on a file that failed it.
    if (rules_v2_view_open(base, length, &g_state.v2_view) != kRulesV2HeaderOk || !alloc_v2_scratch()) {
        release_v2();
        return 0;
    }
    return 1;
}

void set_storage_views(void* root) {
    g_state.have_storage_views = true;
    std::memcpy(&g_state.function_name_map,
                storage_field(root, storage_root_slot_offset(kRootSlotFunctionNameMap)), sizeof(StrMap));
    std::memcpy(&g_state.url_host_map, storage_field(root, storage_root_slot_offset(kRootSlotBlackUrlMap)),
                sizeof(StrMap));
    std::memcpy(&g_state.write_logger_map,
                storage_field(root, storage_root_slot_offset(kRootSlotWriteLoggerMap)), sizeof(StrMap));
}

void read_whitelist(const char* data_dir, const RulesLoadOptions* options) {
    char path[kRulesPathSize];
    const char* app = options != nullptr ? options->app_id : nullptr;
    if (app != nullptr && std::strncmp(app, "-1", 2) != 0) {
        std::snprintf(path, sizeof path, "%s%s%s%s", data_dir, VEXA_APPLICATIONS_SUBDIR, app,
                      VEXA_APP_WHITELIST_SUFFIX);
    } else {
        std::snprintf(path, sizeof path, "%s%s", data_dir, VEXA_RULES_WHITELIST_FILE);
    }
    clear_root_whitelist_slots(g_state.root);
    // rules_unload has already given the old entries to rules_whitelist_free, so zeroing the
    // header loses nothing; the load then starts from an empty map.
    std::memset(&g_state.whitelist_map, 0, sizeof g_state.whitelist_map);
    rules_whitelist_load(&g_state.whitelist_map, path);
    mirror_whitelist_into_root();
}

void load_script_list(const char* data_dir) {
    char dir[kRulesPathSize];
    std::snprintf(dir, sizeof dir, "%s%s", data_dir, VEXA_COMPILED_RULES_SUBDIR);
    autorules_list_load_from(dir);
}

}  // namespace

int rules_choose_file(const char* data_dir, const char* file_name, char* out) {
    char versioned[kRulesPathSize];
    char plain[kRulesPathSize];
    std::snprintf(versioned, sizeof versioned, "%s%s%s", data_dir, VEXA_RULES_VERSION_SUBDIR, file_name);
    std::snprintf(plain, sizeof plain, "%s%s", data_dir, file_name);
    time_t versioned_mtime = 0;
    time_t plain_mtime = 0;
    bool have_versioned = stat_mtime(versioned, &versioned_mtime);
    bool have_plain = stat_mtime(plain, &plain_mtime);
    if (!have_versioned && !have_plain) return 0;
    // The newer copy wins and a tie goes to the versioned one: times 200 and 200 pick versioned,
    // while 199 against 200 picks plain. Times are compared in whole seconds.
    const char* chosen =
        (have_versioned && (!have_plain || versioned_mtime >= plain_mtime)) ? versioned : plain;
    std::snprintf(out, kRulesPathSize, "%s", chosen);
    return 1;
}

int rules_storage_read_locked(const char* lock_path, const char* storage_path, StorageImage* out) {
    *out = StorageImage{};
    int fd = open(lock_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kRulesLockedReadNoLockFile;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    // F_SETLKW waits for a writer to finish. A signal that interrupts the wait is reported as a
    // refusal too, not retried.
    if (fcntl(fd, F_SETLKW, &lock) != 0) {
        close(fd);
        return kRulesLockedReadLockRefused;
    }
    storage_image_load_file(storage_path, out);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    close(fd);
    return kRulesLockedReadDone;
}

int rules_load(const RulesLoadOptions* options) {
    return rules_load_from(VEXA_DATA_DIR, options);
}

int rules_load_from(const char* data_dir, const RulesLoadOptions* options) {
    rules_unload();
    // The current script finds its per-path white list in the loaded set's map.
    rules_set_whitelist_map_source(rules_whitelist_map);
    // rules_unload leaves this flag as it was, so without this line a switch from `.rules.v2` to
    // the older storage would still report 1.
    g_state.v2_active = 0;

    if (rules_v2_load(data_dir)) {
        g_state.v2_active = 1;
        // The record is static and outlives a load, so its slots are zeroed before it becomes the
        // root again.
        std::memset(rules_v2_root_record, 0, sizeof rules_v2_root_record);
        g_state.root = rules_v2_root_record;
        g_state.have_storage_views = false;
        read_whitelist(data_dir, options);
        load_script_list(data_dir);
        return kRulesLoadOk;
    }

    char storage_path[kRulesPathSize];
    if (!rules_choose_file(data_dir, VEXA_RULES_STORAGE_FILE, storage_path)) {
        rules_unload();
        return kRulesLoadNoRuleSet;
    }
    std::memcpy(g_state.loaded_file_path, storage_path, sizeof storage_path);

    char dump_path[kRulesPathSize];
    std::snprintf(dump_path, sizeof dump_path, "%s", storage_path);
    char* slash = std::strrchr(dump_path, '/');
    // Keeps the directory part with its slash, so the dump is looked for beside the chosen
    // storage: "/d/rules" has its last slash at index 2 and keeps three characters, "/d/".
    size_t dir_length = slash != nullptr ? static_cast<size_t>(slash - dump_path) + 1 : 0;
    std::snprintf(dump_path + dir_length, sizeof dump_path - dir_length, "%s", VEXA_RULES_DUMP_FILE);

    // The dump spares the locked read but counts only when it is current; a dump that cannot be
    // restored falls through to the storage file.
    bool have_image = storage_dump_is_current(dump_path, storage_path) &&
                      storage_image_restore_dump(dump_path, &g_state.image);
    if (!have_image) {
        struct stat st;
        if (stat(storage_path, &st) != 0) {
            rules_unload();
            return kRulesLoadNoRuleSet;
        }
        char lock_path[kRulesPathSize];
        std::snprintf(lock_path, sizeof lock_path, "%s%s", data_dir, VEXA_LOCK_FILE);
        // kRulesLockedReadDone only says that the lock was held; a failed read shows as an image
        // without data, hence the second test.
        if (rules_storage_read_locked(lock_path, storage_path, &g_state.image) != kRulesLockedReadDone ||
            g_state.image.data == nullptr) {
            rules_unload();
            return kRulesLoadNoRuleSet;
        }
    }

    void* root = storage_image_root(&g_state.image);
    if (root == nullptr) {
        rules_unload();
        return kRulesLoadNoRoot;
    }
    g_state.root = root;
    set_storage_views(root);
    read_whitelist(data_dir, options);
    storage_to_host_order(root);
    load_script_list(data_dir);
    return kRulesLoadOk;
}

void rules_unload() {
    // This block must run before storage_image_release: with the older storage the root lies
    // inside the image, and clearing its slots afterwards would write to released memory.
    if (g_state.root != nullptr) {
        rules_whitelist_free(&g_state.whitelist_map);
        clear_root_whitelist_slots(g_state.root);
        g_state.root = nullptr;
    }
    g_state.have_storage_views = false;
    std::memset(&g_state.function_name_map, 0, sizeof(StrMap));
    std::memset(&g_state.url_host_map, 0, sizeof(StrMap));
    std::memset(&g_state.write_logger_map, 0, sizeof(StrMap));
    storage_image_release(&g_state.image);
    autorules_list_unload();
    release_v2();
}

int64_t rules_version() {
    if (g_state.v2_base != nullptr) return g_state.v2_view.id;
    if (g_state.root != nullptr && g_state.have_storage_views) {
        return static_cast<int64_t>(storage_root_get_slot(g_state.root, kRootSlotRulesVersion));
    }
    return 0;
}

int rules_v2_active() {
    return g_state.v2_active;
}
void* rules_storage_root() {
    return g_state.root;
}
const char* rules_loaded_file_path() {
    return g_state.loaded_file_path;
}

int rules_v2_enum_functions(RulesFunctionCallback callback, void* user_data) {
    if (g_state.v2_base == nullptr) return 0;
    const RulesV2File* f = &g_state.v2_view;
    auto report = [&](const uint8_t* fn) {
        const char* name = rules_v2_function_name(f, fn);
        if (name == nullptr) return;  // a record without a readable name hooks nothing
        uint64_t extra = rules_v2_function_extra(fn);
        // Passes the masked bit itself, not 1, so a callback must test it for non-zero.
        callback(name, nullptr, rules_v2_function_letter(fn) != 0 ? 1 : 0,
                 static_cast<int>(extra & (1u << RULES_V2_FN_FLAG_WRITE_LOG)), fn, user_data);
    };
    if (const uint8_t* fopen_fn = rules_v2_fopen_function(f)) report(fopen_fn);
    RulesV2Cursor c = rules_v2_function_list(f);
    for (uint64_t off = rules_v2_cursor_next(f, &c); off != 0; off = rules_v2_cursor_next(f, &c)) {
        const uint8_t* fn = rules_v2_function_at(f, off);
        // An offset that yields no record ends the walk, yet the result stays 1, which keeps
        // rules_enum_functions from going on to the older storage.
        if (fn == nullptr) break;
        report(fn);
    }
    return 1;
}

void rules_enum_functions(RulesFunctionCallback callback, void* user_data) {
    if (callback == nullptr || rules_v2_enum_functions(callback, user_data)) return;
    if (g_state.root == nullptr || !g_state.have_storage_views) return;
    // The first pass reports the traced functions and looks up whether each is logged as well; the
    // second adds those that are only logged. A name in both maps is thus reported once, with
    // traced 1 and write_logger 1.
    StrMap* functions = &g_state.function_name_map;
    StrMap* loggers = &g_state.write_logger_map;
    StrMapIter it = strmap_iter_begin();
    for (const char* name = strmap_iter_next(functions, &it); name != nullptr;
         name = strmap_iter_next(functions, &it)) {
        const char* category = static_cast<const char*>(strmap_iter_value(&it));
        callback(name, category, 1, strmap_get(loggers, name) != nullptr ? 1 : 0, nullptr, user_data);
    }
    it = strmap_iter_begin();
    for (const char* name = strmap_iter_next(loggers, &it); name != nullptr;
         name = strmap_iter_next(loggers, &it)) {
        if (strmap_get(functions, name) != nullptr) continue;
        callback(name, nullptr, 0, 1, nullptr, user_data);
    }
}

int rules_eval_is_hooked() {
    // Answers 1 without a lookup when `.rules.v2` is loaded or nothing is; only the older storage
    // can say that eval is not hooked.
    if (!g_state.have_storage_views) return 1;
    return strmap_get(&g_state.function_name_map, "eval") != nullptr ? 1 : 0;
}

const RulesV2File* rules_v2_file() {
    return g_state.v2_base != nullptr ? &g_state.v2_view : nullptr;
}
hs_scratch_t* rules_v2_scratch() {
    return g_state.v2_scratch;
}
const StrMap* rules_function_name_map() {
    return g_state.have_storage_views ? &g_state.function_name_map : nullptr;
}
const StrMap* rules_url_host_map() {
    return g_state.have_storage_views ? &g_state.url_host_map : nullptr;
}
const StrMap* rules_write_logger_map() {
    return g_state.have_storage_views ? &g_state.write_logger_map : nullptr;
}

const void* rules_global_fp_set() {
    if (!g_state.have_storage_views) return nullptr;
    // The set lies in the root itself, so the result is the address of its slot; the pattern, rule
    // and group lists below are reached through an address kept in their slot.
    return storage_field(static_cast<const void*>(g_state.root),
                         storage_root_slot_offset(kRootSlotGlobalFpSet));
}
const void* rules_exclusion_set() {
    if (!g_state.have_storage_views) return nullptr;
    return storage_field(static_cast<const void*>(g_state.root),
                         storage_root_slot_offset(kRootSlotExclusionSet));
}
const void* rules_rce_pattern_list() {
    if (!g_state.have_storage_views) return nullptr;
    return storage_get_address(g_state.root, storage_root_slot_offset(kRootSlotRcePatternList));
}
const void* rules_rule_list() {
    if (!g_state.have_storage_views) return nullptr;
    return storage_get_address(g_state.root, storage_root_slot_offset(kRootSlotRuleList));
}
const void* rules_group_list() {
    if (!g_state.have_storage_views) return nullptr;
    return storage_get_address(g_state.root, storage_root_slot_offset(kRootSlotGroupList));
}
StrMap* rules_whitelist_map() {
    // Tests root, not have_storage_views, because a white list is read for both formats.
    return g_state.root != nullptr ? &g_state.whitelist_map : nullptr;
}
