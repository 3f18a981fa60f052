// Default destinations of the module's reports, used when a setting is absent.
#pragma once

inline constexpr const char kDefaultEventLog[] = "sock:/opt/zentrix/lib/tavrin.sock";
inline constexpr const char kDefaultDbEventLog[] = "sock:/opt/zentrix/lib/tavrin-db.sock";
inline constexpr const char kDefaultStatsSocket[] = "/opt/zentrix/lib/stat.sock";
