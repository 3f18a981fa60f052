/*
 * Picks the package-tool family for a system and builds the version-pinned arguments that both
 * families use for a downgrade. The lowered os-release ID decides the class, and the package name,
 * dependencies and command runner are handed over together. An ID outside the two lists gives an
 * error and a null manager, so callers must test the error before using the value.
 */
#include "maintenance/updwarden/packagemanager/packagemanager.h"

#include "maintenance/common/text.h"
#include "maintenance/updwarden/packagemanager/debianlike.h"
#include "maintenance/updwarden/packagemanager/rhel.h"
#include "maintenance/updwarden/utils/utils.h"

namespace updwarden::packagemanager {

const Error ErrNoNewerVersion = Error::make("newer version of package is not available");

Result<std::unique_ptr<PackageManager>> NewPackageManager(const std::string& packageName,
                                                          const std::vector<std::string>& dependencyNames,
                                                          const vexa::maint::OsInfo& os,
                                                          std::shared_ptr<utils::ExecCommander> exec) {
    // A runner passed in is used as it is; the time limit belongs to the default one.
    if (!exec) exec = std::make_shared<utils::ExecCommandWithTimeout>(kCommandTimeout);
    auto it = os.find("ID");
    // A missing ID becomes an empty string, which matches neither family and ends as "unsupported
    // OS".
    std::string id = vexa::maint::toLower(it == os.end() ? "" : it->second);
    PackageManagerFields fields{packageName, dependencyNames, std::move(exec)};
    if (id == "rocky" || id == "centos" || id == "almalinux" || id == "norwel")
        return {std::make_unique<RhelPackageManager>(std::move(fields)), {}};
    if (id == "debian" || id == "ubuntu")
        return {std::make_unique<DebianLikePackageManager>(std::move(fields)), {}};
    return {nullptr, Error::make("unsupported OS: " + id)};
}

Result<std::unique_ptr<PackageManager>> NewPackageManager(const std::string& packageName,
                                                          const std::vector<std::string>& dependencyNames) {
    return NewPackageManager(packageName, dependencyNames, utils::osInfo());
}

// Pins dependencies to the package's own version, in their given order: name "a", version "1.2",
// separator "=" and dependency "b" give "a=1.2" and "b=1.2".
std::pair<std::string, std::vector<std::string>> nameAndDepsWithVersion(
    const std::string& name, const std::string& version, const std::string& separator,
    const std::vector<std::string>& deps) {
    std::vector<std::string> pinned;
    pinned.reserve(deps.size());
    for (const std::string& dep : deps) pinned.push_back(dep + separator + version);
    return {name + separator + version, std::move(pinned)};
}

}  // namespace updwarden::packagemanager
