// The vexa module record.
#pragma once

#include "php.h"

inline constexpr const char kVexaModuleName[] = "vexa";
inline constexpr const char kVexaModuleVersion[] = "8.7.0";

extern zend_module_entry vexa_module_entry;
