// Stands in for the local agent daemon on one Unix stream socket, for the end-to-end tests.
// Usage: workload_agent <socket path> [accept|stall|cut]
//   accept  reads length-framed events from any number of connections and prints each one
//   stall   listens with the smallest backlog and never accepts
//   cut     accepts, reads the first two bytes of a frame and closes the connection
// Prints "ready" once it listens, one "event ..." line per decoded frame, "bad frame" for a
// frame that does not decode, "cut frame N bytes" for a connection that ends inside a
// frame, and on SIGTERM or SIGINT a closing "frames=N bad=N cut=N" line. Every line is
// flushed at once so a test can wait for it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module/proto/sendmessage.pb-c.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

struct Counts {
    long frames = 0;
    long bad = 0;
    long cut = 0;
};

const char* action_name(int action) {
    switch (action) {
        case VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG:
            return "LOG";
        case VEXAPARCEL__TAVRIN_QUEUE__ACTION__KILL:
            return "KILL";
        case VEXAPARCEL__TAVRIN_QUEUE__ACTION__BLOCK:
            return "BLOCK";
        case VEXAPARCEL__TAVRIN_QUEUE__ACTION__DISABLED:
            return "DISABLED";
        default:
            return "?";
    }
}

// One line per event: what a test checks (rule, action, script) and the call text.
void print_event(const unsigned char* body, size_t length, Counts* counts) {
    Vexaparcel__SendInfo* info = vexaparcel__send_info__unpack(nullptr, length, body);
    if (info == nullptr) {
        ++counts->bad;
        printf("bad frame\n");
        return;
    }
    ++counts->frames;
    const Vexaparcel__TavrinQueue* q = info->tavrin;
    if (q == nullptr) {
        printf("event method=%d without tavrin part\n", static_cast<int>(info->method));
    } else {
        printf("event recognizer=%u rule=%u action=%s script=%s queue=%s\n", q->recognizer_id,
               q->has_recognizer_sub_id ? q->recognizer_sub_id : 0u,
               q->has_action ? action_name(q->action) : "none", q->script ? q->script : "",
               q->queue_string ? q->queue_string : "");
    }
    vexaparcel__send_info__free_unpacked(info, nullptr);
}

struct Connection {
    int fd;
    std::vector<unsigned char> pending;
};

// Takes every whole frame off the front of the connection's bytes.
void drain_frames(Connection* c, Counts* counts) {
    size_t at = 0;
    while (c->pending.size() - at >= 2) {
        size_t length = (size_t{c->pending[at]} << 8) | c->pending[at + 1];
        if (c->pending.size() - at - 2 < length) break;
        print_event(c->pending.data() + at + 2, length, counts);
        at += 2 + length;
    }
    c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<long>(at));
}

int listen_on(const char* path, int backlog) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(addr.sun_path)) {
        fprintf(stderr, "workload_agent: socket path too long: %s\n", path);
        return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0) {
        fprintf(stderr, "workload_agent: cannot listen on %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    chmod(path, 0777);  // php-fpm workers run as another user
    return fd;
}

void serve(int listener, bool cut, Counts* counts) {
    std::vector<Connection> conns;
    while (!g_stop) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const Connection& c : conns) fds.push_back({c.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0) continue;
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) conns.push_back({fd, {}});
        }
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            if (fds[i].revents == 0) continue;
            Connection& c = conns[i - 1];
            unsigned char buf[65536];
            // In cut mode only the two length bytes are read before the connection goes.
            ssize_t n = read(c.fd, buf, cut ? 2 : sizeof(buf));
            if (n > 0 && !cut) {
                c.pending.insert(c.pending.end(), buf, buf + n);
                drain_frames(&c, counts);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (!c.pending.empty()) {
                ++counts->cut;
                printf("cut frame %zu bytes\n", c.pending.size());
            }
            if (cut && n > 0) printf("closed mid-frame\n");
            close(c.fd);
            conns.erase(conns.begin() + static_cast<long>(i - 1));
        }
    }
    for (const Connection& c : conns) {
        if (!c.pending.empty()) {
            ++counts->cut;
            printf("cut frame %zu bytes\n", c.pending.size());
        }
        close(c.fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: workload_agent <socket path> [accept|stall|cut]\n");
        return 2;
    }
    std::string mode = argc == 3 ? argv[2] : "accept";
    if (mode != "accept" && mode != "stall" && mode != "cut") {
        fprintf(stderr, "workload_agent: unknown mode %s\n", mode.c_str());
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = listen_on(argv[1], mode == "stall" ? 0 : 64);
    if (listener < 0) return 1;
    printf("ready\n");
    Counts counts;
    if (mode == "stall") {
        while (!g_stop) pause();
    } else {
        serve(listener, mode == "cut", &counts);
    }
    close(listener);
    unlink(argv[1]);
    printf("frames=%ld bad=%ld cut=%ld\n", counts.frames, counts.bad, counts.cut);
    return 0;
}
