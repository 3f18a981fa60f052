// A stand-in for the error-reporting service on 127.0.0.1: it accepts event
// posts, keeps them and answers 200, so tests see exactly what would be sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vexa::maint::testing {

struct ReceivedRequest {
    std::string requestLine;
    std::string headers;
    std::string body;
};

class FakeSentryServer {
  public:
    FakeSentryServer();
    ~FakeSentryServer();
    int port() const { return port_; }
    std::string dsn(const std::string& key = "0123456789abcdef0123456789abcdef") const;
    // Waits up to `timeoutMs` for at least `count` requests.
    std::vector<ReceivedRequest> waitFor(size_t count, int timeoutMs = 5000);
    std::vector<ReceivedRequest> received();
    // Called for every request as it arrives (the standalone server writes it out).
    void onRequest(std::function<void(const ReceivedRequest&)> callback) { callback_ = std::move(callback); }
    // Holds each answer back this long (to test a flush that must wait).
    void setDelayMs(int ms) { delayMs_ = ms; }

  private:
    void serve();
    void handle(int fd);

    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<int> delayMs_{0};
    std::function<void(const ReceivedRequest&)> callback_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace vexa::maint::testing
