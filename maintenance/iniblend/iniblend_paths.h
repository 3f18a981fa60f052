// Every fixed system path iniblend touches, in one place.
#pragma once

namespace iniblend::paths {

inline constexpr char kDefaultOldIni[] = "/usr/share/vexa-php-opts/.default.module.ini";
inline constexpr char kDefaultCurIni[] = "/usr/share/vexa-php-opts/module.ini";
inline constexpr char kDefaultNewIni[] = "/var/zentrix/files/tavrin/module.ini";
inline constexpr char kLicense[] = "/var/zentrix/license.json";
inline constexpr char kOsRelease[] = "/etc/os-release";
inline constexpr char kSystemRelease[] = "/etc/system-release";

}  // namespace iniblend::paths
