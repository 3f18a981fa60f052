// Path normalising, joining and resolving on fixed 4,096-byte buffers.
#pragma once

#include <cstddef>

constexpr size_t kPathBufferSize = 4096;  // every path buffer of the engine and module

// Collapses "//", "/./" and "/../" in one pass (".." above the root stays at the root),
// drops a trailing "/" except for the root. out holds kPathBufferSize bytes; returns out,
// or null when the result would exceed 4,095 characters.
char* path_normalize(const char* path, char* out);

// Joins a relative path to base_dir and normalises; an absolute path is normalised alone
// (kept unnormalised when that fails). Copies at most out_size - 1 characters into out.
// Returns out, or null.
char* path_join(const char* path, const char* base_dir, char* out, size_t out_size);

// path_join, then the real path with every link resolved. 0 on success; 1 on any failure,
// when out may hold the joined path.
int resolve_path(const char* path, const char* base_dir, char* out, size_t out_size);
