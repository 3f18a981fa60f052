// Every fixed system path updwarden touches, in one place.
#pragma once

#include <string>
#include <vector>

namespace updwarden::paths {

inline constexpr char kOsRelease[] = "/etc/os-release";
inline constexpr char kSystemRelease[] = "/etc/system-release";
inline constexpr char kRollbackVersion[] = "/usr/share/vexa-php-opts/rollback_version";
inline constexpr char kDowngradeVersion[] = "/usr/share/vexa-php-opts/downgrade_version";
inline constexpr char kDefaultPidFile[] = "/var/run/updwarden.pid";
inline constexpr char kOssecAlertsLog[] = "/var/ossec/logs/alerts/alerts.log";
inline constexpr char kSentryTags[] = "/var/zentrix/.sentry_tags";
// dpkg keeps one "<package>.list" per installed package here; its change time is the install time.
inline constexpr char kDpkgInfoDir[] = "/var/lib/dpkg/info";

inline const std::vector<std::string>& syslogSockets() {
    static const std::vector<std::string> kSockets = {"/dev/log", "/var/run/syslog", "/var/run/log"};
    return kSockets;
}

}  // namespace updwarden::paths
