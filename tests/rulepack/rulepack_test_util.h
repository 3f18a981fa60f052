#pragma once
// Small helpers of the rulepack unit tests: a temporary directory with files, and a region
// on the heap.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared-storage/storage_arena.h"

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/rulepack-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& content) const {
        std::string full = path_ + "/" + name;
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::string path(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class TestRegion {
  public:
    explicit TestRegion(size_t size = 4 << 20) : bytes_(size, 0) { brp_init(bytes_.data(), size); }
    void* get() { return bytes_.data(); }

  private:
    std::vector<unsigned char> bytes_;
};
