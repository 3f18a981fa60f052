/*
 * Answers small questions about the host: os-release fields in lower case, whether a pid is alive
 * (probed with signal 0, which delivers nothing), and a JSON object flattened into text tags.
 */
#include "maintenance/updwarden/utils/utils.h"

#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "maintenance/common/files.h"
#include "maintenance/common/text.h"
#include "maintenance/updwarden/updwarden_paths.h"

namespace updwarden::utils {

const OsInfo& osInfo() {
    static const OsInfo kInfo = readOsRelease();
    return kInfo;
}

OsInfo readOsRelease() {
    return vexa::maint::readOsReleaseFiles(paths::kOsRelease, paths::kSystemRelease);
}

static std::string lookupLower(const OsInfo& info, const char* key) {
    auto it = info.find(key);
    return it == info.end() ? "" : vexa::maint::toLower(it->second);
}

std::string OsName(const OsInfo& info) {
    return lookupLower(info, "ID");
}
std::string OsVersion(const OsInfo& info) {
    return lookupLower(info, "VERSION_ID");
}

bool ProcessExists(int64_t pid) {
    // kill reads 0 and negative numbers as process groups, and the cast to pid_t would cut a
    // larger value: 4294967297 would become 1 and test the wrong process.
    if (pid <= 0 || pid > INT32_MAX) return false;
    // EPERM means the process is there but belongs to someone else: still alive.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

vexa::maint::Result<SentryTags> loadSentryTags(const std::string& path) {
    auto text = vexa::maint::readFile(path);
    if (text.err) return {{}, text.err};
    // With exceptions turned off, bad input comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(text.value, nullptr, false);
    if (doc.is_discarded()) return {{}, vexa::maint::Error::make("invalid JSON in " + path)};
    if (!doc.is_object()) return {{}, vexa::maint::Error::make("JSON in " + path + " is not an object")};
    SentryTags tags;
    for (const auto& [key, value] : doc.items()) {
        // A string is stored without its JSON quotes; another value keeps its JSON text, so 5
        // becomes "5" and null becomes "null".
        tags[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
    return {std::move(tags), {}};
}

SentryTags GetSentryTags() {
    return loadSentryTags(paths::kSentryTags).value;
}

}  // namespace updwarden::utils
