// Small Unix-socket client for the agent daemon's event, statistics and monitoring
// sockets and the malware scanner. Every call is safe inside a signal handler.
// Runs inside PHP hooks (and the crash handler) and cannot throw: system calls only.
#pragma once

#include <sys/socket.h>

#include <cstddef>

// Per-thread descriptor slots; each starts at -1.
enum socket_slot_id {
    kSocketMonitoring = 0,
    kSocketStatistics = 1,
    kSocketDbEvents = 2,
    kSocketEvents = 3,
    kSocketScanner = 4,
    kSocketSlotCount = 5,
};

// This thread's slot, or null for an id out of range. The module touches the slots at
// request start: the first use of a loaded module's thread-local storage in a thread
// may allocate, which the crash path must not be the one to do.
int* socket_slot(int id);

// Connected, non-blocking descriptor, or -1 with errno (ETIMEDOUT when the listener did
// not take the connection in time). timeout_ms 0: a blocking connect that waits at most
// one second for the listener to take it; any other value (negative ones too):
// connect_with_timeout.
int connect_unix(const char* path, int send_buffer, int timeout_ms);
// 0, or -1 with errno (ETIMEDOUT when the time ran out). A negative time-out does not wait.
int connect_with_timeout(int fd, const struct sockaddr* addr, socklen_t addr_len, int timeout_ms);
// 1 when the other side has closed the connection.
int peer_closed(int fd);
// Connects the slot when needed and writes the frame with one call; bytes written or -1.
// A partial write closes the connection so the receiver never sees a frame behind a cut one.
// A connect of one of this thread's slots that runs out of time makes that slot drop its
// messages at once for the next 5 s (a stalled agent costs one wait); a refused or missing
// socket fails at once and is tried again at the next message.
long send_to_socket(int* slot, const unsigned char* frame, size_t length, const char* path, int send_buffer,
                    int timeout_ms);
// One message on a connection of its own (statistics, monitoring): send, then close.
long send_once_to_socket(int* slot, const unsigned char* frame, size_t length, const char* path,
                         int send_buffer, int timeout_ms);
// Closes the slot's descriptor (0 included) and sets it to -1.
void socket_slot_close(int* slot);
