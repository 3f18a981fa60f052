// module.ini: lines of a key, "=" and a value, no sections, no comments. One settings map
// is current at a time; text settings point into it until the next reading.
#pragma once

#include <cstdint>

constexpr int kConfigLineSize = 30000;  // a line holds at most 29,999 bytes

// Frees the previous map and fills a new one from the file; a file that cannot be opened
// leaves the map empty.
void config_load(const char* path);
// The stored value text, or null when the key is absent.
const char* config_get(const char* key);
// Releases the current map and leaves an empty one.
void config_free();

// A malloc copy of the environment variable's value when it is set, not empty and made
// only of ASCII letters, digits, "-" and "_"; else a copy of a non-empty default; else
// null. An empty or null name gives null.
char* config_env_or_default(const char* name, const char* default_value);

// Value forms. Numbers read from the start of the value up to the first non-digit (no
// digits read as 0) and saturate instead of wrapping.
int config_switch(const char* value, int absent);  // "on"/"true" in any case
int32_t config_integer(const char* value);
// Like an integer, 64-bit, times 1,073,741,824 when the value holds "g", else 1,024 for
// "k", else 1,048,576 for "m" (lower case only).
int64_t config_size(const char* value);
double config_real(const char* value);
