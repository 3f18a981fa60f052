/*
 * Builds iniblend's report wrapper and puts the identifying data on its hub. A new client is bound
 * to a hub of its own, then the server id and the tags go onto that hub's scope, and last of all
 * the wrapper is enabled. Scope changes and flushing go through the shared hub, and each of them
 * tolerates a null one. An unreadable license file does not stop the setup.
 */
#include "maintenance/iniblend/sentry.h"

#include <nlohmann/json.hpp>

#include "maintenance/common/files.h"
#include "maintenance/common/text.h"
#include "maintenance/iniblend/os.h"

namespace iniblend {

using vexa::maint::Scope;

void SentryWrapper::SetTag(const std::string& key, const std::string& value) {
    if (hub_) hub_->ConfigureScope([&](Scope& s) { s.SetTag(key, value); });
}

// An empty id is sent as "N/A", so a license without a usable id still gives the report a user.
void SentryWrapper::setUser(const std::string& id) {
    if (!hub_) return;
    // "{{auto}}" lets the service fill in the sender's address.
    hub_->ConfigureScope([&](Scope& s) { s.SetUser({id.empty() ? "N/A" : id, "{{auto}}"}); });
}

bool SentryWrapper::Flush() {
    // True here means that nothing is waiting: without a hub or a client there is no queue to
    // empty.
    if (!hub_) return true;
    auto client = hub_->Client();
    return client ? client->flush(kFlushTimeout) : true;
}

// Failure to read the file is an error, but malformed JSON or an id that is not a string gives an
// empty id and no error. For example, {"id": 42} yields "".
vexa::maint::Result<std::string> getServerId(const std::string& licensePath) {
    auto text = vexa::maint::readFile(licensePath);
    if (text.err) return {{}, text.err};
    VexaLicense license;
    // The last argument turns exceptions off; bad JSON comes back as a discarded value, tested
    // next.
    nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
    // The order matters: indexing a non-object can throw, and indexing a missing key would insert
    // a null, so both are ruled out before the type test.
    if (!doc.is_discarded() && doc.is_object() && doc.contains("id") && doc["id"].is_string())
        license.Id = doc["id"].get<std::string>();
    return {license.Id, {}};
}

std::unique_ptr<SentryWrapper> createSentryWrapper(std::shared_ptr<vexa::maint::Hub> hub,
                                                   const std::string& programName,
                                                   const std::string& licensePath,
                                                   const vexa::maint::OsInfo& os) {
    auto wrapper = std::make_unique<SentryWrapper>(std::move(hub));
    // A read error leaves the user unset, while an empty id goes through and becomes "N/A".
    if (auto id = getServerId(licensePath); !id.err) wrapper->setUser(id.value);
    // A key missing from the map gives an empty tag value; values are lowered, so "Ubuntu" is
    // tagged "ubuntu".
    auto lookup = [&](const char* key) {
        auto it = os.find(key);
        return vexa::maint::toLower(it == os.end() ? "" : it->second);
    };
    wrapper->SetTag("name", programName);
    wrapper->SetTag("os.name", lookup("ID"));
    wrapper->SetTag("os.version", lookup("VERSION_ID"));
    // Messagef drops messages until this is set, so no message can go out before the tags are in
    // place.
    wrapper->Enabled = true;
    return wrapper;
}

std::unique_ptr<SentryWrapper> createSentryWrapper(std::shared_ptr<vexa::maint::Hub> hub,
                                                   const std::string& programName,
                                                   const std::string& licensePath) {
    return createSentryWrapper(std::move(hub), programName, licensePath, osInfo());
}

vexa::maint::Result<std::unique_ptr<SentryWrapper>> NewSentryWrapper(
    const std::string& programName, const std::string& dsn, std::shared_ptr<vexa::maint::Transport> transport,
    const std::string& licensePath) {
    auto client = vexa::maint::SentryClient::create({dsn, false, std::move(transport)});
    // A bad DSN returns a null wrapper with the error, before the license or the system data is
    // read.
    if (client.err) return {nullptr, client.err};
    auto hub = std::make_shared<vexa::maint::SentryHub>();
    hub->BindClient(client.value);
    return {createSentryWrapper(std::move(hub), programName, licensePath), {}};
}

}  // namespace iniblend
