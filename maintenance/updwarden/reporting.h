// updwarden's error reports: a synchronous client, so an exception is sent
// before a fatal exit, with the os tag and the tags of the tag file.
#pragma once

#include <string>

#include "maintenance/common/error.h"
#include "maintenance/common/os_release.h"
#include "maintenance/common/sentry_client.h"

namespace updwarden {

// Time each report may take to send.
inline constexpr auto kReportSendTimeout = std::chrono::seconds(30);

// Binds a client for `dsn` to the current hub and sets its tags; `transport`
// replaces the synchronous one in tests.
vexa::maint::Error sentryInit(const std::string& dsn, const vexa::maint::OsInfo& os,
                              const std::string& tagsPath,
                              std::shared_ptr<vexa::maint::Transport> transport = nullptr);
vexa::maint::Error sentryInit(const std::string& dsn);
void reportToSentry(const vexa::maint::Error& err);

}  // namespace updwarden
