// The settings reader's hooks for the event destinations.
#include "module/event_outputs.h"
#include "module/module_settings.h"

static_assert(kLogSocket == kEventDestinationSocket,
              "the settings reader tests the socket kind by this value");

namespace {

int choose_event_destination(const char* path_to_log_new) {
    // The warning hook is looked up at each call, so the one in place at that moment is used.
    event_output_choose(path_to_log_new, module_settings_hooks()->warning);
    return event_output_log_type();
}

int choose_db_destination(const char* path_to_db_log) {
    event_output_choose_db(path_to_db_log);
    // The outcome is read back from the output's state: 1 when a database socket path is held, 0
    // when it is null.
    return event_output_db_socket_path() != nullptr ? 1 : 0;
}

}  // namespace

void event_outputs_wire_settings(ModuleSettingsHooks* hooks) {
    if (hooks == nullptr) return;
    hooks->choose_event_destination = choose_event_destination;
    hooks->choose_db_destination = choose_db_destination;
}
