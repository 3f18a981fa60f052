// Room for the tests' storage dumps: a dump maps back only at the address it was made
// for, so each is made in a range the test holds until the code under test maps it.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "formats/byte_io.h"
#include "formats/storage_layout.h"
#include "shared-storage/storage_dump.h"

// Dumps restore only at the address they were made for, so a test makes each one in a
// range it owns and keeps that range reserved (PROT_NONE, nothing committed) until
// release(), called just before the code under test maps the dumps back. The ranges lie
// far below where the kernel and the allocators place their own mappings: nothing else
// takes a range in the short moments it is not held.
class TestDumpSpace {
  public:
    TestDumpSpace() = default;
    TestDumpSpace(const TestDumpSpace&) = delete;
    TestDumpSpace& operator=(const TestDumpSpace&) = delete;
    ~TestDumpSpace() { release(); }

    // Makes `dump_path` from `storage_path` in a range of its own; true when made.
    bool make(const std::string& storage_path, const std::string& dump_path) {
        for (uintptr_t at = kFirst; at < kLast; at += kSlot) {
            void* slot = reinterpret_cast<void*>(at);
            if (!reserve(slot)) continue;
            munmap(slot, kSlot);
            if (storage_file_to_dump_at(storage_path.c_str(), dump_path.c_str(), slot) != 0) {
                // Taken meanwhile: try the next slot; still free: the storage file is at fault.
                if (!reserve(slot)) continue;
                munmap(slot, kSlot);
                return false;
            }
            // A dump too large for its slot could overlap the next one.
            struct stat info;
            if (stat(dump_path.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) > kSlot)
                return false;
            if (!reserve(slot)) return false;
            held_.push_back(slot);
            return true;
        }
        return false;
    }

    // Frees every range held, for the dumps to be mapped back.
    void release() {
        for (void* slot : held_) munmap(slot, kSlot);
        held_.clear();
    }

  private:
    static constexpr uintptr_t kFirst = 0x300000000000;
    static constexpr uintptr_t kLast = 0x310000000000;
    static constexpr uint64_t kSlot = 64ull << 20;

    static bool reserve(void* slot) {
        void* got = mmap(slot, kSlot, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == MAP_FAILED) return false;
        if (got != slot) {  // kernels that take the address only as a hint
            munmap(got, kSlot);
            return false;
        }
        return true;
    }

    std::vector<void*> held_;
};

// Address at which a dump was made (its header's mmap_ptr) and its mapped length.
inline std::pair<uint64_t, uint64_t> dump_mapping_of(const std::vector<uint8_t>& dump) {
    return {load_le_u64(&dump[kDumpMmapPtrOffset]),
            load_le_u64(&dump[kDumpDataLengthOffset]) + kDumpHeaderSize};
}
