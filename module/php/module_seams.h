// Places where parts of the module that come later plug in: the stream hooks and write
// guard, the POST reader, the crash handler and the memory
// recognizer. Each is an empty function today and the callers already call it at the right step.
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

// SIGSEGV handler of a request (request start / end).
void crash_handler_install(const char* script_path);
void crash_handler_remove();

// Memory recognizer: a sampled call found the process above its threshold.
void report_memory_exhaustion(uint64_t usage, uint64_t threshold);
