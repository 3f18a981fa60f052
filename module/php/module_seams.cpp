// Empty until the parts they stand for are built; see module_seams.h.
#include "module/php/module_seams.h"

void stream_hooks_install() {}
void stream_hooks_remove() {}
void stream_table_create() {}
void stream_table_release() {}

int post_reader_install() {
    return 0;
}
void post_reader_restore() {}

void crash_handler_install(const char* /*script_path*/) {}
void crash_handler_remove() {}

void report_memory_exhaustion(uint64_t /*usage*/, uint64_t /*threshold*/) {}
