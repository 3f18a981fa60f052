// iniblend's reading of the operating-system identification.
#pragma once

#include "maintenance/common/os_release.h"

namespace iniblend {

// Reads the os-release (or system-release) file; when neither can be read,
// says so on standard output and gives an empty map.
vexa::maint::OsInfo readOsRelease();
// The map of this system, read once.
const vexa::maint::OsInfo& osInfo();

}  // namespace iniblend
