/*
 * Turns errors and messages into JSON events and posts them over HTTP to the address derived from
 * a DSN. A SentryHub builds the event, SentryClient::captureEvent() adds the id, time, host and
 * the hub's scope, and a transport serializes it for postEvent(). SyncTransport sends in the
 * caller's thread; AsyncTransport queues the request for a single worker thread, with its queue
 * and its stopping and busy flags guarded by one mutex. Delivery failures are dropped by both
 * transports, so capturing never reports them.
 */
#include "maintenance/common/sentry_client.h"

#include <curl/curl.h>
#include <execinfo.h>
#include <sys/random.h>
#include <unistd.h>

#include <ctime>
#include <fmt/format.h>

namespace vexa::maint {

namespace {

const char kClientName[] = "vexa-maintenance/1.0";

Error dsnError(const std::string& what) {
    return Error::make("DsnParseError: " + what);
}

// The id is 16 bytes written as 32 lower-case hex digits. If the kernel gives fewer random bytes
// than asked for, time and process id fill in.
std::string newEventId() {
    unsigned char raw[16];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        auto t = static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(::getpid());
        // The shift runs through 0, 8, up to 56 and starts over at i = 8, so both halves carry the
        // same 8 bytes and no shift reaches the width of the type.
        for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<unsigned char>(t >> (i % 8 * 8));
    }
    std::string id;
    for (unsigned char c : raw) id += fmt::format("{:02x}", c);
    return id;
}

std::string utcTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string hostName() {
    // The zeroed buffer and the size less one leave a closing NUL in place even if the name is
    // cut.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// Return addresses of the capturing call, oldest first as the service expects.
nlohmann::json stackFrames() {
    void* addrs[64];
    int n = ::backtrace(addrs, 64);
    nlohmann::json frames = nlohmann::json::array();
    // backtrace() lists the newest call first, so the array is walked from its end.
    for (int i = n - 1; i >= 0; --i) {
        frames.push_back({{"instruction_addr", fmt::format("{:#x}", reinterpret_cast<uintptr_t>(addrs[i]))}});
    }
    return frames;
}

void curlInitOnce() {
    // A function-local static is initialized once even when several threads arrive together, so
    // libcurl's global setup runs a single time, before the first handle is made.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// libcurl takes a count smaller than the one offered as a write failure, so the full size is
// returned although the response is ignored. Without this callback the response would go to
// standard output.
size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A nonzero return makes libcurl end the transfer with an error. The pointer is null when the
// sender passed no abort flag, as SyncTransport does.
int abortProgress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* flag = static_cast<const std::atomic<bool>*>(abort);
    return flag != nullptr && flag->load() ? 1 : 0;
}

}  // namespace

// Splits scheme, keys, host, port, path and project id, and stops at the first part that does not
// hold. Key and project id are required; the secret, port and path prefix may be absent.
Result<Dsn> Dsn::parse(const std::string& text) {
    Dsn dsn;
    size_t sep = text.find("://");
    if (sep == std::string::npos) return {{}, dsnError("invalid scheme")};
    dsn.scheme = text.substr(0, sep);
    if (dsn.scheme != "http" && dsn.scheme != "https") return {{}, dsnError("invalid scheme")};
    std::string rest = text.substr(sep + 3);
    // The query and fragment go first, so a "/" or "@" inside them cannot shift the cuts below.
    if (size_t cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);
    // The last "@" separates the keys from the host, so an earlier one stays within the keys.
    // Without any, the key is empty and the DSN is refused below.
    size_t at = authority.rfind('@');
    std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at);
    std::string hostport = at == std::string::npos ? authority : authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    dsn.publicKey = userinfo.substr(0, colon);
    if (colon != std::string::npos) dsn.secretKey = userinfo.substr(colon + 1);
    if (dsn.publicKey.empty()) return {{}, dsnError("empty username")};
    // A bracketed IPv6 host contains colons itself, so its port is looked for only after the "]".
    // The brackets stay in `host`, as storeUrl() needs them.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return {{}, dsnError("invalid host")};
        dsn.host = hostport.substr(0, close + 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return {{}, dsnError("invalid host")};
            dsn.port = after.substr(1);
        }
    } else {
        size_t pc = hostport.rfind(':');
        dsn.host = hostport.substr(0, pc);
        if (pc != std::string::npos) dsn.port = hostport.substr(pc + 1);
    }
    if (dsn.host.empty()) return {{}, dsnError("empty host")};
    if (!dsn.port.empty()) {
        // Length and digits are tested before the conversion, so stoul() gets 1 to 5 digits and
        // cannot throw. The last test refuses values such as 70000.
        if (dsn.port.size() > 5 || dsn.port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(dsn.port) > 65535)
            return {{}, dsnError("invalid port")};
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    // The last segment is the project id and the rest is kept as a prefix: "/a/b/42/" gives the
    // path "/a/b" and the project "42", while "/42" gives an empty path.
    size_t last = path.rfind('/');
    dsn.projectId = last == std::string::npos ? "" : path.substr(last + 1);
    dsn.path = last == std::string::npos ? "" : path.substr(0, last);
    if (dsn.projectId.empty()) return {{}, dsnError("empty project id")};
    if (dsn.projectId.find_first_not_of("0123456789") != std::string::npos)
        return {{}, dsnError("invalid project id")};
    return {std::move(dsn), {}};
}

// The prefix comes before the fixed part: path "/a" and project "42" end in "/a/api/42/store/". No
// slash is needed after the host, because a non-empty path begins with one.
std::string Dsn::storeUrl() const {
    std::string url = scheme + "://" + host;
    if (!port.empty()) url += ":" + port;
    return url + path + "/api/" + projectId + "/store/";
}

std::string Dsn::authHeader() const {
    std::string h = fmt::format(
        "X-Sentry-Auth: Sentry sentry_version=7, sentry_timestamp={}, sentry_client={}, sentry_key={}",
        std::time(nullptr), kClientName, publicKey);
    if (!secretKey.empty()) h += ", sentry_secret=" + secretKey;
    return h;
}

// Trimming follows each append, so the list never holds more than 30 entries between calls; the
// 31st pushes out the oldest.
void Scope::AddBreadcrumb(const std::string& message) {
    breadcrumbs_.push_back({{"message", message}, {"timestamp", utcTimestamp()}});
    // Only the latest few help; a long run must not grow the event without bound.
    if (breadcrumbs_.size() > 30) breadcrumbs_.erase(breadcrumbs_.begin());
}

// Parts that were not set add no key at all. Those that were set replace the same keys in the
// event.
void Scope::applyTo(nlohmann::json& event) const {
    if (!tags_.empty()) {
        nlohmann::json tags = nlohmann::json::object();
        for (const auto& [k, v] : tags_) tags[k] = v;
        event["tags"] = tags;
    }
    if (user_) event["user"] = {{"id", user_->id}, {"ip_address", user_->ipAddress}};
    if (!breadcrumbs_.empty()) event["breadcrumbs"] = {{"values", breadcrumbs_}};
}

// Blocks until the transfer ends, times out or is aborted. Success needs both a finished transfer
// and a 2xx status; redirects are not followed, so a 302 counts as a failure.
Error postEvent(const std::string& url, const std::string& authHeader, const std::string& body,
                Duration timeout, const std::atomic<bool>* abort) {
    curlInitOnce();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return Error::make("curl_easy_init failed");
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, authHeader.c_str());
    // No wait for a "100 Continue" before the body.
    headers = curl_slist_append(headers, "Expect:");
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer without copying the text, so `body` must stay unchanged until the
    // transfer is over. The header list is likewise freed only afterwards.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
    // Keeps libcurl from using signals for timeouts, which matters because transfers also run in
    // the worker thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Loopback never goes through a proxy from the environment.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kClientName);
    // The progress callback is called only while this option is off; without it the abort flag
    // would have no effect.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(abort));
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return Error::make(fmt::format("sending event: {}", curl_easy_strerror(rc)));
    if (status < 200 || status > 299)
        return Error::make(fmt::format("sending event: HTTP status {}", status));
    return {};
}

void SyncTransport::sendEvent(const Dsn& dsn, const nlohmann::json& event) {
    // A report that cannot be sent is lost; reporting never fails a run.
    (void)postEvent(dsn.storeUrl(), dsn.authHeader(), event.dump(), timeout_);
}

// The thread starts in the body, after all members are constructed, because run() uses the mutex
// and the queue at once.
AsyncTransport::AsyncTransport(size_t capacity, Duration timeout) : capacity_(capacity), timeout_(timeout) {
    worker_ = std::thread([this] { run(); });
}

// Requests still in the queue are discarded, so a caller that wants them sent has to call flush()
// first. The abort flag cuts short a transfer in progress, and join() keeps the members alive
// until the worker has left run().
AsyncTransport::~AsyncTransport() {
    {
        // Setting the flag under the mutex keeps it from slipping between the worker's check and
        // its wait, where the wake-up would be missed.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    abort_ = true;
    wake_.notify_all();
    worker_.join();
}

void AsyncTransport::sendEvent(const Dsn& dsn, const nlohmann::json& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A full queue drops the new event instead of making the caller wait.
    if (queue_.size() >= capacity_) return;
    // Everything is turned into strings here, so the worker never touches the caller's event or
    // DSN. The header's timestamp is therefore the time of queueing.
    queue_.push_back({dsn.storeUrl(), dsn.authHeader(), event.dump()});
    wake_.notify_one();
}

// Returns false when the time runs out first. True means that every request was attempted, not
// that the service accepted it.
bool AsyncTransport::flush(Duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void AsyncTransport::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Tested before the queue, so stopping wins over work that is still waiting.
        if (stopping_) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        // The item has already left the queue, so this flag is what tells flush() that a request
        // is still on its way.
        busy_ = true;
        // The lock is released during the transfer, so sendEvent() can keep queueing while the
        // network is slow.
        lock.unlock();
        (void)postEvent(item.url, item.auth, item.body, timeout_, &abort_);
        lock.lock();
        busy_ = false;
        if (queue_.empty()) drained_.notify_all();
    }
}

Result<std::shared_ptr<SentryClient>> SentryClient::create(SentryOptions options) {
    auto client = std::make_shared<SentryClient>();
    // An empty DSN is no error: the client is created without one and captureEvent() then does
    // nothing. A malformed DSN gives a null client and the error.
    if (!options.dsn.empty()) {
        Result<Dsn> dsn = Dsn::parse(options.dsn);
        if (dsn.err) return {nullptr, dsn.err};
        client->dsn_ = std::move(dsn.value);
    }
    client->attachStacktrace_ = options.attachStacktrace;
    client->transport_ =
        options.transport ? std::move(options.transport) : std::make_shared<AsyncTransport>();
    return {client, {}};
}

// Returns the new event's id, or an empty string when there is no DSN. The id says nothing about
// delivery. The scope is applied last, so its keys win over those in the event.
std::string SentryClient::captureEvent(nlohmann::json event, const Scope& scope) {
    if (!dsn_) return {};
    std::string id = newEventId();
    event["event_id"] = id;
    event["timestamp"] = utcTimestamp();
    event["platform"] = "native";
    event["server_name"] = hostName();
    event["sdk"] = {{"name", "vexa.maintenance"}, {"version", "1.0"}};
    if (attachStacktrace_ && event.contains("exception")) {
        auto& values = event["exception"]["values"];
        // CaptureException() puts the outermost error last, so the stack goes to that one. It
        // shows where the capture was made, not where the error arose.
        if (!values.empty()) values.back()["stacktrace"] = {{"frames", stackFrames()}};
    }
    scope.applyTo(event);
    transport_->sendEvent(*dsn_, event);
    return id;
}

std::string SentryHub::CaptureException(const Error& err) {
    if (!client_ || !err) return {};
    // The chain from the innermost cause to the error itself, as the service lists it.
    std::vector<nlohmann::json> chain;
    for (Error e = err; e; e = e.cause()) chain.push_back({{"type", "error"}, {"value", e.message()}});
    nlohmann::json values = nlohmann::json::array();
    // For an error "load failed" caused by "no such file", the chain is collected in that order
    // and listed in reverse, with "no such file" first.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) values.push_back(*it);
    nlohmann::json event = {{"level", "error"}, {"exception", {{"values", values}}}};
    return client_->captureEvent(std::move(event), scope_);
}

std::string SentryHub::CaptureMessage(const std::string& message) {
    if (!client_) return {};
    nlohmann::json event = {{"level", "info"}, {"message", {{"formatted", message}}}};
    return client_->captureEvent(std::move(event), scope_);
}

std::unique_ptr<Hub> SentryHub::Clone() const {
    auto hub = std::make_unique<SentryHub>();
    hub->client_ = client_;
    hub->scope_ = scope_;
    return hub;
}

// Rethrowing is the way to reach the object behind an exception_ptr. The exception ends here: it
// is reported and not passed on, and a null pointer reports nothing.
std::string SentryHub::Recover(std::exception_ptr exception) {
    if (!exception) return {};
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return CaptureException(Error::make(e.what()));
    } catch (...) {
        return CaptureException(Error::make("unknown exception"));
    }
}

// The hub is created on first use and shared by the whole process.
SentryHub& currentHub() {
    static SentryHub hub;
    return hub;
}

}  // namespace vexa::maint
