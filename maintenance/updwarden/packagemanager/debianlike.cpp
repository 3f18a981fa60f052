/*
 * Answers version queries and changes packages on Debian-like systems by running dpkg-query,
 * apt-cache and apt-get through the shared command runner. Each command failure is turned into an
 * error that carries the tool's output as well as the runner's message. The install time is the
 * exception: it comes from a file in the dpkg info directory, with no command run. Dependencies
 * are installed along with the package and, on a downgrade, pinned to the same version.
 */
#include "maintenance/updwarden/packagemanager/debianlike.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>

#include "maintenance/common/record_scanner.h"
#include "maintenance/common/text.h"
#include "maintenance/common/unix_time.h"

namespace updwarden::packagemanager {

using vexa::maint::toLower;
using vexa::maint::trimSpace;

Result<std::string> DebianLikePackageManager::CurrentVersion() {
    auto out = execCommand->ExecCommand("dpkg-query", {"--showformat=${Version}", "--show", PackageName});
    if (out.err)
        return {{},
                Error::make(fmt::format("failed to get version of {}: output: {}, error: {}", PackageName,
                                        out.output, out.err.message()))};
    return {std::string(trimSpace(out.output)), {}};
}

// Scans line by line and stops at the first "not found" notice or candidate line. Output with
// neither gives an empty version, with the scanner's error if it had one.
Result<std::string> parseAptCachePolicy(std::string_view output) {
    static const std::string kCandidate = "candidate:";
    vexa::maint::RecordScanner lines(output, vexa::maint::splitLines);
    while (lines.scan()) {
        std::string lower = toLower(lines.record());
        if (lower.find("unable to locate package") != std::string::npos) return {{}, Error::make(lower)};
        // Only the label is matched without case: the version keeps its own letters,
        // or a capital letter would never equal what dpkg reports.
        std::string_view line = trimSpace(lines.record());
        // For "  Candidate: 1.2-3" the trimmed line has the label at 0; skipping its 10 characters
        // and trimming again leaves "1.2-3".
        size_t at = toLower(line).find(kCandidate);
        if (at == std::string::npos) continue;
        return {std::string(trimSpace(line.substr(at + kCandidate.size()))), {}};
    }
    return {{}, lines.err()};
}

Result<std::string> DebianLikePackageManager::LatestAvailableVersion() {
    // The quiet level of 0 keeps apt's notices in the output even when it is not a terminal; the
    // parser looks for the one about a package that cannot be located.
    auto out = execCommand->ExecCommand("apt-cache", {"policy", "--quiet=0", PackageName});
    if (out.err)
        return {{},
                Error::make(fmt::format("failed to get package info {}, output: {}, error: {}", PackageName,
                                        out.output, out.err.message()))};
    return parseAptCachePolicy(out.output);
}

Error DebianLikePackageManager::UpdatePackage() {
    // For a package already installed, "install" moves it to the candidate version, so no separate
    // upgrade command is needed.
    std::vector<std::string> args = {"install", PackageName};
    args.insert(args.end(), DependencyNames.begin(), DependencyNames.end());
    args.push_back("-y");
    auto out = execCommand->ExecCommand("apt-get", args);
    if (out.err)
        return Error::make(fmt::format("failed install {}: output {}, error: {}", PackageName, out.output,
                                       out.err.message()));
    return {};
}

Error DebianLikePackageManager::DowngradeToVersion(const std::string& version) {
    // With "=" as separator, version 1.2-3 of a package "tool" becomes the argument "tool=1.2-3".
    auto [pkg, deps] = nameAndDepsWithVersion(PackageName, version, "=", DependencyNames);
    std::vector<std::string> args = {"install", pkg};
    args.insert(args.end(), deps.begin(), deps.end());
    // With -y alone, apt-get aborts instead of going to an older version.
    args.push_back("--allow-downgrades");
    args.push_back("-y");
    auto out = execCommand->ExecCommand("apt-get", args);
    if (out.err)
        return Error::make(fmt::format("failed install {}: output {}, error: {}", PackageName, out.output,
                                       out.err.message()));
    return {};
}

// Uses the modification time of the package's file list, which dpkg writes when it installs the
// package. A missing file is an error, not a zero time.
Result<TimePoint> DebianLikePackageManager::PackageLastInstallTime() {
    std::string path = fmt::format("{}/{}.list", dpkgInfoDir_, PackageName);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return {{}, vexa::maint::pathError("stat", path, errno)};
    return {vexa::maint::unixTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), {}};
}

}  // namespace updwarden::packagemanager
