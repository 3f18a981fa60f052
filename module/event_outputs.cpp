// Destination choice and the output step for framed events.
#include "module/event_outputs.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "module/event_sources.h"
#include "module/module_settings.h"
#include "module/socket_client.h"

namespace {

// "file:" and "sock:" are five characters; the path follows, blanks skipped.
constexpr size_t kPrefixLength = 5;

// The has_ flags tell a path that was set from one that was not, since a std::string has no null
// state; the getters turn a cleared flag into a null pointer.
struct destination {
    int log_type = kLogStderr;
    // A raw descriptor opened with O_APPEND: the crash path writes from a signal
    // handler, where stdio's lock may be held, and each frame is one write so frames
    // of several processes appending to the same file stay whole.
    int file_fd = -1;
    std::string socket_path;
    bool has_socket_path = false;
    std::string db_socket_path;
    bool has_db_socket_path = false;
};

destination g_dest;

// Drops five characters and the blanks after them: "sock: /run/a" gives "/run/a". A value of five
// characters or fewer gives an empty path instead of reading past its end.
std::string path_after_prefix(const char* value) {
    const char* p = strlen(value) > kPrefixLength ? value + kPrefixLength : value + strlen(value);
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

void close_file() {
    if (g_dest.file_fd >= 0) {
        close(g_dest.file_fd);
        // The -1 makes a repeated close do nothing, instead of closing a descriptor number that
        // was reused elsewhere.
        g_dest.file_fd = -1;
    }
}

void open_file(const char* value, event_warning_fn warn) {
    close_file();
    std::string path = path_after_prefix(value);
    // O_CLOEXEC keeps the log descriptor out of programs that PHP starts.
    g_dest.file_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (g_dest.file_fd >= 0) {
        g_dest.log_type = kLogFile;
        return;
    }
    // The type changes too, so events go to standard error instead of being dropped for lack of a
    // descriptor.
    g_dest.log_type = kLogStderr;
    if (warn != nullptr) {
        std::string msg = "Can't open file " + path + ". Output will be redirect to STDERR";
        warn(msg.c_str());
    }
}

// Repeats only a call that was interrupted before writing anything, so no byte is sent twice.
void write_frame(int fd, const unsigned char* frame, size_t length) {
    ssize_t n;
    do {
        n = write(fd, frame, length);
    } while (n < 0 && errno == EINTR);
}

// The markers are searched for anywhere in the value and in a fixed order, so a value holding both
// "file:" and "sock:" selects the file.
void choose(const char* value, event_warning_fn warn) {
    if (value == nullptr) value = kDefaultPathToLogNew;
    if (strcmp(value, "stderr") == 0 || strcmp(value, "STDERR") == 0) {
        close_file();
        g_dest.log_type = kLogStderr;
        return;
    }
    if (strstr(value, "FILE:") != nullptr || strstr(value, "file:") != nullptr) {
        open_file(value, warn);
        return;
    }
    close_file();
    if (strstr(value, "SOCK:") != nullptr || strstr(value, "sock:") != nullptr) {
        g_dest.log_type = kLogSocket;
    } else if (strstr(value, "UDP:") != nullptr || strstr(value, "udp:") != nullptr) {
        g_dest.log_type = kLogUdp;
    } else if (strstr(value, "TCP:") != nullptr || strstr(value, "tcp:") != nullptr) {
        g_dest.log_type = kLogTcp;
    } else if (g_dest.log_type == kLogFile) {
        // No known form: the earlier type stays, with the path taken from this value.
        open_file(value, warn);
        return;
    }
    // Also reached by a value of no known form while the type is already socket: the type stays
    // and the path is replaced.
    if (g_dest.log_type == kLogSocket) {
        g_dest.socket_path = path_after_prefix(value);
        g_dest.has_socket_path = true;
    }
}

}  // namespace

// Both run while the module reads its settings inside a PHP hook: a failed allocation of
// a path is caught here and leaves events on standard error, never throws into PHP.
void event_output_choose(const char* value, event_warning_fn warn) {
    try {
        choose(value, warn);
    } catch (...) {
        // The assignment may have failed midway, so the socket path is marked absent too.
        close_file();
        g_dest.log_type = kLogStderr;
        g_dest.has_socket_path = false;
    }
}

void event_output_choose_db(const char* value) try {
    if (value == nullptr) value = kDefaultPathToDbLog;
    g_dest.db_socket_path.clear();
    g_dest.has_db_socket_path = false;
    // Stricter than the main setting: the prefix must come first, in either case, with something
    // after it. Otherwise there is no database socket, and with a socket destination those events
    // are dropped.
    if (strlen(value) > kPrefixLength && strncasecmp(value, "sock:", kPrefixLength) == 0) {
        g_dest.db_socket_path = path_after_prefix(value);
        g_dest.has_db_socket_path = true;
    }
} catch (...) {
    g_dest.has_db_socket_path = false;
}

// The socket paths are kept, but writes ignore them until a new choice sets the type to socket
// again.
void event_output_reset() {
    close_file();
    g_dest.log_type = kLogStderr;
}

void event_output_close_file() {
    close_file();
}

int event_output_log_type() {
    return g_dest.log_type;
}

const char* event_output_socket_path() {
    // Points into the stored string, so it is valid only until the next choice of destination.
    return g_dest.has_socket_path ? g_dest.socket_path.c_str() : nullptr;
}

const char* event_output_db_socket_path() {
    return g_dest.has_db_socket_path ? g_dest.db_socket_path.c_str() : nullptr;
}

void event_output_write(const unsigned char* frame, size_t length, uint32_t rule_id, int buffer_size,
                        int connect_timeout, bool count_packet) {
    if (frame == nullptr || length == 0) return;
    switch (g_dest.log_type) {
        case kLogFile:
            // The descriptor is -1 after event_output_close_file, which keeps the file type; the
            // event is then dropped.
            if (g_dest.file_fd >= 0) write_frame(g_dest.file_fd, frame, length);
            return;
        case kLogSocket: {
            // The rule id matters for sockets alone; in a file or on standard error database
            // events mix with the others.
            bool db = rule_id == kDbEventRule;
            const char* path = db ? event_output_db_socket_path() : event_output_socket_path();
            if (path == nullptr) return;
            // Counted after the path check and before the send, so an event without a path is not
            // counted, while one whose send fails is.
            if (count_packet) {
                const event_sources& src = event_sources_current();
                if (src.count_packet != nullptr) src.count_packet();
            }
            send_to_socket(socket_slot(db ? kSocketDbEvents : kSocketEvents), frame, length, path,
                           buffer_size, connect_timeout);
            return;
        }
        default:
            write_frame(STDERR_FILENO, frame, length);
            return;
    }
}

// Takes no rule id, so with a socket destination a crash frame goes to the main events socket, and
// no packet is counted.
void event_output_write_crash(const unsigned char* frame, size_t length, int buffer_size,
                              int connect_timeout) {
    if (frame == nullptr || length == 0) return;
    switch (g_dest.log_type) {
        case kLogFile:
            if (g_dest.file_fd >= 0) write_frame(g_dest.file_fd, frame, length);
            return;
        case kLogSocket:
            if (const char* path = event_output_socket_path())
                send_to_socket(socket_slot(kSocketEvents), frame, length, path, buffer_size, connect_timeout);
            return;
        default:
            write_frame(STDERR_FILENO, frame, length);
            return;
    }
}

void event_output_request_end() {
    socket_slot_close(socket_slot(kSocketDbEvents));
    socket_slot_close(socket_slot(kSocketEvents));
}
