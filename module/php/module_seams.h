// Places where parts of the module that come later plug in: the stream hooks and write
// guard and the POST reader. Each is an empty function today and the callers already call it at the right step.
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

