// Where framed events go: standard error, an appended file, or the agent's sockets.
#pragma once

#include <cstddef>
#include <cstdint>

enum event_log_type {
    kLogStderr = 0,
    kLogFile = 1,
    kLogSocket = 2,
    kLogUdp = 3,  // accepted, written to standard error
    kLogTcp = 4,  // accepted, written to standard error
};

// Rule whose events go to the database-events socket.
inline constexpr uint32_t kDbEventRule = 127510;

// Receives the warning for a log file that cannot be opened (PHP shows it).
using event_warning_fn = void (*)(const char* message);

// Chooses the destination from path_to_log_new (null: its default).
void event_output_choose(const char* path_to_log_new, event_warning_fn warn);
// Chooses the database-events socket from path_to_db_log (null: its default).
void event_output_choose_db(const char* path_to_db_log);
// Closes the log file and returns to standard error (module turned off or ended).
void event_output_reset();
// Closes the log file and keeps the destination: a failed rule load leaves the module
// inactive, not its settings. A file destination then drops events until module.ini is
// read again; a socket destination reaches the agent again once rules are back.
void event_output_close_file();

int event_output_log_type();
const char* event_output_socket_path();
const char* event_output_db_socket_path();

// Writes one framed event; never fails towards the caller. count_packet: the event
// writer counts packets, the crash and memory recognizers do not.
void event_output_write(const unsigned char* frame, size_t length, uint32_t rule_id, int buffer_size,
                        int connect_timeout, bool count_packet);
// The same for the crash path: no allocation, no stdio, one write per frame.
void event_output_write_crash(const unsigned char* frame, size_t length, int buffer_size,
                              int connect_timeout);
// Request end: closes this thread's event connections.
void event_output_request_end();

struct ModuleSettingsHooks;
// Makes every settings reading choose the destinations here; warnings go to the
// hooks' warning function.
void event_outputs_wire_settings(ModuleSettingsHooks* hooks);
