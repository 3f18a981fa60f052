// Fixed system paths of the module's configuration, named once.
#pragma once

#include "engine/vexa_paths.h"

inline constexpr const char kModuleIniPath[] = VEXA_DATA_DIR "module.ini";
inline constexpr const char kGlobalConfigNonprivilegedPath[] =
    "/etc/sysconfig/zentrix/zentrix-merged-nonprivileged.config";
inline constexpr const char kGlobalConfigMergedPath[] = "/etc/sysconfig/zentrix/zentrix-merged.config";
// %s: the application id or the user name.
inline constexpr const char kUserConfigPathFormat[] = "/etc/zentrix/user_config/%s/zentrix.config";
