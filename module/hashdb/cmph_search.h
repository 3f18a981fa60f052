// CMPH's packed-function search, from libcmph loaded with dlopen at the first lookup of a
// hash database. A PHP process that never asks the database about a call chain (most
// requests call no write-logger function) does not map and relocate libcmph at its start;
// hdbtool, which builds databases, links libcmph itself, and dlopen then finds it loaded.
#pragma once

#include <cmph_types.h>

// libcmph's shared object, by its ABI name, found on the system's library path.
constexpr char kCmphLibraryName[] = "libcmph.so.0";

using cmph_search_packed_function = cmph_uint32 (*)(void* packed, const char* key, cmph_uint32 length);

// cmph_search_packed, loaded by the first call; null when libcmph cannot be loaded (the
// database then finds nothing). The answer is kept for the process.
cmph_search_packed_function hdb_cmph_search();
// Loads the named library in place of kCmphLibraryName, once, before the first lookup
// (tests name one that is missing). 0, or -1 when it gave no cmph_search_packed.
int hdb_cmph_load(const char* name);
