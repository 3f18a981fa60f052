// The vexa module record and its start and end handlers.
#pragma once

#include "php.h"

inline constexpr const char kVexaModuleName[] = "vexa";
inline constexpr const char kVexaModuleVersion[] = "8.7.0";

extern zend_module_entry vexa_module_entry;

zend_result module_startup(int type, int module_number);
zend_result module_shutdown(int type, int module_number);
