// A transport that keeps events instead of sending them.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "maintenance/common/sentry_client.h"

namespace vexa::maint::testing {

class RecordingTransport : public Transport {
  public:
    void sendEvent(const Dsn&, const nlohmann::json& event) override { events.push_back(event); }
    bool flush(Duration) override { return true; }
    std::vector<nlohmann::json> events;
};

// Binds a recording client to the process hub for one test.
inline std::shared_ptr<RecordingTransport> recordReports() {
    auto transport = std::make_shared<RecordingTransport>();
    auto client = SentryClient::create({"http://k@127.0.0.1:9/8", false, transport});
    currentHub() = SentryHub();
    currentHub().BindClient(client.value);
    return transport;
}

inline std::string exceptionText(const nlohmann::json& event) {
    return event["exception"]["values"].back()["value"].get<std::string>();
}

}  // namespace vexa::maint::testing
