// The malware scanner's stand-in for the end-to-end tests of vexa.so: listens on a Unix
// socket, reads each request (8-byte big-endian length and the data), appends
// "length=N" to the log and answers with the given byte ("none": never answers; "php":
// 1 for data holding "<?php", else 0, so one run can tell a payload from plain text).
//   fake_scanner SOCKET 0|1|none|php LOG READY   serves until stdin closes (at most 10 minutes)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool read_all(int fd, unsigned char* out, size_t n) {
    while (n > 0) {
        ssize_t got = read(fd, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: fake_scanner SOCKET 0|1|none|php LOG READY\n");
        return 2;
    }
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    unlink(argv[1]);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
        perror("fake_scanner");
        return 1;
    }
    bool answers = strcmp(argv[2], "none") != 0;
    bool by_content = strcmp(argv[2], "php") == 0;
    unsigned char answer = static_cast<unsigned char>(answers ? atoi(argv[2]) : 0);
    if (FILE* ready = fopen(argv[4], "w")) fclose(ready);
    std::vector<int> silent;
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, 600000) <= 0 || fds[1].revents != 0) break;
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        unsigned char header[8];
        uint64_t length = 0;
        if (read_all(fd, header, sizeof header)) {
            for (unsigned char b : header) length = length << 8 | b;
            std::vector<unsigned char> data(length);
            bool whole = read_all(fd, data.data(), data.size());
            if (FILE* log = fopen(argv[3], "a")) {
                fprintf(log, "length=%llu%s\n", static_cast<unsigned long long>(length), whole ? "" : " cut");
                fclose(log);
            }
            if (by_content) {
                static const char kPayload[] = "<?php";
                answer = whole && memmem(data.data(), data.size(), kPayload, sizeof kPayload - 1) != nullptr;
            }
            if (answers && write(fd, &answer, 1) != 1) perror("fake_scanner");
        }
        if (answers)
            close(fd);
        else
            silent.push_back(fd);
    }
    for (int fd : silent) close(fd);
    unlink(argv[1]);
    return 0;
}
