// Reading the files of the rules directory.
#pragma once

#include <string>

#include "sigforge/error.h"

namespace sigforge {

// The whole content of a file; the error reads "open PATH: reason" or "read PATH: reason".
MaybeError ReadWholeFile(const std::string& path, std::string& content);

// `name` inside `directory` ("" and "." mean the current directory).
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace sigforge
