// PHP values of a hooked call turned into the texts of the argument slots.
#pragma once

#include "module/php/php_compat.h"

// Converts every argument of the engine's current call frame.
void collect_call_args(const char* function_name);
// Converts one value (arrays element by element); 1 tells the caller to stop.
int zval_to_call_args(zval* value, const char* function_name);
