// Whole-file reads and writes that report failures in the "open PATH: reason" form.
#pragma once

#include <sys/types.h>

#include <string>

#include "maintenance/common/error.h"

namespace vexa::maint {

Result<std::string> readFile(const std::string& path);
// Creates or truncates the file and writes `data` (mode for a new file).
Error writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
// Fails with "open PATH: file exists" when the file is already there.
Error createFileExclusive(const std::string& path, const std::string& data, mode_t mode = 0644);
Error removeFile(const std::string& path);
// errno of a failed lstat, 0 when the path exists.
int pathStatus(const std::string& path);

}  // namespace vexa::maint
