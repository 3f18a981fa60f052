// The product's YAML configuration: the module's mode and three switches, from a global
// file and an optional per-user file read with the libyaml token scanner when their
// modification times change, the user's values merged over the global ones.
#pragma once

#include <cstdint>

enum ModuleMode : int32_t {
    kModeUnset = -1,
    kModeLog = 0,
    kModeBlock = 1,
    kModeKill = 2,
    kModeDisabled = 3,
};

// Modification time of a watched file; the start value {0, -1} makes the first test
// report a change.
struct ChangeStamp {
    int64_t sec;
    int64_t nsec;
};
inline constexpr ChangeStamp kChangeStampStart{0, -1};

// What one file yields besides the mode; -1 when the file does not give a value.
struct YamlConfigValues {
    int32_t blamer;
    int32_t user_override;  // user_override_tavrin
    int32_t jit_compatible_mode;
    int32_t log_whitelisted;
};

// The module's values from the product configuration and the two change stamps.
struct ProductConfig {
    int32_t mode;  // ModuleMode
    int blamer;
    int jit_compatible_mode;
    int log_whitelisted;
    ChangeStamp global_stamp;
    ChangeStamp user_stamp;
};

// Reads one file (the caller sets the four values to -1 first). Returns the mode read, or
// when none is valid, the file cannot be read or its syntax breaks: 3 for the global file,
// -1 for a user file. A scanner error sets all four values to -1.
int yaml_config_read(const char* path, int user, YamlConfigValues* values);

// 1 when the file's modification time differs from the stamp (stored then), or when the
// file is missing and the stamp was not zero yet (the stamp becomes zero); else 0.
int file_changed(const char* path, ChangeStamp* stamp);

// Start values: mode unset, switches off, both stamps at their start value.
void product_config_start(ProductConfig* config);

// Reads and merges the global file (nonprivileged_path when it exists, else merged_path)
// and the user file when they changed. 1 when it read and merged, 0 when nothing changed.
int yaml_configs_reload_from(ProductConfig* config, const char* nonprivileged_path, const char* merged_path,
                             const char* user_path);

// The same on the module's own configuration and the fixed global paths.
int yaml_configs_reload(const char* user_path);
ProductConfig* product_config();

// Builds the per-user config path and the base path for the administrator regex: from the
// application id when use_application_id is on and the id does not begin with "-1" (base:
// APPLICATION_ROOT), else from the name and home of the process's real user. 0 when
// built (malloc copies; *base_path may be null), -1 when the user cannot be looked up.
int product_config_user_paths(int use_application_id, const char* application_id, char** user_path,
                              char** base_path);
