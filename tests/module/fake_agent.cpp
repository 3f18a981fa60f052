// A stand-in for the agent daemon: listens on a Unix stream socket, reads frames of a
// 2-byte big-endian length and a SendInfo message, and prints one line per event with
// the fields the tests and the demo look at. A frame whose message is the text "END"
// (sent by `fake_agent --send-end`) closes the output; with --stats the messages are the
// statistics socket's: everything sent before it has
// been printed. Connections are served one after another, in the order they arrive.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "module/proto/sendmessage.pb-c.h"
#include "module/proto/statsmessage.pb-c.h"

namespace {

constexpr char kEndMarker[] = "END";

int usage() {
    fprintf(stderr,
            "usage: fake_agent SOCKET OUTPUT READY_FILE   serve until an END frame arrives\n"
            "       fake_agent --stats SOCKET OUTPUT READY_FILE   the same for statistics messages\n"
            "       fake_agent --send-end SOCKET          send the END frame\n");
    return 2;
}

bool read_full(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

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

// One line: the event's key fields, then every environment entry tab-separated.
void print_event(FILE* out, const unsigned char* data, size_t length) {
    Vexaparcel__SendInfo* info = vexaparcel__send_info__unpack(nullptr, length, data);
    if (info == nullptr || info->tavrin == nullptr) {
        fprintf(out, "undecodable frame of %zu bytes\n", length);
        if (info != nullptr) vexaparcel__send_info__free_unpacked(info, nullptr);
        return;
    }
    const Vexaparcel__TavrinQueue* q = info->tavrin;
    fprintf(out, "event rule=%u recognizer=%u action=%s name=%s ip=%s script=%s uri=%s description=%s",
            q->recognizer_sub_id, q->recognizer_id, action_name(q->action), env_value(q, "PHPFP_NAM").c_str(),
            info->ip, q->script != nullptr ? q->script : "", env_value(q, "PHPE_REQUEST_URI").c_str(),
            q->recognizer_name != nullptr ? q->recognizer_name : "");
    if (q->has_sql_statement)
        fprintf(out, " sql=%.*s sql_truncated=%d", static_cast<int>(q->sql_statement.len),
                q->sql_statement.data,
                q->has_sql_statement_truncated ? static_cast<int>(q->sql_statement_truncated) : 0);
    for (size_t i = 0; i < q->n_env; ++i) fprintf(out, "\t%s", q->env[i]);
    fprintf(out, "\n");
    fflush(out);
    vexaparcel__send_info__free_unpacked(info, nullptr);
}

// The statistics socket's message: one line with the request and its timing points.
void print_stats(FILE* out, const unsigned char* data, size_t length) {
    Vexastats__TavrinStats* stats = vexastats__tavrin_stats__unpack(nullptr, length, data);
    if (stats == nullptr) {
        fprintf(out, "undecodable frame of %zu bytes\n", length);
        return;
    }
    fprintf(out, "stats uri=%s script=%s method=%d points=", stats->uri, stats->script,
            static_cast<int>(stats->method));
    for (size_t i = 0; i < stats->n_dbgrulesid; ++i) fprintf(out, "%u,", stats->dbgrulesid[i]);
    fprintf(out, "\n");
    fflush(out);
    vexastats__tavrin_stats__free_unpacked(stats, nullptr);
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

int serve(const char* path, const char* output, const char* ready, bool stats) {
    FILE* out = fopen(output, "w");
    if (out == nullptr) {
        perror("fake_agent: output");
        return 1;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = address_of(path);
    unlink(path);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        perror("fake_agent: listen");
        return 1;
    }
    if (FILE* marker = fopen(ready, "w")) fclose(marker);
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        unsigned char header[2];
        while (read_full(fd, header, sizeof header)) {
            size_t length = (static_cast<size_t>(header[0]) << 8) | header[1];
            auto* data = static_cast<unsigned char*>(malloc(length + 1));
            if (data == nullptr || !read_full(fd, data, length)) {
                free(data);
                break;
            }
            if (length == sizeof kEndMarker - 1 && memcmp(data, kEndMarker, length) == 0) {
                fprintf(out, "end\n");
                fclose(out);
                free(data);
                close(fd);
                unlink(path);
                return 0;
            }
            if (stats)
                print_stats(out, data, length);
            else
                print_event(out, data, length);
            free(data);
        }
        close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--send-end") == 0) return send_end(argv[2]);
    if (argc == 4) return serve(argv[1], argv[2], argv[3], false);
    if (argc == 5 && strcmp(argv[1], "--stats") == 0) return serve(argv[2], argv[3], argv[4], true);
    return usage();
}
