// Unix-socket client: lazy connect with a time-out, reconnect when the peer went away,
// one write per frame, drop on a partial write.
#include "module/socket_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>

#include "module/event_sources.h"

namespace {

thread_local int t_slots[kSocketSlotCount] = {-1, -1, -1, -1, -1};

// Below this the system's own send buffer is kept.
constexpr int kMinSendBuffer = 1024;

// A connect_timeout of 0 asks for a blocking connect, but an agent that stops accepting
// would then hold every PHP request in connect: the wait is bounded to one second and
// the event dropped after it, as the non-zero path drops it. A Unix stream connect waits
// for room in the listener's backlog at most the socket's send time-out.
constexpr struct timeval kBlockingConnectBound = {1, 0};

// An agent that does not accept costs a connect its whole bound; the slot whose connect
// ran out of time is then skipped this long, its messages dropped at once, so a stalled
// agent costs a process one wait, not one per request. A refused or missing socket fails
// at once and is tried again at the next message.
constexpr uint64_t kConnectBackoffNs = 5'000'000'000ULL;
// Per slot of this thread: monotonic nanoseconds before which no connect is tried; 0 none.
thread_local uint64_t t_skip_until[kSocketSlotCount] = {0, 0, 0, 0, 0};

uint64_t monotonic_ns() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.tv_nsec);
}

// The back-off entry of one of this thread's slots, or null for a descriptor kept elsewhere.
uint64_t* skip_until_of(const int* slot) {
    for (int id = 0; id < kSocketSlotCount; ++id)
        if (slot == &t_slots[id]) return &t_skip_until[id];
    return nullptr;
}

int set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    return flags;
}

}  // namespace

int* socket_slot(int id) {
    if (id < 0 || id >= kSocketSlotCount) return nullptr;
    return &t_slots[id];
}

int connect_with_timeout(int fd, const struct sockaddr* addr, socklen_t addr_len, int timeout_ms) {
    int saved = set_nonblocking(fd);
    if (saved < 0) return -1;
    if (connect(fd, addr, addr_len) == 0) {
        fcntl(fd, F_SETFL, saved);
        return 0;
    }
    // A Unix socket whose listener's backlog is full answers EAGAIN: that is a
    // failure, not a connect in progress.
    if (errno != EINPROGRESS) return -1;
    // poll, not select: any descriptor number works. A negative time-out waits not at
    // all (poll would take it as no bound).
    struct pollfd p = {fd, POLLIN | POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    if (ready == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
        errno = err;
        return -1;
    }
    fcntl(fd, F_SETFL, saved);
    return 0;
}

int connect_unix(const char* path, int send_buffer, int timeout_ms) {
    if (path == nullptr) return -1;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(path);
    // The path and its terminator must fit sun_path (107 bytes at most).
    if (len == 0 || len >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path, len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&addr);
    int rc;
    if (timeout_ms == 0) {
        rc = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kBlockingConnectBound, sizeof kBlockingConnectBound);
        if (rc == 0) {
            do {
                rc = connect(fd, sa, sizeof addr);
            } while (rc != 0 && errno == EINTR);
        }
    } else {
        rc = connect_with_timeout(fd, sa, sizeof addr, timeout_ms);
    }
    if (rc != 0 && timeout_ms == 0 && errno == EAGAIN) {
        // The bounded blocking connect gives up with EAGAIN once the listener's backlog
        // stayed full for the whole bound.
        errno = ETIMEDOUT;
    }
    if (rc != 0 || set_nonblocking(fd) < 0) {
        int reason = errno;
        close(fd);
        errno = reason;
        return -1;
    }
    if (send_buffer > kMinSendBuffer) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    return fd;
}

int peer_closed(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) return 1;
    int waiting = 0;
    if ((p.revents & POLLIN) != 0 && ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) return 1;
    return 0;
}

void socket_slot_close(int* slot) {
    // 0 is a descriptor like any other: a process started with standard input closed
    // gets it for its first socket.
    if (slot != nullptr && *slot >= 0) {
        close(*slot);
        *slot = -1;
    }
}

long send_to_socket(int* slot, const unsigned char* frame, size_t length, const char* path, int send_buffer,
                    int timeout_ms) {
    if (slot == nullptr || frame == nullptr) return -1;
    if (*slot >= 0 && peer_closed(*slot)) socket_slot_close(slot);
    if (*slot < 0) {
        uint64_t* skip_until = skip_until_of(slot);
        if (skip_until != nullptr && *skip_until != 0) {
            if (monotonic_ns() < *skip_until) return -1;
            *skip_until = 0;
        }
        *slot = connect_unix(path, send_buffer, timeout_ms);
        if (*slot < 0) {
            if (errno == ETIMEDOUT && skip_until != nullptr) *skip_until = monotonic_ns() + kConnectBackoffNs;
            return -1;
        }
        const event_sources& src = event_sources_current();
        if (src.count_connection != nullptr) src.count_connection();
    }
    ssize_t n;
    // MSG_NOSIGNAL: an agent that went away must not kill the PHP process with SIGPIPE.
    do {
        n = send(*slot, frame, length, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) != length) {
        socket_slot_close(slot);
        return -1;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) socket_slot_close(slot);
    return n;
}

long send_once_to_socket(int* slot, const unsigned char* frame, size_t length, const char* path,
                         int send_buffer, int timeout_ms) {
    long n = send_to_socket(slot, frame, length, path, send_buffer, timeout_ms);
    socket_slot_close(slot);
    return n;
}
