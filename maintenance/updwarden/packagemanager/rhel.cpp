/*
 * Answers version queries and changes packages on RHEL-like systems by running rpm for what is
 * installed and yum for what is available or must change. Command failures become errors that
 * carry the tool's output, except that yum's "nothing to list" answer becomes ErrNoNewerVersion.
 * The text parsing is strict for the install time but lenient for the package list, where a
 * missing version is returned as an empty string.
 */
#include "maintenance/updwarden/packagemanager/rhel.h"

#include <charconv>
#include <fmt/format.h>

#include "maintenance/common/record_scanner.h"
#include "maintenance/common/text.h"
#include "maintenance/common/unix_time.h"

namespace updwarden::packagemanager {

using vexa::maint::toLower;
using vexa::maint::trimSpace;

Result<std::string> RhelPackageManager::CurrentVersion() {
    // Version and release are joined with a dash, as in "1.2-3.el9", the form in which yum lists a
    // version and accepts it in a package argument.
    auto out = execCommand->ExecCommand("rpm", {"-q", "--queryformat=%{VERSION}-%{RELEASE}", PackageName});
    if (out.err)
        return {{},
                Error::make(fmt::format("failed to get version of {}: output: {}, error: {}", PackageName,
                                        out.output, out.err.message()))};
    return {std::string(trimSpace(out.output)), {}};
}

// Skips everything up to the heading, such as repository messages, then takes the second column of
// the next line: "tool.x86_64 1.2-3 repo" gives "1.2-3".
Result<std::string> parseYumList(std::string_view output) {
    vexa::maint::RecordScanner lines(output, vexa::maint::splitLines);
    while (lines.scan()) {
        if (toLower(trimSpace(lines.record())).find("available packages") == std::string::npos) continue;
        // When the heading is the last line, the loop ends and the result is an empty version with
        // the scanner's error, if any.
        if (!lines.scan()) break;
        auto parts = vexa::maint::fields(trimSpace(lines.record()));
        if (parts.size() >= 2) return {parts[1], {}};
        // A line with fewer than two columns is treated as no version, not as an error.
        return {{}, {}};
    }
    return {{}, lines.err()};
}

Result<std::string> RhelPackageManager::LatestAvailableVersion() {
    auto out = execCommand->ExecCommand("yum", {"list", "available", PackageName});
    if (out.err) {
        // yum exits with a failure status when it has nothing to list, so its output is examined
        // before the failure is taken as real.
        if (out.output.find("No matching Packages to list") != std::string::npos)
            return {{}, ErrNoNewerVersion};
        return {{},
                Error::make(fmt::format("failed to get package info {}: output: {}, error: {}", PackageName,
                                        out.output, out.err.message()))};
    }
    return parseYumList(out.output);
}

Error RhelPackageManager::UpdatePackage() {
    std::vector<std::string> args = {"install", PackageName};
    args.insert(args.end(), DependencyNames.begin(), DependencyNames.end());
    args.push_back("-y");
    auto out = execCommand->ExecCommand("yum", args);
    if (out.err)
        return Error::make(fmt::format("failed install {}: output {}, error: {}", PackageName, out.output,
                                       out.err.message()));
    return {};
}

Error RhelPackageManager::DowngradeToVersion(const std::string& version) {
    // The dash gives yum's name-version form: "tool" at "1.2-3" becomes "tool-1.2-3".
    auto [pkg, deps] = nameAndDepsWithVersion(PackageName, version, "-", DependencyNames);
    // yum has a command of its own for going back to an older version, where apt-get uses install
    // with an extra flag.
    std::vector<std::string> args = {"downgrade", pkg};
    args.insert(args.end(), deps.begin(), deps.end());
    args.push_back("-y");
    auto out = execCommand->ExecCommand("yum", args);
    if (out.err)
        return Error::make(fmt::format("failed to downgrade {}: output {}, error: {}", PackageName,
                                       out.output, out.err.message()));
    return {};
}

// rpm prints the install time as seconds since the epoch; the whole trimmed text must be one
// positive number, or an error is returned.
Result<TimePoint> RhelPackageManager::PackageLastInstallTime() {
    auto out = execCommand->ExecCommand("rpm", {"-q", "--qf", "%{INSTALLTIME}", PackageName});
    if (out.err)
        return {{},
                Error::make(
                    fmt::format("failed to query package: {}, error: {}", out.output, out.err.message()))};
    std::string_view text = trimSpace(out.output);
    int64_t seconds = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading plus sign, so it is stepped over here; the empty test
    // comes first because there is no character to read in empty text.
    if (!text.empty() && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, seconds);
    // Comparing end with last rejects trailing characters: "123x" parses as 123 but stops at the
    // x. A lone "+" is caught by first == last.
    if (text.empty() || first == last || ec != std::errc() || end != last) {
        const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return {{},
                Error::make(fmt::format("failed to convert time {}: strconv.ParseInt: parsing {}: {}",
                                        PackageName, vexa::maint::quote(text), why))};
    }
    // Zero and negative values parse well but are refused, so a caller never gets the epoch as an
    // install time.
    if (seconds <= 0) return {{}, Error::make(fmt::format("invalid time {}: {}", PackageName, seconds))};
    return {vexa::maint::unixTime(seconds, 0), {}};
}

}  // namespace updwarden::packagemanager
