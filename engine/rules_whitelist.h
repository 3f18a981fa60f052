// Rules white lists: rule ids that must not report, per script path or for every script.
// The binary file (API version 3 or 4) stays in one read buffer; the map sends each
// script path to the address of its id list inside that buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/rules_whitelist_layout.h"
#include "shared-storage/string_map.h"

// Read buffer that serves every list up to this size without an allocation.
constexpr size_t kRulesWhitelistStaticBufferSize = 100000;

// Reads `path` into the map and the global list. 0.
int rules_whitelist_load(StrMap* map, const char* path);
// The same, and prints the file as YAML on `fd` when fd >= 0. 0.
int print_rules_whitelist(StrMap* map, const char* path, int fd);
// 1 when the white lists suppress the id for the current script (its per-path entry is
// kept with the current script and forgotten whenever this list is freed or read again).
int rules_whitelist_has_id(uint32_t rule_id);
// The same test with an explicit per-path entry (null for none).
int rules_whitelist_entry_has_id(const void* entry, uint32_t rule_id);
// Removes every key, frees the map, zeroes its header and forgets the global list.
void rules_whitelist_free(StrMap* map);
// Returns to the static buffer when a heap buffer was needed.
void rules_whitelist_buffer_reset();

// 1 when a is smaller, -1 when larger, 0 when equal (unsigned): ids sort descending.
int rules_whitelist_compare(uint32_t a, uint32_t b);
// API version of the file read last (0 before any read).
uint32_t rules_whitelist_api_version();
// The global list's id-list address, or null.
const void* rules_whitelist_global();
