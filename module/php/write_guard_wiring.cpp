// The stream hooks as the module installs them: the write guard's callbacks on the
// "file", "http" and "https" wrappers and the plain-files wrapper, and on popen and the
// socket transports when the settings read at module start ask for them.
#include "module/module_settings.h"
#include "module/php/module_seams.h"
#include "module/php/stream_hooks.h"
#include "module/php/write_guard.h"

namespace {

const char* const kWrappedWrappers[] = {"file", "http", "https", nullptr};

}  // namespace

void stream_hooks_install() {
    StreamHookConfig config{};
    config.open = write_guard_open;
    config.opened = write_guard_opened;
    config.write = write_guard_write;
    config.finish = write_guard_finish;
    config.discard = write_guard_discard;
    config.settle = write_guard_settle;
    config.truncated = write_guard_truncated;
    config.gives_descriptor = write_guard_gives_descriptor;
    config.wrap_plain_files = 1;
    config.wrapper_names = kWrappedWrappers;
    config.wrap_popen = module_settings()->wrap_popen;
    config.wrap_transports = module_settings()->wrap_socket_transports;
    stream_hooks_install_with(&config);
}

void stream_hooks_remove() {
    stream_hooks_uninstall();
}

void stream_table_create() {
    stream_table_begin();
}

void stream_table_release() {
    stream_table_end();
}
