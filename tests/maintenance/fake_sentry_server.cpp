/*
 * Serves HTTP on a loopback port from one background thread. The constructor opens the socket and
 * starts serve, which accepts one connection at a time and passes it to handle; handle reads a
 * request, runs the callback, stores the request and answers. The stored list is shared with the
 * test threads under mutex_, and arrived_ wakes waitFor. The callback is read without that lock,
 * so it has to be set before the first request comes in.
 */
#include "tests/maintenance/fake_sentry_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vexa::maint::testing {

FakeSentryServer::FakeSentryServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("fake sentry server: cannot listen on 127.0.0.1");
    // Port 0 in the bind let the kernel choose a free port, which has to be read back here.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("fake sentry server: pipe");
    // The thread starts last because serve uses the socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

FakeSentryServer::~FakeSentryServer() {
    char c = 'x';
    // The serving thread waits for this byte; an empty pipe always takes it.
    [[maybe_unused]] ssize_t sent = ::write(stopPipe_[1], &c, 1);
    // The descriptors are closed only after the join, since the thread still polls them until
    // then. A request in progress is finished first, so this can take a while.
    thread_.join();
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
    ::close(listenFd_);
}

std::string FakeSentryServer::dsn(const std::string& key) const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/8";
}

std::vector<ReceivedRequest> FakeSentryServer::waitFor(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition also covers requests that came before the call. On a time-out the list is
    // returned as it is, perhaps shorter than count.
    arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= count; });
    return requests_;
}

std::vector<ReceivedRequest> FakeSentryServer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeSentryServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A poll interrupted by a signal is simply tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // Stop is checked before the socket, so a connection still waiting at that moment is not
        // served.
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                handle(fd);
                ::close(fd);
            }
        }
    }
}

void FakeSentryServer::handle(int fd) {
    std::string data;
    char buf[4096];
    size_t headerEnd = std::string::npos;
    size_t contentLength = 0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Five seconds without data, or an early close, drops the request: it is neither stored
        // nor answered.
        if (::poll(&p, 1, 5000) <= 0) return;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        data.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos) {
            headerEnd = data.find("\r\n\r\n");
            if (headerEnd == std::string::npos) continue;
            // Header names ignore case, so the search runs on a lower-case copy while the stored
            // headers keep their spelling.
            std::string lower = data.substr(0, headerEnd);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            size_t cl = lower.find("content-length:");
            // 15 is the length of the searched name with its colon; stoul skips the blank after it
            // and stops at the line end. Without this header the body counts as empty.
            if (cl != std::string::npos) contentLength = std::stoul(lower.substr(cl + 15));
        }
        // The 4 is the blank line's two line ends. With headerEnd 120 and a length of 50, reading
        // goes on until 174 bytes are in.
        if (data.size() >= headerEnd + 4 + contentLength) break;
    }
    ReceivedRequest req;
    size_t firstEnd = data.find("\r\n");
    req.requestLine = data.substr(0, firstEnd);
    req.headers = data.substr(firstEnd + 2, headerEnd - firstEnd - 2);
    req.body = data.substr(headerEnd + 4, contentLength);
    // The delay comes before storing, so a held-back request also shows up late in received.
    if (int d = delayMs_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    if (callback_) callback_(req);
    {
        // Stored before the answer is sent, so a client that has its answer finds the request in
        // the list.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
    }
    arrived_.notify_all();
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\n{}";
    // A client that went away gets no answer; the test that sent it sees that.
    [[maybe_unused]] ssize_t sent = ::write(fd, kAnswer, sizeof kAnswer - 1);
}

}  // namespace vexa::maint::testing
