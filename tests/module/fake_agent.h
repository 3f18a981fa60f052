// The agent daemon's stand-in and the frame helpers of the reporting tests: a Unix
// socket server that collects every byte it receives, and the splitting of a byte
// stream into length-framed payloads.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline std::vector<unsigned char> frame_of(const std::string& payload) {
    std::vector<unsigned char> f(2 + payload.size());
    f[0] = static_cast<unsigned char>(payload.size() >> 8);
    f[1] = static_cast<unsigned char>(payload.size() & 0xff);
    memcpy(f.data() + 2, payload.data(), payload.size());
    return f;
}

// Splits a byte stream into frame payloads; false when it does not end on a frame boundary.
inline bool split_frames(const std::string& bytes, std::vector<std::string>* out) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2) return false;
        size_t len = (size_t{static_cast<unsigned char>(bytes[pos])} << 8) |
                     static_cast<unsigned char>(bytes[pos + 1]);
        if (bytes.size() - pos - 2 < len) return false;
        out->push_back(bytes.substr(pos + 2, len));
        pos += 2 + len;
    }
    return true;
}

inline std::string read_file(const std::string& path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The agent daemon's stand-in: accepts connections on a Unix socket and collects every
// byte it receives.
class FakeAgent {
  public:
    explicit FakeAgent(std::string path) : path_(std::move(path)) {}
    ~FakeAgent() { stop(); }

    void start() {
        unlink(path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
        ASSERT_EQ(listen(listen_fd_, 8), 0);
        running_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    void stop() {
        if (!running_) return;
        running_ = false;
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
        unlink(path_.c_str());
    }

    // Waits until at least n frames arrived (or a second passed) and returns them.
    std::vector<std::string> frames(size_t n) {
        for (int i = 0; i < 200; ++i) {
            std::vector<std::string> out;
            {
                std::lock_guard<std::mutex> lock(mu_);
                split_frames(bytes_, &out);
            }
            if (out.size() >= n) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::vector<std::string> out;
        std::lock_guard<std::mutex> lock(mu_);
        split_frames(bytes_, &out);
        return out;
    }

    int connections() const { return connections_; }

  private:
    void serve() {
        while (running_) {
            int c = accept(listen_fd_, nullptr, nullptr);
            if (c < 0) return;
            ++connections_;
            char buf[65536];
            // One client at a time is enough for these tests; the connection ends when
            // the client closes it or the agent stops.
            for (;;) {
                pollfd p{c, POLLIN, 0};
                int r = poll(&p, 1, 20);
                if (!running_) break;
                if (r <= 0) continue;
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> lock(mu_);
                bytes_.append(buf, static_cast<size_t>(n));
            }
            close(c);
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> running_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    std::mutex mu_;
    std::string bytes_;
};
