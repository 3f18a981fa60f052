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
#include "tests/support/temp_dir.h"

using test_support::TempDir;

class TestRegion {
  public:
    explicit TestRegion(size_t size = 4 << 20) : bytes_(size, 0) { brp_init(bytes_.data(), size); }
    void* get() { return bytes_.data(); }

  private:
    std::vector<unsigned char> bytes_;
};
