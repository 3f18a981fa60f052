// iniblend's error reports: one message when the administrator's settings
// differ from the defaults, tagged with the program, the system and the server id.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "maintenance/common/error.h"
#include "maintenance/common/os_release.h"
#include "maintenance/common/sentry_client.h"
#include "maintenance/iniblend/iniblend_paths.h"

namespace iniblend {

// Queued reports get this long to leave at the end of a run.
inline constexpr auto kFlushTimeout = std::chrono::seconds(3);

struct VexaLicense {
    std::string Id;  // JSON key "id"
};

class SentryWrapper {
  public:
    bool Enabled = false;

    explicit SentryWrapper(std::shared_ptr<vexa::maint::Hub> hub) : hub_(std::move(hub)) {}
    void SetTag(const std::string& key, const std::string& value);
    void setUser(const std::string& id);
    template <class... Args>
    void Messagef(fmt::format_string<Args...> format, Args&&... args) {
        std::string text = fmt::format(format, std::forward<Args>(args)...);
        if (Enabled && hub_) hub_->CaptureMessage(text);
    }
    bool Flush();

  private:
    std::shared_ptr<vexa::maint::Hub> hub_;
};

// Starts a client for `dsn` (queued sending; `transport` replaces it in tests)
// and wraps a hub over it; a DSN that does not parse is an error.
vexa::maint::Result<std::unique_ptr<SentryWrapper>> NewSentryWrapper(
    const std::string& programName, const std::string& dsn,
    std::shared_ptr<vexa::maint::Transport> transport = nullptr,
    const std::string& licensePath = paths::kLicense);
std::unique_ptr<SentryWrapper> createSentryWrapper(std::shared_ptr<vexa::maint::Hub> hub,
                                                   const std::string& programName,
                                                   const std::string& licensePath = paths::kLicense);
std::unique_ptr<SentryWrapper> createSentryWrapper(std::shared_ptr<vexa::maint::Hub> hub,
                                                   const std::string& programName,
                                                   const std::string& licensePath,
                                                   const vexa::maint::OsInfo& os);
vexa::maint::Result<std::string> getServerId(const std::string& licensePath = paths::kLicense);

}  // namespace iniblend
