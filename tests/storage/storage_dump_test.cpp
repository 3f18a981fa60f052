/*
 * Checks the path from a storage file to a dump and back into memory. A dump is a 32-byte header
 * followed by an image whose stored addresses fit one recorded address, so it can be restored only
 * where that range is free. The fixture writes a fresh sample file for each test, and tests then
 * make a dump, read or alter its bytes, and restore it. Several restores run in a forked child
 * that reports through its exit status. Damaged dumps go both through the check on a plain buffer
 * and through the real restore, which must agree on the status code.
 */
#include "shared-storage/storage_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "formats/storage_layout.h"
#include "tests/storage/storage_sample.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs `body` in a forked child and returns its exit status (the child's address space is
// the parent's at the fork, so a range free here is free there).
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent. A gtest
    // failure recorded in the child would be lost with it, so the bodies return codes instead of
    // using EXPECT.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus the signal number, so a crash cannot pass for 0;
    // SIGSEGV, for example, shows as 139 on Linux.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class StorageDumpTest : public testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, so tests may rely on s.rules
    // being there.
    void SetUp() override {
        // path() builds on dir_, so this has to come before the file is written.
        dir_ = temp_.path();
        SampleImages images;
        ASSERT_TRUE(images.built);
        ASSERT_EQ(write_storage_file(images.first.data(), images.second.data(), path("s.rules").c_str(),
                                     kStorageScrambleKey),
                  0);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    test_support::TempDir temp_;
    std::string dir_;
};

TEST_F(StorageDumpTest, DumpHoldsTheImageRelocatedForItsAddress) {
    ASSERT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("s.rulesdump").c_str()), 0);
    Bytes dump = read_bytes(path("s.rulesdump"));
    // The file is exactly header plus image: nothing is padded or appended.
    ASSERT_EQ(dump.size(), kDumpHeaderSize + kSampleSize);
    EXPECT_EQ(load_le_u32(&dump[kDumpFormatOffset]), 28u);
    EXPECT_EQ(load_le_u32(&dump[kDumpReservedOffset]), 0u);
    uint64_t address = load_le_u64(&dump[kDumpMmapPtrOffset]);
    EXPECT_NE(address, 0u);
    EXPECT_EQ(load_le_u64(&dump[kDumpHeaderSizeOffset]), 32u);
    EXPECT_EQ(load_le_u64(&dump[kDumpDataLengthOffset]), kSampleSize);
    EXPECT_EQ(storage_check_dump(dump.data(), dump.size()), STORAGE_OK);

    // Same image as a heap load, but relocated for the dump's address.
    auto* heap = static_cast<uint8_t*>(load_storage_file(path("s.rules").c_str(), kStorageScrambleKey));
    ASSERT_NE(heap, nullptr);
    uint64_t heap_cursor = load_le_u64(heap + kRegionCursorOffset) - reinterpret_cast<uintptr_t>(heap);
    // Stored addresses count from the image, which begins one dump header after the recorded
    // address. Once each base is taken off, both cursors must be the same offset.
    uint64_t dump_cursor =
        load_le_u64(&dump[kDumpHeaderSize + kRegionCursorOffset]) - (address + kDumpHeaderSize);
    EXPECT_EQ(heap_cursor, dump_cursor);
    storage_heap_free(heap);
}

TEST_F(StorageDumpTest, RestoresInAFreshProcessAtItsAddress) {
    ASSERT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("s.rulesdump").c_str()), 0);
    // The parent reads the address from the file, so the child compares the restored pointer with
    // what was recorded and not with its own result.
    uint64_t address = load_le_u64(&read_bytes(path("s.rulesdump"))[kDumpMmapPtrOffset]);
    std::string dump = path("s.rulesdump");
    int child = in_child([&] {
        storage_free_cb release = nullptr;
        // Starts at a value other than the expected one. If the call returned null without setting
        // it, the child would exit with 10 - 1 = 9, apart from the codes 2 to 5 below.
        int status = 1;
        void* image = brp_restore_mmap_dump_status(dump.c_str(), &release, &status);
        if (image == nullptr) return 10 - status;  // exit status tells the code
        // The caller gets the address of the image, not of the mapping, which begins 32 bytes
        // earlier at the dump header.
        if (reinterpret_cast<uintptr_t>(image) != address + kDumpHeaderSize) return 2;
        if (release != unmap_dump) return 3;
        if (!sample_problem(image).empty()) return 4;
        // Private mapping: writes stay in this process.
        store_le_u64(static_cast<uint8_t*>(image) + kRegionRequestedOffset, 0xDEAD);
        // release takes the image pointer just as the restore returned it; callers need not step
        // back to the header.
        return release(image) == 0 ? 0 : 5;
    });
    EXPECT_EQ(child, 0);
    // Reads the file again after the child has ended: a shared mapping would have carried 0xDEAD
    // into it.
    EXPECT_NE(load_le_u64(&read_bytes(dump)[kDumpHeaderSize + kRegionRequestedOffset]), 0xDEADu);
}

TEST_F(StorageDumpTest, RangeTakenInTheReaderGivesNull) {
    ASSERT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("s.rulesdump").c_str()), 0);
    uint64_t address = load_le_u64(&read_bytes(path("s.rulesdump"))[kDumpMmapPtrOffset]);
    size_t length = kDumpHeaderSize + kSampleSize;
    // MAP_FIXED_NOREPLACE makes mmap fail instead of replacing a mapping that is already there.
    // Comparing the result with the wanted address covers both a failure and a placement
    // elsewhere.
    void* blocker = mmap(reinterpret_cast<void*>(address), length, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(blocker, reinterpret_cast<void*>(address))
        << "the dump's range must be free right after making it";
    storage_free_cb release = nullptr;
    int status = 0;
    EXPECT_EQ(brp_restore_mmap_dump_status(path("s.rulesdump").c_str(), &release, &status), nullptr);
    EXPECT_EQ(status, STORAGE_ERR_ADDRESS_TAKEN);
    // release must stay null when nothing was mapped, so that a caller has nothing to call by
    // mistake.
    EXPECT_EQ(release, nullptr);
    munmap(blocker, length);
}

// A free range this test picks far below where the kernel and the allocators place their
// own mappings, so nothing takes it between the probe and the dump being made there.
void* far_free_range(size_t length) {
    // Tries up to 4096 places, 256 MiB apart, from the start of the range to its end.
    for (uintptr_t at = 0x300000000000; at < 0x310000000000; at += 0x10000000) {
        // With no access rights and no reserved swap space, the probe only claims addresses and
        // costs no memory.
        void* probe = mmap(reinterpret_cast<void*>(at), length, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (probe == MAP_FAILED) continue;
        munmap(probe, length);
        // Linux kernels that do not know MAP_FIXED_NOREPLACE treat the address as a hint and may
        // map elsewhere. The probe is already unmapped at this point, so the range returned is
        // free but not held for the caller.
        if (probe == reinterpret_cast<void*>(at)) return probe;
    }
    return nullptr;
}

TEST_F(StorageDumpTest, DumpMadeAtAChosenAddressRestoresThere) {
    size_t length = kDumpHeaderSize + kSampleSize;
    void* chosen = far_free_range(length);
    ASSERT_NE(chosen, nullptr);
    ASSERT_EQ(storage_file_to_dump_at(path("s.rules").c_str(), path("s.rulesdump").c_str(), chosen), 0);
    Bytes dump = read_bytes(path("s.rulesdump"));
    ASSERT_EQ(dump.size(), length);
    EXPECT_EQ(load_le_u64(&dump[kDumpMmapPtrOffset]), reinterpret_cast<uintptr_t>(chosen));
    EXPECT_EQ(storage_check_dump(dump.data(), dump.size()), STORAGE_OK);
    // Same bytes as a dump made where the kernel chose, but relocated for the chosen range.
    ASSERT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("kernel.rulesdump").c_str()), 0);
    Bytes kernel = read_bytes(path("kernel.rulesdump"));
    // Each cursor is taken relative to its own image address, since the two dumps differ in their
    // stored addresses but must agree in their offsets.
    uint64_t chosen_base = reinterpret_cast<uintptr_t>(chosen) + kDumpHeaderSize;
    uint64_t kernel_base = load_le_u64(&kernel[kDumpMmapPtrOffset]) + kDumpHeaderSize;
    EXPECT_EQ(load_le_u64(&dump[kDumpHeaderSize + kRegionCursorOffset]) - chosen_base,
              load_le_u64(&kernel[kDumpHeaderSize + kRegionCursorOffset]) - kernel_base);

    std::string dump_path = path("s.rulesdump");
    EXPECT_EQ(in_child([&] {
                  storage_free_cb release = nullptr;
                  void* image = brp_restore_mmap_dump(dump_path.c_str(), &release);
                  if (image != static_cast<uint8_t*>(chosen) + kDumpHeaderSize) return 1;
                  if (!sample_problem(image).empty()) return 2;
                  return release(image) == 0 ? 0 : 3;
              }),
              0);
}

// A range in use at the chosen address is never replaced: the dump fails instead.
TEST_F(StorageDumpTest, DumpAtAnOccupiedAddressFailsAndLeavesTheOccupant) {
    size_t length = kDumpHeaderSize + kSampleSize;
    void* chosen = far_free_range(length);
    ASSERT_NE(chosen, nullptr);
    void* occupant =
        mmap(chosen, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(occupant, chosen);
    // This byte is the witness: a mapping placed over the page would have replaced it.
    static_cast<uint8_t*>(occupant)[100] = 0x5A;
    testing::internal::CaptureStderr();
    EXPECT_EQ(storage_file_to_dump_at(path("s.rules").c_str(), path("s.rulesdump").c_str(), chosen), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mmap(): File exists\n");
    EXPECT_EQ(static_cast<uint8_t*>(occupant)[100], 0x5A);
    munmap(occupant, 4096);
    // The page is unmapped by now, so this failure comes from the null address, which is refused
    // and does not mean "let the kernel choose".
    EXPECT_EQ(storage_file_to_dump_at(path("s.rules").c_str(), path("s.rulesdump").c_str(), nullptr), -1);
}

TEST_F(StorageDumpTest, DamagedStorageFileMakesNoDump) {
    Bytes file = read_bytes(path("s.rules"));
    // The image is the last part of the file, so one flipped bit here no longer matches the stored
    // CRC.
    file.back() ^= 1;
    write_bytes(path("bad.rules"), file);
    EXPECT_EQ(storage_file_to_dump(path("bad.rules").c_str(), path("bad.rulesdump").c_str()), -1);
    EXPECT_EQ(storage_file_to_dump(path("missing.rules").c_str(), path("m.rulesdump").c_str()), -1);
    testing::internal::CaptureStderr();
    // The storage file is good this time, so the failure comes from opening the output: O_CREAT
    // makes a file but not the directories above it.
    EXPECT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("no/such/dir").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "open(dumpfile, O_CREAT | O_RDWR, 0644): No such file or directory\n");
}

// ---- Damaged dumps ----

struct DumpDamage {
    const char* name;
    // Changes the bytes of a good dump in place, so one damaged piece is the only difference.
    std::function<void(Bytes&)> damage;
    // The code expected from the buffer check and from the restore alike.
    int status;
    bool header_level;  // refused before anything is mapped
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class DamagedDumpTest : public StorageDumpTest, public testing::WithParamInterface<DumpDamage> {};

// Offsets here and in set_data_u64 count from the start of the image, so the kRegion constants can
// be used unchanged.
uint64_t data_u64(const Bytes& dump, size_t offset) {
    return load_le_u64(&dump[kDumpHeaderSize + offset]);
}
void set_data_u64(Bytes& dump, size_t offset, uint64_t value) {
    store_le_u64(&dump[kDumpHeaderSize + offset], value);
}
// The address the image has once mapped, from which its stored pointers are measured.
uint64_t data_base(const Bytes& dump) {
    return load_le_u64(&dump[kDumpMmapPtrOffset]) + kDumpHeaderSize;
}

TEST_P(DamagedDumpTest, IsRefusedWithItsCode) {
    ASSERT_EQ(storage_file_to_dump(path("s.rules").c_str(), path("good.rulesdump").c_str()), 0);
    Bytes dump = read_bytes(path("good.rulesdump"));
    GetParam().damage(dump);
    // Checking the buffer needs no mapping at the recorded address, so it can run in this process
    // for every case.
    EXPECT_EQ(storage_check_dump(dump.data(), dump.size()), GetParam().status);

    write_bytes(path("bad.rulesdump"), dump);
    std::string bad = path("bad.rulesdump");
    // Damage in the header is found before mapping, so it gives the same code whether or not the
    // address range is free here.
    if (GetParam().header_level) {
        int status = 0;
        storage_free_cb release = nullptr;
        EXPECT_EQ(brp_restore_mmap_dump_status(bad.c_str(), &release, &status), nullptr);
        EXPECT_EQ(status, GetParam().status) << storage_status_text(status);
    } else {
        // Image-level damage shows only once mapped at the recorded address: in a child,
        // where that range is free.
        int expected = GetParam().status;
        EXPECT_EQ(in_child([&] {
                      int status = 0;
                      storage_free_cb release = nullptr;
                      void* image = brp_restore_mmap_dump_status(bad.c_str(), &release, &status);
                      return image == nullptr && status == expected ? 0 : 1;
                  }),
                  0);
    }
}

// Several cases sit right at a limit: 31 of 32 header bytes, a length one beyond the file, a
// region size one short of the length. LengthHuge guards the sum of header and length: UINT64_MAX
// - 8 plus 32 wraps to 23, which would seem to fit in the file. The length of 60 is below the 68
// bytes of the smallest region. PointerTableOutside places the table 64 bytes before the image.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDumpTest,
    testing::Values(
        DumpDamage{"Empty", [](Bytes& d) { d.clear(); }, STORAGE_ERR_TRUNCATED, true},
        DumpDamage{"HeaderCut", [](Bytes& d) { d.resize(31); }, STORAGE_ERR_TRUNCATED, true},
        DumpDamage{"LastByteCut", [](Bytes& d) { d.pop_back(); }, STORAGE_ERR_TRUNCATED, true},
        DumpDamage{"Format27", [](Bytes& d) { store_le_u32(&d[kDumpFormatOffset], 27); },
                   STORAGE_ERR_DUMP_HEADER, true},
        DumpDamage{"AddressZero", [](Bytes& d) { store_le_u64(&d[kDumpMmapPtrOffset], 0); },
                   STORAGE_ERR_DUMP_HEADER, true},
        DumpDamage{"AddressWraps", [](Bytes& d) { store_le_u64(&d[kDumpMmapPtrOffset], UINT64_MAX - 4095); },
                   STORAGE_ERR_DUMP_HEADER, true},
        DumpDamage{"HeaderSize31", [](Bytes& d) { store_le_u64(&d[kDumpHeaderSizeOffset], 31); },
                   STORAGE_ERR_DUMP_HEADER, true},
        DumpDamage{"LengthBeyondFile",
                   [](Bytes& d) { store_le_u64(&d[kDumpDataLengthOffset], kSampleSize + 1); },
                   STORAGE_ERR_TRUNCATED, true},
        DumpDamage{"LengthHuge", [](Bytes& d) { store_le_u64(&d[kDumpDataLengthOffset], UINT64_MAX - 8); },
                   STORAGE_ERR_SIZE, true},
        DumpDamage{"LengthBelowSmallestRegion", [](Bytes& d) { store_le_u64(&d[kDumpDataLengthOffset], 60); },
                   STORAGE_ERR_SIZE, true},
        DumpDamage{"InitMarkWrong",
                   [](Bytes& d) { store_le_i32(&d[kDumpHeaderSize + kRegionInitMarkOffset], 0); },
                   STORAGE_ERR_IMAGE_HEADER, false},
        DumpDamage{"RegionSizeNotLength",
                   [](Bytes& d) { set_data_u64(d, kRegionSizeOffset, kSampleSize - 1); },
                   STORAGE_ERR_IMAGE_HEADER, false},
        DumpDamage{"PointerTableOutside",
                   [](Bytes& d) { set_data_u64(d, kRegionPointerTableOffset, data_base(d) - 64); },
                   STORAGE_ERR_POINTER_TABLE, false},
        DumpDamage{"PointerCountHuge", [](Bytes& d) { set_data_u64(d, kRegionPointerCountOffset, 1u << 20); },
                   STORAGE_ERR_POINTER_TABLE, false},
        DumpDamage{"RootOutside",
                   [](Bytes& d) {
                       // The table field holds an absolute address, while set_data_u64 wants an
                       // offset in the image. Slot 0 then gets the address just past the image's
                       // last byte.
                       uint64_t table = data_u64(d, kRegionPointerTableOffset) - data_base(d);
                       set_data_u64(d, table, data_base(d) + kSampleSize);
                   },
                   STORAGE_ERR_POINTER_TABLE, false}),
    [](const testing::TestParamInfo<DumpDamage>& info) { return info.param.name; });

TEST(StorageDumpCheck, ShortBuffersAreTruncated) {
    uint8_t header[kDumpHeaderSize] = {};
    EXPECT_EQ(storage_check_dump(header, 0), STORAGE_ERR_TRUNCATED);
    EXPECT_EQ(storage_check_dump(header, kDumpHeaderSize - 1), STORAGE_ERR_TRUNCATED);
    // All 32 bytes are present now, so the length passes and the zeroed fields are refused
    // instead: the format is 0 and not 28.
    EXPECT_EQ(storage_check_dump(header, kDumpHeaderSize), STORAGE_ERR_DUMP_HEADER);
}

TEST(StorageDumpRestore, MissingFile) {
    int status = 0;
    // A null release pointer is accepted when the file cannot be opened. The shorter call below
    // reports the same failure only as null, without a code.
    EXPECT_EQ(brp_restore_mmap_dump_status("/nonexistent/dump", nullptr, &status), nullptr);
    EXPECT_EQ(status, STORAGE_ERR_OPEN);
    EXPECT_EQ(brp_restore_mmap_dump("/nonexistent/dump", nullptr), nullptr);
}

}  // namespace
