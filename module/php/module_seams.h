// Places where the module's parts plug into its life cycle: the stream hooks and write
// guard (write_guard_wiring.cpp), the POST reader (post_capture.cpp), the engine's
// compile and execute hooks, the crash handler and the memory recognizer. Those not built yet are empty functions in module_seams.cpp.
#pragma once

#include <cstdint>

// Stream and function hooks (module start / end) and the per-request stream table.
void stream_hooks_install();
void stream_hooks_remove();
void stream_table_create();
void stream_table_release();

// The SAPI's POST reader: 1 when one was saved and replaced.
int post_reader_install();
void post_reader_restore();

// Compile-file, compile-string, internal-execute and execute hooks of the first request
// with rules, and their removal.
void engine_hooks_install(int with_execute_hook);
void engine_hooks_remove();

// SIGSEGV handler of a request (request start / end).
void crash_handler_install(const char* script_path);
void crash_handler_remove();

// Memory recognizer: a sampled call found the process above its threshold.
void report_memory_exhaustion(uint64_t usage, uint64_t threshold);
