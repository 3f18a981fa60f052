// A stand-in for the agent daemon: listens on a Unix stream socket, reads frames of a
// 2-byte big-endian length and a SendInfo message from any number of connections, and
// prints one line per event with the fields the tests and the demo look at.
//   accept  (the default) serves every connection; with --stats the messages are the
//           statistics socket's
//   stall   listens with the smallest backlog and never accepts
//   cut     accepts, reads the two length bytes of a frame and closes the connection
// A frame whose message is the text "END" (sent by `fake_agent --send-end`) closes the
// output after everything already sent on the other connections has been printed; so
// does SIGTERM or SIGINT, which first prints "frames=N bad=N cut=N". A frame that does not
// decode prints "undecodable frame of N bytes", a connection that ends inside a frame
// "cut frame N bytes". Every line is flushed at once so a test can wait for it.
#include <fcntl.h>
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
#include "module/proto/statsmessage.pb-c.h"

namespace {

constexpr char kEndMarker[] = "END";

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

int usage() {
    fprintf(stderr,
            "usage: fake_agent [--stats] [--mode accept|stall|cut] SOCKET OUTPUT READY_FILE\n"
            "                                 serve until an END frame or SIGTERM arrives\n"
            "       fake_agent --send-end SOCKET   send the END frame\n");
    return 2;
}

struct Counts {
    long frames = 0;
    long bad = 0;
    long cut = 0;
};

std::string env_value(const Vexaparcel__TavrinQueue* queue, const char* name) {
    size_t length = strlen(name);
    std::string found;
    for (size_t i = 0; i < queue->n_env; ++i) {
        const char* entry = queue->env[i];
        if (strncmp(entry, name, length) == 0 && entry[length] == '=') found = entry + length + 1;
    }
    return found;
}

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

// An event's texts come from outside (command lines of parent processes, the request, the
// engine's version banner) and may hold line breaks or tabs; tests read one event per line
// and split its entries at tabs, so these are printed as the two characters "\n", "\r", "\t".
std::string one_line(const char* text, size_t length) {
    std::string line;
    line.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            line += "\\n";
        else if (text[i] == '\r')
            line += "\\r";
        else if (text[i] == '\t')
            line += "\\t";
        else
            line += text[i];
    }
    return line;
}

std::string one_line(const char* text) { return text != nullptr ? one_line(text, strlen(text)) : std::string(); }

std::string one_line(const std::string& text) { return one_line(text.data(), text.size()); }

// One line: the event's key fields, then every environment entry tab-separated.
bool print_event(FILE* out, const unsigned char* data, size_t length) {
    Vexaparcel__SendInfo* info = vexaparcel__send_info__unpack(nullptr, length, data);
    if (info == nullptr || info->tavrin == nullptr) {
        if (info != nullptr) vexaparcel__send_info__free_unpacked(info, nullptr);
        return false;
    }
    const Vexaparcel__TavrinQueue* q = info->tavrin;
    fprintf(out, "event rule=%u recognizer=%u action=%s name=%s ip=%s script=%s uri=%s description=%s",
            q->recognizer_sub_id, q->recognizer_id, action_name(q->action),
            one_line(env_value(q, "PHPFP_NAM")).c_str(), one_line(info->ip).c_str(),
            one_line(q->script).c_str(), one_line(env_value(q, "PHPE_REQUEST_URI")).c_str(),
            one_line(q->recognizer_name).c_str());
    if (q->has_sql_statement)
        fprintf(out, " sql=%s sql_truncated=%d",
                one_line(reinterpret_cast<const char*>(q->sql_statement.data), q->sql_statement.len).c_str(),
                q->has_sql_statement_truncated ? static_cast<int>(q->sql_statement_truncated) : 0);
    for (size_t i = 0; i < q->n_env; ++i) fprintf(out, "\t%s", one_line(q->env[i]).c_str());
    fprintf(out, "\n");
    vexaparcel__send_info__free_unpacked(info, nullptr);
    return true;
}

// The statistics socket's message: one line with the request and its timing points.
bool print_stats(FILE* out, const unsigned char* data, size_t length) {
    Vexastats__TavrinStats* stats = vexastats__tavrin_stats__unpack(nullptr, length, data);
    if (stats == nullptr) return false;
    fprintf(out, "stats uri=%s script=%s method=%d points=", one_line(stats->uri).c_str(),
            one_line(stats->script).c_str(), static_cast<int>(stats->method));
    for (size_t i = 0; i < stats->n_dbgrulesid; ++i) fprintf(out, "%u,", stats->dbgrulesid[i]);
    fprintf(out, "\n");
    vexastats__tavrin_stats__free_unpacked(stats, nullptr);
    return true;
}

sockaddr_un address_of(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    return address;
}

int send_end(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(path);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        perror("fake_agent: connect");
        return 1;
    }
    unsigned char frame[2 + sizeof kEndMarker - 1] = {0, sizeof kEndMarker - 1};
    memcpy(frame + 2, kEndMarker, sizeof kEndMarker - 1);
    bool ok = write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame);
    close(fd);
    return ok ? 0 : 1;
}

struct Connection {
    int fd;
    std::vector<unsigned char> pending;
};

class Agent {
   public:
    Agent(FILE* out, bool stats, bool cut) : out_(out), stats_(stats), cut_(cut) {}

    // Serves until END or a signal; connections are read in the order they arrived.
    void serve(int listener) {
        while (!g_stop && !ended_) {
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (const Connection& c : conns_) fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 200) < 0) continue;
            if (fds[0].revents & POLLIN) accept_all(listener);
            for (size_t i = 0; i < conns_.size() && !ended_;) i = read_one(i) ? i + 1 : i;
        }
        // What the other connections had sent before the end still counts.
        for (size_t i = 0; i < conns_.size();) i = read_one(i) ? i + 1 : i;
        for (const Connection& c : conns_) close_connection(c);
    }

    void finish(bool by_end) {
        if (by_end)
            fprintf(out_, "end\n");
        else
            fprintf(out_, "frames=%ld bad=%ld cut=%ld\n", counts_.frames, counts_.bad, counts_.cut);
    }

    bool ended() const { return ended_; }

   private:
    void accept_all(int listener) {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            conns_.push_back({fd, {}});
        }
    }

    // Reads what connection i has now; false when it closed (and was removed).
    bool read_one(size_t i) {
        Connection& c = conns_[i];
        unsigned char buf[65536];
        for (;;) {
            // In cut mode only the two length bytes are read before the connection goes.
            ssize_t n = read(c.fd, buf, cut_ ? 2 : sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n > 0 && !cut_) {
                c.pending.insert(c.pending.end(), buf, buf + n);
                drain_frames(&c);
                if (ended_) return true;
                continue;
            }
            if (cut_ && n > 0) fprintf(out_, "closed mid-frame\n");
            close_connection(c);
            conns_.erase(conns_.begin() + static_cast<long>(i));
            return false;
        }
    }

    void close_connection(const Connection& c) {
        if (!c.pending.empty()) {
            ++counts_.cut;
            fprintf(out_, "cut frame %zu bytes\n", c.pending.size());
        }
        close(c.fd);
    }

    // Takes every whole frame off the front of the connection's bytes.
    void drain_frames(Connection* c) {
        size_t at = 0;
        while (!ended_ && c->pending.size() - at >= 2) {
            size_t length = (size_t{c->pending[at]} << 8) | c->pending[at + 1];
            if (c->pending.size() - at - 2 < length) break;
            const unsigned char* data = c->pending.data() + at + 2;
            at += 2 + length;
            if (length == sizeof kEndMarker - 1 && memcmp(data, kEndMarker, length) == 0) {
                ended_ = true;
            } else if (stats_ ? print_stats(out_, data, length) : print_event(out_, data, length)) {
                ++counts_.frames;
            } else {
                ++counts_.bad;
                fprintf(out_, "undecodable frame of %zu bytes\n", length);
            }
        }
        c->pending.erase(c->pending.begin(), c->pending.begin() + static_cast<long>(at));
    }

    FILE* out_;
    bool stats_;
    bool cut_;
    bool ended_ = false;
    Counts counts_;
    std::vector<Connection> conns_;
};

int run(const char* path, const char* output, const char* ready, bool stats, const std::string& mode) {
    FILE* out = fopen(output, "w");
    if (out == nullptr) {
        perror("fake_agent: output");
        return 1;
    }
    setvbuf(out, nullptr, _IOLBF, 0);
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = address_of(path);
    unlink(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, mode == "stall" ? 0 : 64) != 0) {
        perror("fake_agent: listen");
        return 1;
    }
    chmod(path, 0777);  // php-fpm workers run as another user
    if (FILE* marker = fopen(ready, "w")) fclose(marker);
    Agent agent(out, stats, mode == "cut");
    if (mode == "stall") {
        while (!g_stop) pause();
    } else {
        agent.serve(listener);
    }
    close(listener);
    unlink(path);
    agent.finish(agent.ended());
    fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--send-end") == 0) return send_end(argv[2]);
    bool stats = false;
    std::string mode = "accept";
    int at = 1;
    for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
        if (strcmp(argv[at], "--stats") == 0) {
            stats = true;
        } else if (strcmp(argv[at], "--mode") == 0 && at + 1 < argc) {
            mode = argv[++at];
        } else {
            return usage();
        }
    }
    if (argc - at != 3 || (mode != "accept" && mode != "stall" && mode != "cut")) return usage();
    return run(argv[at], argv[at + 1], argv[at + 2], stats, mode);
}
