// Operating-system identification, process liveness and the error-report tags file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "maintenance/common/error.h"
#include "maintenance/common/os_release.h"

namespace updwarden::utils {

using vexa::maint::OsInfo;

// The os-release keys of this system, read once at the first call.
const OsInfo& osInfo();
// Reads the fixed os-release (or system-release) file; never fails.
OsInfo readOsRelease();
std::string OsName(const OsInfo& info = osInfo());
std::string OsVersion(const OsInfo& info = osInfo());

// The pid is above 0 and names a process that exists (even one we may not signal).
bool ProcessExists(int64_t pid);

using SentryTags = std::map<std::string, std::string>;
// Members of the JSON object in `path` as tag texts; the empty map and the error on failure.
vexa::maint::Result<SentryTags> loadSentryTags(const std::string& path);
// The tags of the fixed tag file, errors dropped.
SentryTags GetSentryTags();

}  // namespace updwarden::utils
