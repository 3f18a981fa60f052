// One interface over the two distribution families' package tools; every
// change to the system is made by those tools, run as child processes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "maintenance/common/error.h"
#include "maintenance/common/os_release.h"
#include "maintenance/updwarden/utils/execcommand.h"

namespace updwarden::packagemanager {

using vexa::maint::Error;
using vexa::maint::Result;
using TimePoint = std::chrono::system_clock::time_point;

// The repositories offer nothing newer than what is installed (RHEL family).
extern const Error ErrNoNewerVersion;

// Limit for each package-tool command.
inline constexpr auto kCommandTimeout = std::chrono::seconds(300);

class PackageManager {
  public:
    virtual ~PackageManager() = default;
    virtual Result<std::string> CurrentVersion() = 0;
    virtual Error DowngradeToVersion(const std::string& version) = 0;
    virtual std::string GetPackageName() const = 0;
    virtual Result<std::string> LatestAvailableVersion() = 0;
    virtual Result<TimePoint> PackageLastInstallTime() = 0;
    virtual Error UpdatePackage() = 0;
};

// The fields both kinds share.
struct PackageManagerFields {
    std::string PackageName;
    std::vector<std::string> DependencyNames;
    std::shared_ptr<utils::ExecCommander> execCommand;
};

// Chooses the kind from the os-release "ID"; commands run through `exec`
// (by default with the 300-second limit).
Result<std::unique_ptr<PackageManager>> NewPackageManager(
    const std::string& packageName, const std::vector<std::string>& dependencyNames,
    const vexa::maint::OsInfo& os, std::shared_ptr<utils::ExecCommander> exec = nullptr);
// Same, for this system.
Result<std::unique_ptr<PackageManager>> NewPackageManager(const std::string& packageName,
                                                          const std::vector<std::string>& dependencyNames);

// The package argument pinned to `version`, and one pinned argument per dependency.
std::pair<std::string, std::vector<std::string>> nameAndDepsWithVersion(const std::string& name,
                                                                        const std::string& version,
                                                                        const std::string& separator,
                                                                        const std::vector<std::string>& deps);

}  // namespace updwarden::packagemanager
