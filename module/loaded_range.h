// The address range a loaded object (the module itself) occupies in memory, so a crash
// report can tell whether one of the module's frames is on the stack from addresses
// alone: distribution builds are stripped and the functions' names say nothing.
#pragma once

#include <cstdint>

struct LoadedRange {
    uintptr_t start;  // lowest address of the object's loaded segments
    uintptr_t end;    // one past the highest
};

// The range of the object that holds address: 1, or 0 when no loaded object holds it.
int loaded_range_of(const void* address, LoadedRange* range);
// 1 when the address lies in the range. Safe in a signal handler.
inline int loaded_range_contains(const LoadedRange* range, uintptr_t address) {
    return range != nullptr && range->start < range->end && address >= range->start && address < range->end ? 1 : 0;
}
