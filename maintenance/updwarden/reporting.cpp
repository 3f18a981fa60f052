/*
 * Connects updwarden to error reporting through the process-wide current hub. Initialisation binds
 * a client and sets the tags there, and later reports go through the same hub, so it must come
 * first for them to reach that client.
 */
#include "maintenance/updwarden/reporting.h"

#include "maintenance/updwarden/updwarden_paths.h"
#include "maintenance/updwarden/utils/utils.h"

namespace updwarden {

using vexa::maint::Error;

Error sentryInit(const std::string& dsn, const vexa::maint::OsInfo& os, const std::string& tagsPath,
                 std::shared_ptr<vexa::maint::Transport> transport) {
    if (!transport) transport = std::make_shared<vexa::maint::SyncTransport>(kReportSendTimeout);
    auto client = vexa::maint::SentryClient::create({dsn, true, std::move(transport)});
    // Returns before the hub is touched, so a bad DSN leaves its client and tags as they were.
    if (client.err) return Error::wrap("failed to init sentry: " + client.err.message(), client.err);
    vexa::maint::SentryHub& hub = vexa::maint::currentHub();
    hub.BindClient(client.value);
    // The load error is dropped on purpose here: the tag file cannot keep reporting from starting.
    auto tags = utils::loadSentryTags(tagsPath).value;
    hub.ConfigureScope([&](vexa::maint::Scope& scope) {
        scope.SetTag("os", utils::OsName(os) + " " + utils::OsVersion(os));
        for (const auto& [key, value] : tags) scope.SetTag(key, value);
    });
    return {};
}

Error sentryInit(const std::string& dsn) {
    return sentryInit(dsn, utils::osInfo(), paths::kSentryTags);
}

void reportToSentry(const Error& err) {
    vexa::maint::currentHub().CaptureException(err);
}

}  // namespace updwarden
