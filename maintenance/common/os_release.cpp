/*
 * Builds a key-to-value map describing the operating system. The os-release file is parsed line by
 * line through RecordScanner; only when it cannot be opened is the one-line system-release text
 * read whole and matched for a name and a major version, stored under the same keys.
 */
#include "maintenance/common/os_release.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "maintenance/common/files.h"

#include "maintenance/common/record_scanner.h"
#include "maintenance/common/text.h"

namespace vexa::maint {

namespace {

OsInfo parseOsRelease(int fd) {
    OsInfo info;
    RecordScanner lines(fd, splitLines);
    while (lines.scan()) {
        std::string_view line = trimSpace(lines.record());
        size_t eq = line.find('=');
        // Blank lines and others without "=" are skipped. A line ID="acme" is stored as ID with
        // the value acme, and a repeated key keeps its last value.
        if (eq == std::string_view::npos) continue;
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        info[std::string(line.substr(0, eq))] = std::string(value);
    }
    return info;
}

}  // namespace

OsInfo readOsReleaseFiles(const std::string& osReleasePath, const std::string& systemReleasePath,
                          bool* found) {
    // Set to true up front and withdrawn only when both files fail, so a readable text that does
    // not match still reports found with an empty map.
    if (found) *found = true;
    int fd = ::open(osReleasePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        OsInfo info = parseOsRelease(fd);
        ::close(fd);
        return info;
    }
    Result<std::string> text = readFile(systemReleasePath);
    if (text.err) {
        if (found) *found = false;
        return {};
    }
    OsInfo info;
    // "Acme Linux release 7.9 (Core)" gives the first word, lowered to "acme", and "7", since the
    // digits stop at the dot.
    static const std::regex kRelease(R"(^\s*(\S+).*release\s*(\d+))");
    std::smatch m;
    // The match holds iterators into this string, so it has to outlive `m`.
    const std::string& s = text.value;
    if (std::regex_search(s, m, kRelease)) {
        info["ID"] = toLower(m[1].str());
        info["VERSION_ID"] = m[2].str();
    }
    return info;
}

}  // namespace vexa::maint
