// Debian and Ubuntu: dpkg-query, apt-cache and apt-get.
#pragma once

#include "maintenance/updwarden/packagemanager/packagemanager.h"
#include "maintenance/updwarden/updwarden_paths.h"

namespace updwarden::packagemanager {

class DebianLikePackageManager : public PackageManager, public PackageManagerFields {
  public:
    explicit DebianLikePackageManager(PackageManagerFields fields,
                                      std::string dpkgInfoDir = paths::kDpkgInfoDir)
        : PackageManagerFields(std::move(fields)), dpkgInfoDir_(std::move(dpkgInfoDir)) {}
    Result<std::string> CurrentVersion() override;
    Error DowngradeToVersion(const std::string& version) override;
    std::string GetPackageName() const override { return PackageName; }
    Result<std::string> LatestAvailableVersion() override;
    Result<TimePoint> PackageLastInstallTime() override;
    Error UpdatePackage() override;

  private:
    std::string dpkgInfoDir_;
};

// The candidate version in `apt-cache policy` output (empty when there is none).
Result<std::string> parseAptCachePolicy(std::string_view output);

}  // namespace updwarden::packagemanager
