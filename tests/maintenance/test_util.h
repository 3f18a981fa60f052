// Temporary directories and small file helpers for the maintenance tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace vexa::maint::testing {

using test_support::TempDir;

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string fixture(const std::string& name) {
    return std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/maintenance/" + name;
}

}  // namespace vexa::maint::testing
