/*
 * Reads the operating-system identification from two candidate paths and keeps the first result
 * for the life of the process, even if it is empty.
 */
#include "maintenance/iniblend/os.h"

#include <cstdio>

#include "maintenance/iniblend/iniblend_paths.h"

namespace iniblend {

vexa::maint::OsInfo readOsRelease() {
    bool found = false;
    auto info = vexa::maint::readOsReleaseFiles(paths::kOsRelease, paths::kSystemRelease, &found);
    if (!found)
        std::printf("no release info found in any of [%s, %s]\n", paths::kOsRelease, paths::kSystemRelease);
    return info;
}

const vexa::maint::OsInfo& osInfo() {
    // Initialised on the first call, so the not-found message appears at most once through this
    // path.
    static const vexa::maint::OsInfo kInfo = readOsRelease();
    return kInfo;
}

}  // namespace iniblend
