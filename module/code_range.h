// Where a loaded object's machine code lies, so a crash can tell whether one of the
// module's own frames is in the stack without relying on symbol names (release builds
// are stripped).
#pragma once

#include <cstdint>

// Addresses from begin up to end (exclusive) hold the object's executable segments.
struct CodeRange {
    uintptr_t begin;
    uintptr_t end;
};

// The executable segments of the loaded object (program or shared library) that holds
// address; {0, 0} when no loaded object holds it. Walks the loader's list: call it
// outside signal handlers.
CodeRange code_range_of(const void* address);

// 1 when the range holds the instruction pointer. A return address may point just past
// the object's last instruction (a call that never returns), so end counts as inside.
inline int code_range_holds(CodeRange range, uintptr_t ip) {
    return range.begin < range.end && ip >= range.begin && ip <= range.end ? 1 : 0;
}
