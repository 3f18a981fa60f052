// Where the module finds the hash database.
#pragma once

inline constexpr const char kHdbModulePath[] = "/usr/share/vexa-php-opts/tv_v1.hdb";
