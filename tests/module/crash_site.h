// A stand-in for the module's code in the crash tests: a stripped shared library whose
// frames the crash handler can only know by address.
#pragma once

extern "C" {
// Writes through a null pointer in a function of the library that has no exported name.
void crash_site_null_write();
// Calls itself depth times, then writes through a null pointer.
void crash_site_recurse(int depth);
// Calls fn: a fault in fn has a library frame below it.
void crash_site_call(void (*fn)());
// An address inside the library's code.
const void* crash_site_code();
}
