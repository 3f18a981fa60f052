// What the stream hooks offer the other openers they wrap (popen, socket transports):
// the open check before a stream exists and the registration of the opened stream.
#pragma once

#include "module/php/php_compat.h"

// Asks the open callback about an open for writing before it happens. Gives
// kStreamRefuse (already reported; the caller warns and fails the open) or kStreamWatch
// with the context to watch the stream with (null: leave it alone).
int stream_open_decide(const char* path, const char* mode, void** context);
// Registers an opened stream with the context decided before the open; gives the stream.
php_stream* stream_watch(php_stream* stream, void* context, const char* opened_path);
// Drops, unreported, a context whose open failed.
void stream_context_discard(void* context);
// The refused-open warning of an opener that has no wrapper log.
void stream_open_refused_warning(const char* path);

// The internal function of that name, or null.
zend_internal_function* internal_function(const char* name);

// popen's handler and the transports' factories, replaced and given back.
void popen_replace();
void popen_restore();
void transports_wrap();
void transports_unwrap();
