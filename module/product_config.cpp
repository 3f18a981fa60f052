/*
 * Keeps one process-wide configuration up to date from a global YAML file and an optional user
 * file. A reload first compares modification times with the stored stamps and does nothing when
 * they match. Otherwise it scans the files token by token into a mode and four switches, where -1
 * means not given, and merges the two results into the configuration. That -1 has to survive until
 * the merge, because it is what lets a user file fall back to the global value. The per-user path
 * that a reload takes is built separately, from an application id or the account of the process.
 */
#include "module/product_config.h"
#include "engine/text_helpers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/config_ini.h"
#include "module/module_paths.h"

namespace {

// Shared by the whole process: product_config() hands out its address, so a later reload shows
// through pointers that callers already hold.
ProductConfig g_product_config{kModeUnset, 0, 0, 0, kChangeStampStart, kChangeStampStart};

enum class Section { kNone, kTavrin, kPermissions };

// "on"/"true" give 1, "null" keeps what was there, anything else 0.
void apply_switch(const char* value, int32_t* target) {
    // Leaving the target alone keeps its -1, so a user's "null" falls back to the global value,
    // while a word such as "yes" counts as 0 and overrides it.
    if (ascii_casecmp(value, "null") == 0) return;
    *target = (ascii_casecmp(value, "on") == 0 || ascii_casecmp(value, "true") == 0) ? 1 : 0;
}

// The match is exact, unlike that of the switches: "block" in lower case is no mode and ends up as
// no_mode() decides.
int32_t mode_of(const char* value) {
    if (strcmp(value, "LOG") == 0) return kModeLog;
    if (strcmp(value, "BLOCK") == 0) return kModeBlock;
    if (strcmp(value, "KILL") == 0) return kModeKill;
    if (strcmp(value, "DISABLED") == 0) return kModeDisabled;
    return kModeUnset;
}

bool stat_time(const char* path, ChangeStamp* out) {
    struct stat st;
    // On failure *out is left as it was, so callers must look at the result before they use the
    // time.
    if (path == nullptr || stat(path, &st) != 0) return false;
    out->sec = st.st_mtim.tv_sec;
    out->nsec = st.st_mtim.tv_nsec;
    return true;
}

bool same_stamp(const ChangeStamp& a, const ChangeStamp& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
}

// A global file without a usable mode switches the module off, while a user file without one must
// stay out of the way: -1 fails the range test in merge, and the global mode holds.
int no_mode(int user) {
    return user ? kModeUnset : kModeDisabled;
}

// Combines two read results without touching the stamps. With global mode 1 and user mode 3 the
// result is 3, unless the override switch resolves to 0, which keeps 1. A switch missing from both
// files gets its default here: 1 for jit_compatible_mode, 0 for blamer and log_whitelisted, and an
// override of -1 counts as allowed.
void merge(ProductConfig* config, int32_t global_mode, const YamlConfigValues& global, int32_t user_mode,
           const YamlConfigValues& user) {
    auto pick = [](int32_t u, int32_t g) { return u != -1 ? u : g; };
    int32_t blamer = pick(user.blamer, global.blamer);
    int32_t override_allowed = pick(user.user_override, global.user_override);
    int32_t jit = pick(user.jit_compatible_mode, global.jit_compatible_mode);
    int32_t log_whitelisted = pick(user.log_whitelisted, global.log_whitelisted);
    bool user_mode_valid = user_mode >= kModeLog && user_mode <= kModeDisabled;
    config->mode = (override_allowed != 0 && user_mode_valid) ? user_mode : global_mode;
    config->blamer = blamer == 1 ? 1 : 0;
    config->jit_compatible_mode = jit == -1 ? 1 : jit;
    config->log_whitelisted = log_whitelisted == -1 ? 0 : log_whitelisted;
}

constexpr YamlConfigValues kNotGiven{-1, -1, -1, -1};

}  // namespace

int yaml_config_read(const char* path, int user, YamlConfigValues* values) {
    FILE* file = path ? fopen(path, "re") : nullptr;
    if (file == nullptr) return no_mode(user);
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) {
        fclose(file);
        return kModeDisabled;
    }
    yaml_parser_set_input_file(&parser, file);

    // The scanner gives a flat run of tokens, so these variables carry the context. For "mode:
    // BLOCK" under TAVRIN, the key token sets next_is_key, the scalar "mode" goes to last_key, the
    // value token clears the flag, and the scalar "BLOCK" is then stored as mode 1.
    Section section = Section::kNone;
    bool next_is_key = false;
    std::string last_key;
    bool have_key = false;
    int32_t mode = kModeUnset;
    bool failed = false;
    for (bool done = false; !done;) {
        yaml_token_t token;
        if (!yaml_parser_scan(&parser, &token)) {
            failed = true;
            // A failed scan leaves no token to free, so the delete at the end of the loop may be
            // skipped.
            break;
        }
        // Runs inside a PHP hook: a failed allocation of a key or value text ends the
        // read as a damaged file would, never throws into PHP.
        try {
            switch (token.type) {
                case YAML_STREAM_END_TOKEN:
                    done = true;
                    break;
                case YAML_KEY_TOKEN:
                    next_is_key = true;
                    break;
                case YAML_VALUE_TOKEN:
                    next_is_key = false;
                    break;
                case YAML_BLOCK_MAPPING_START_TOKEN:
                    // A mapping that opens right after a key belongs to that key. The outermost
                    // mapping has no key before it and so starts with no section.
                    section = !have_key                   ? Section::kNone
                              : last_key == "TAVRIN"      ? Section::kTavrin
                              : last_key == "PERMISSIONS" ? Section::kPermissions
                                                          : Section::kNone;
                    have_key = false;
                    break;
                case YAML_BLOCK_END_TOKEN:
                    // The section is a single value, not a stack: the end of any block, a nested
                    // one too, leaves no section current.
                    section = Section::kNone;
                    break;
                case YAML_SCALAR_TOKEN: {
                    // The text is copied because yaml_token_delete frees the token's buffer, while
                    // last_key is still needed for later tokens.
                    std::string scalar(reinterpret_cast<const char*>(token.data.scalar.value),
                                       token.data.scalar.length);
                    if (next_is_key) {
                        last_key = scalar;
                        have_key = true;
                    } else if (have_key) {
                        const char* value = scalar.c_str();
                        if (section == Section::kTavrin) {
                            if (last_key == "mode")
                                mode = mode_of(value);
                            else if (last_key == "blamer")
                                apply_switch(value, &values->blamer);
                            else if (last_key == "jit_compatible_mode")
                                apply_switch(value, &values->jit_compatible_mode);
                            else if (last_key == "log_whitelisted")
                                apply_switch(value, &values->log_whitelisted);
                        } else if (section == Section::kPermissions && last_key == "user_override_tavrin") {
                            apply_switch(value, &values->user_override);
                        }
                        // One key takes one scalar; further scalars, such as the later items of a
                        // list, are ignored until the next key.
                        have_key = false;
                    }
                    break;
                }
                default:
                    break;
            }
        } catch (...) {
            failed = true;
            done = true;
        }
        // This stands behind the catch so that the token is freed whether or not its handling
        // threw.
        yaml_token_delete(&token);
    }
    yaml_parser_delete(&parser);
    fclose(file);
    // Values read before the error are dropped along with the mode, so a damaged file never counts
    // in part.
    if (failed) {
        *values = kNotGiven;
        return no_mode(user);
    }
    return mode == kModeUnset ? no_mode(user) : mode;
}

int file_changed(const char* path, ChangeStamp* stamp) {
    ChangeStamp now;
    if (stat_time(path, &now)) {
        if (same_stamp(now, *stamp)) return 0;
        *stamp = now;
        return 1;
    }
    // A zero stamp means the absence was already reported. A missing file with the start stamp {0,
    // -1} therefore gives 1 once and 0 from then on.
    if (stamp->sec == 0 && stamp->nsec == 0) return 0;
    *stamp = ChangeStamp{0, 0};
    return 1;
}

void product_config_start(ProductConfig* config) {
    *config = ProductConfig{kModeUnset, 0, 0, 0, kChangeStampStart, kChangeStampStart};
}

int yaml_configs_reload_from(ProductConfig* config, const char* nonprivileged_path, const char* merged_path,
                             const char* user_path) {
    ChangeStamp global_time{};
    const char* global_path = nullptr;
    if (stat_time(nonprivileged_path, &global_time))
        global_path = nonprivileged_path;
    else if (stat_time(merged_path, &global_time))
        global_path = merged_path;

    ChangeStamp user_time{};
    if (user_path != nullptr && stat_time(user_path, &user_time)) {
        // Raw values of earlier reads are not kept, so a change in either file means reading both
        // again.
        bool changed = !same_stamp(user_time, config->user_stamp) ||
                       (global_path != nullptr && !same_stamp(global_time, config->global_stamp));
        if (!changed) return 0;
        // The stamps hold the times taken before the reads, so a file rewritten in between shows a
        // newer time at the next call and is read again.
        config->user_stamp = user_time;
        if (global_path != nullptr) config->global_stamp = global_time;
        YamlConfigValues global = kNotGiven;
        YamlConfigValues user = kNotGiven;
        // With no global file the open normally fails and gives kModeDisabled, over which a valid
        // user mode can still win.
        int32_t global_mode = yaml_config_read(global_path ? global_path : merged_path, 0, &global);
        int32_t user_mode = yaml_config_read(user_path, 1, &user);
        merge(config, global_mode, global, user_mode, user);
        return 1;
    }

    if (global_path == nullptr || same_stamp(global_time, config->global_stamp)) return 0;
    config->global_stamp = global_time;
    YamlConfigValues global = kNotGiven;
    int32_t global_mode = yaml_config_read(global_path, 0, &global);
    // An unset user mode and switches not given make merge take the global values alone.
    merge(config, global_mode, global, kModeUnset, kNotGiven);
    return 1;
}

int yaml_configs_reload(const char* user_path) {
    return yaml_configs_reload_from(&g_product_config, kGlobalConfigNonprivilegedPath,
                                    kGlobalConfigMergedPath, user_path);
}

ProductConfig* product_config() {
    return &g_product_config;
}

// Both results start as null and stay so on every -1 return, so a caller has nothing to free then.
int product_config_user_paths(int use_application_id, const char* application_id, char** user_path,
                              char** base_path) {
    *user_path = nullptr;
    *base_path = nullptr;
    const char* name;
    bool by_application =
        use_application_id && application_id != nullptr && strncmp(application_id, "-1", 2) != 0;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[16384];
    if (by_application) {
        name = application_id;
    } else {
        // The name and home directory point into buffer, so they are formatted or copied before
        // the function returns.
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return -1;
        name = found->pw_name;
    }
    // The first snprintf only measures; the second writes into a block of that length plus the
    // terminator.
    int length = snprintf(nullptr, 0, kUserConfigPathFormat, name);
    if (length < 0) return -1;
    *user_path = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (*user_path == nullptr) return -1;
    snprintf(*user_path, static_cast<size_t>(length) + 1, kUserConfigPathFormat, name);
    *base_path = by_application ? config_env_or_default("APPLICATION_ROOT", nullptr)
                                : (found->pw_dir ? strdup(found->pw_dir) : nullptr);
    return 0;
}
