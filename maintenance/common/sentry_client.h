// A small client of the Sentry error-reporting protocol: the DSN, events with
// tags and a user, and two ways of sending them (at once, or from a queue that
// a flush waits for). An empty DSN gives a client that sends nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "maintenance/common/duration.h"
#include "maintenance/common/error.h"

namespace vexa::maint {

struct Dsn {
    std::string scheme;
    std::string publicKey;
    std::string secretKey;
    std::string host;
    std::string port;  // empty: the scheme's default
    std::string path;  // between the host and the project id, without trailing "/"
    std::string projectId;

    static Result<Dsn> parse(const std::string& text);
    std::string storeUrl() const;
    std::string authHeader() const;
};

struct SentryUser {
    std::string id;
    std::string ipAddress;
};

class Scope {
  public:
    void SetTag(const std::string& key, const std::string& value) { tags_[key] = value; }
    void SetUser(SentryUser user) { user_ = std::move(user); }
    void AddBreadcrumb(const std::string& message);
    const std::map<std::string, std::string>& tags() const { return tags_; }
    const std::optional<SentryUser>& user() const { return user_; }
    void applyTo(nlohmann::json& event) const;

  private:
    std::map<std::string, std::string> tags_;
    std::optional<SentryUser> user_;
    std::vector<nlohmann::json> breadcrumbs_;
};

// Posts one event body; each transport decides when.
class Transport {
  public:
    virtual ~Transport() = default;
    virtual void sendEvent(const Dsn& dsn, const nlohmann::json& event) = 0;
    // Waits at most `timeout` for queued events; true when none is left.
    virtual bool flush(Duration timeout) = 0;
};

// Posts `body` as JSON to `url`; gives up after `timeout` or when `abort` turns true.
Error postEvent(const std::string& url, const std::string& authHeader, const std::string& body,
                Duration timeout, const std::atomic<bool>* abort = nullptr);

// Every event is sent before the capture returns.
class SyncTransport : public Transport {
  public:
    explicit SyncTransport(Duration timeout) : timeout_(timeout) {}
    void sendEvent(const Dsn& dsn, const nlohmann::json& event) override;
    bool flush(Duration) override { return true; }

  private:
    Duration timeout_;
};

// Events wait in a bounded queue (the newest is dropped when it is full) and a
// worker thread sends them; a flush waits for the queue to drain.
class AsyncTransport : public Transport {
  public:
    explicit AsyncTransport(size_t capacity = 30, Duration timeout = std::chrono::seconds(30));
    ~AsyncTransport() override;
    void sendEvent(const Dsn& dsn, const nlohmann::json& event) override;
    bool flush(Duration timeout) override;

  private:
    struct Item {
        std::string url;
        std::string auth;
        std::string body;
    };
    void run();

    size_t capacity_;
    Duration timeout_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<bool> abort_{false};
    std::thread worker_;
};

struct SentryOptions {
    std::string dsn;
    bool attachStacktrace = false;
    std::shared_ptr<Transport> transport;  // null: an asynchronous one
};

class SentryClient {
  public:
    // An empty DSN gives a disabled client; a malformed one an error.
    static Result<std::shared_ptr<SentryClient>> create(SentryOptions options);
    bool enabled() const { return dsn_.has_value(); }
    // Fills in the envelope fields and the scope, then hands the event to the transport.
    std::string captureEvent(nlohmann::json event, const Scope& scope);
    bool flush(Duration timeout) { return transport_->flush(timeout); }

  private:
    std::optional<Dsn> dsn_;
    bool attachStacktrace_ = false;
    std::shared_ptr<Transport> transport_;
};

// The operations a tool uses on the client and its scope.
class Hub {
  public:
    virtual ~Hub() = default;
    virtual void AddBreadcrumb(const std::string& message) = 0;
    virtual std::string CaptureException(const Error& err) = 0;
    virtual std::string CaptureMessage(const std::string& message) = 0;
    virtual std::shared_ptr<SentryClient> Client() const = 0;
    virtual std::unique_ptr<Hub> Clone() const = 0;
    virtual void ConfigureScope(const std::function<void(Scope&)>& configure) = 0;
    // Reports an exception caught by the caller.
    virtual std::string Recover(std::exception_ptr exception) = 0;
};

class SentryHub : public Hub {
  public:
    void BindClient(std::shared_ptr<SentryClient> client) { client_ = std::move(client); }
    void AddBreadcrumb(const std::string& message) override { scope_.AddBreadcrumb(message); }
    std::string CaptureException(const Error& err) override;
    std::string CaptureMessage(const std::string& message) override;
    std::shared_ptr<SentryClient> Client() const override { return client_; }
    std::unique_ptr<Hub> Clone() const override;
    void ConfigureScope(const std::function<void(Scope&)>& configure) override { configure(scope_); }
    std::string Recover(std::exception_ptr exception) override;
    bool Flush(Duration timeout) { return client_ ? client_->flush(timeout) : true; }
    const Scope& scope() const { return scope_; }

  private:
    std::shared_ptr<SentryClient> client_;
    Scope scope_;
};

// The process's hub, as the tools' reporting functions use it.
SentryHub& currentHub();

}  // namespace vexa::maint
