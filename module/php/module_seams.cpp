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

