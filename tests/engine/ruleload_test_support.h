// Temporary data directories and file helpers for the rule-loading tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

// Owns one temporary directory laid out with the subdirectories the loading tests write into, so a
// test only has to name a file relative to it. Copying is deleted because two objects would then
// stand for the same directory.
class TempDataDir {
  public:
    TempDataDir() {
        std::filesystem::create_directories(path_ + "/sigs/8.7");
        std::filesystem::create_directories(path_ + "/applications");
        std::filesystem::create_directories(path_ + "/phpzentrix.compiled.rules");
    }
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    // The directory with its trailing slash, as the loaders take it.
    std::string dir() const { return path_ + "/"; }
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    test_support::TempDir temp_;
    // Members are initialised in declaration order, so `temp_` has to stay above this line: the
    // path is read from it, and the constructor body then builds on the path.
    std::string path_ = temp_.path();
};

// An existing file is replaced rather than extended, and a size of 0 leaves an empty file, which
// is enough for a lock file.
inline void write_bytes(const std::string& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    write_bytes(path, data.data(), data.size());
}

inline std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets a file's modification time to `seconds` after the epoch (whole seconds).
inline void set_mtime(const std::string& path, time_t seconds, long nanoseconds = 0) {
    // Entry 0 is the access time and entry 1 the modification time, so `nanoseconds` affects the
    // modification time alone.
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1].tv_sec = seconds;
    times[1].tv_nsec = nanoseconds;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline std::string fixture_path(const std::string& name) {
    return std::string(VEXA_SOURCE_DIR) + "/tests/fixtures/engine/" + name;
}
