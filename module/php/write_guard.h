// The stream write guard: decides for every stream opened for writing whether the open is
// refused, whether the stream is watched and whether held-back data reaches the file,
// and reports every watched stream when it is finished.
#pragma once

#include <cstddef>

#include "module/php/stream_hooks.h"

int write_guard_open(php_stream* stream, void** context, const char* path, const char* mode, const char* opened_path);
void write_guard_opened(void* context, const char* opened_path);
int write_guard_write(php_stream* stream, void* context, const char* data, size_t count, stream_write_fn write);
void write_guard_finish(php_stream* stream, void* context, stream_write_fn write);
void write_guard_discard(void* context);
int write_guard_settle(php_stream* stream, void* context, stream_write_fn write);
void write_guard_truncated(php_stream* stream, void* context, uint64_t size);
int write_guard_gives_descriptor(void* context);
