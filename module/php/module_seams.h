// Where the stream hooks, the write guard and the POST reader plug into the module's life
// cycle: module start and end, request start and end call these at their steps. They live
// in write_guard_wiring.cpp and post_capture.cpp.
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
