// Operating-system identification from the os-release file, or from the older
// system-release text where there is none.
#pragma once

#include <map>
#include <string>

namespace vexa::maint {

using OsInfo = std::map<std::string, std::string>;

// Keys "ID", "VERSION_ID" and whatever else the os-release file sets; empty when
// neither file can be read. `found` tells whether either file was read.
OsInfo readOsReleaseFiles(const std::string& osReleasePath, const std::string& systemReleasePath,
                          bool* found = nullptr);

}  // namespace vexa::maint
