// libFuzzer target: module.ini and product YAML readers on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "module/config_ini.h"
#include "module/module_settings.h"
#include "module/product_config.h"

// Puts the input into an anonymous memory file and passes its /proc/self/fd path to the settings
// reader, then twice to the YAML reader. The descriptor stays open until the last read, because
// the path leads through it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("vexa-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

    ModuleSettings settings;
    module_settings_start_values(&settings);
    ApplicationIds ids{};
    module_settings_read(path, &settings, &ids, nullptr);
    module_settings_take_start_keys(&settings, &ids);
    config_free();
    application_ids_free(&ids);

    YamlConfigValues values{-1, -1, -1, -1};
    int mode = yaml_config_read(path, 0, &values);
    if (mode < 0 || mode > 3) __builtin_trap();
    // Back to the start values, so the second read does not begin with what the first one found.
    values = YamlConfigValues{-1, -1, -1, -1};
    mode = yaml_config_read(path, 1, &values);
    // With 1 as the second argument, -1 is an accepted result too.
    if (mode < -1 || mode > 3) __builtin_trap();
    close(fd);
    return 0;
}
