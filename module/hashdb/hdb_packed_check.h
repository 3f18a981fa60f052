// Checks a packed CMPH function against its packed size before cmph_search_packed runs
// on it: the search reads indices, shifts and divisors from the function's own fields
// and checks none of them, so a damaged file would make every lookup read outside the
// mapping, divide by zero, loop or abort.
#pragma once

#include <cstdint>

// 1 when the function at p (size bytes) is BDZ, BDZ_PH, CHD or CHD_PH and every search
// over it stays inside those bytes; 0 otherwise.
int hdb_packed_function_trusted(const unsigned char* p, uint64_t size);
