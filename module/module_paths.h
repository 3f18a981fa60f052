// Fixed system paths of the module's configuration, named once.
#pragma once

inline constexpr const char kModuleIniPath[] = "/usr/share/vexa-php-opts/module.ini";
inline constexpr const char kGlobalConfigNonprivilegedPath[] =
    "/etc/sysconfig/zentrix/zentrix-merged-nonprivileged.config";
inline constexpr const char kGlobalConfigMergedPath[] = "/etc/sysconfig/zentrix/zentrix-merged.config";
// %s: the application id or the user name.
inline constexpr const char kUserConfigPathFormat[] = "/etc/zentrix/user_config/%s/zentrix.config";
