// Empty until the parts they stand for are built; see module_seams.h.
#include "module/php/module_seams.h"

void engine_hooks_install(int /*with_execute_hook*/) {}
void engine_hooks_remove() {}

void crash_handler_install(const char* /*script_path*/) {}
void crash_handler_remove() {}

void report_memory_exhaustion(uint64_t /*usage*/, uint64_t /*threshold*/) {}
