// The layer between scripts and what they write to: wrapped stream openers, patched
// write and close entries of stream operation tables, the move_uploaded_file
// replacement and the request's table of watched streams. It decides nothing; the
// callbacks it is given do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module/php/php_compat.h"

// The saved write of a stream's operation table; callbacks write through it directly,
// so no shared table is ever swapped while other streams use it.
using stream_write_fn = ssize_t (*)(php_stream* stream, const char* data, size_t count);

// Results of the open and write callbacks.
enum StreamHookCode : int {
    kStreamWatch = 0,       // open: watch with the context; write: write through now
    kStreamUnwatched = -1,  // open: leave the stream alone
    kStreamRefuse = -2,     // open: refuse (already reported)
    kStreamStopWatch = -3,  // open: not watched; write: finish the context, then write through
    kStreamHeld = -4,       // write: the data was taken; report it written
    kStreamWriteRefused = -5,  // write: the data was judged and refused; the write fails
};

struct StreamHookConfig {
    // Decides before the stream is opened (stream is null then): nothing is created or
    // truncated for an open that is refused.
    int (*open)(php_stream* stream, void** context, const char* path, const char* mode, const char* opened_path);
    // The resolved path once the open succeeded.
    void (*opened)(void* context, const char* opened_path);
    int (*write)(php_stream* stream, void* context, const char* data, size_t count, stream_write_fn write);
    // The context's last call: check, write what is held, report, free.
    void (*finish)(php_stream* stream, void* context, stream_write_fn write);
    // Frees a context whose open failed or whose stream cannot be watched, unreported.
    void (*discard)(void* context);
    // Before a read, seek, stat, truncate, mapping, sync or unlock (never a bare flush):
    // judges and writes (or refuses) data still held. kStreamStopWatch: finish the
    // context; kStreamWatch: keep watching (the guard always does: later writes are held
    // again, refused data keeps the stream refused).
    int (*settle)(php_stream* stream, void* context, stream_write_fn write);
    // After a truncate of the stream succeeded: the file's new size.
    void (*truncated)(php_stream* stream, void* context, uint64_t size);
    // Whether the stream may hand out its descriptor or FILE (data written through them
    // passes no write hook): not while its data is held back to be judged.
    int (*gives_descriptor)(void* context);
    int wrap_plain_files;
    const char* const* wrapper_names;  // null-ended; null: every registered URL wrapper
    int wrap_popen;                    // popen's pipes pass the open check too
    int wrap_transports;               // every registered socket transport likewise
};

// Module start / end; install also starts the remote hash lookup, uninstall ends it.
void stream_hooks_install_with(const StreamHookConfig* config);
void stream_hooks_uninstall();
// Request start / end: the watched-stream table and the resource-list destructor. The
// table ends after the executor (post-deactivation), when no user code can run any more.
void stream_table_begin();
void stream_table_end();

// While a warning runs the script's error handler, no PHP call frees the stream (fclose,
// pclose and the rest do nothing then): the hook that raised it, and PHP's own caller
// after it, still use the stream. Pairs; gives what stream_hold_end takes.
int stream_hold_begin(php_stream* stream);
void stream_hold_end(php_stream* stream, int held);
