// Rocky, CentOS, AlmaLinux and Norwel: rpm and yum.
#pragma once

#include "maintenance/updwarden/packagemanager/packagemanager.h"

namespace updwarden::packagemanager {

class RhelPackageManager : public PackageManager, public PackageManagerFields {
  public:
    explicit RhelPackageManager(PackageManagerFields fields) : PackageManagerFields(std::move(fields)) {}
    Result<std::string> CurrentVersion() override;
    Error DowngradeToVersion(const std::string& version) override;
    std::string GetPackageName() const override { return PackageName; }
    Result<std::string> LatestAvailableVersion() override;
    Result<TimePoint> PackageLastInstallTime() override;
    Error UpdatePackage() override;
};

// The version on the line after the "Available Packages" heading of `yum list` output.
Result<std::string> parseYumList(std::string_view output);

}  // namespace updwarden::packagemanager
