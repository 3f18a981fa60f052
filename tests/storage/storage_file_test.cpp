/*
 * Checks that storage files written from two images of the same data load correctly at another
 * address, and that failed writes and damaged files give the expected result. The fixture writes a
 * sample into a temporary directory, and FileParts splits the file so a test can compare its
 * pieces with the image, or change one and encode it again. The damage cases pass such bytes to
 * the reader with Tracking's callbacks, which count allocations against releases. The release
 * count is shared between Tracking objects, so it has to be reset before a test compares it.
 */
#include "shared-storage/storage_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "shared-storage/storage_codec.h"
#include "formats/storage_layout.h"
#include "tests/storage/storage_sample.h"
#include "tests/support/temp_dir.h"

namespace {

// A storage file taken apart, so tests can damage one piece and put it back together.
struct FileParts {
    uint8_t format;
    // The image size the header claims. It is kept apart from plain.size(), so a test can make the
    // header lie while the image bytes stay complete.
    uint64_t length;
    // The CRC as read from the file. encode() writes it back only when called with fresh_crc
    // false.
    uint32_t crc;
    // Pairs of slot and target, both offsets from the image start: the slot is where an 8-byte
    // address sits, the target is where it points.
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    // The image after unscrambling, with its addresses still those of the memory it was written
    // from.
    Bytes plain;

    // Trusts the counts and sizes in the header without bounds checks, so it must be given a
    // whole, undamaged file. The layout is header, entry table, then scrambled image; the entry
    // count is needed to find where the image begins.
    static FileParts decode(const Bytes& file) {
        FileParts parts;
        parts.format = file[kFileFormatOffset];
        parts.length = load_le_u64(&file[kFileImageSizeOffset]);
        parts.crc = load_le_u32(&file[kFileCrcOffset]);
        uint64_t count = load_le_u64(&file[kFileEntryCountOffset]);
        for (uint64_t i = 0; i < count; i++) {
            const uint8_t* entry = &file[kFileHeaderSize + i * kPointerEntrySize];
            parts.entries.emplace_back(load_le_u64(entry + kEntrySlotOffset),
                                       load_le_u64(entry + kEntryTargetOffset));
        }
        auto image = file.begin() + static_cast<long>(kFileHeaderSize + count * kPointerEntrySize);
        parts.plain.assign(image, image + static_cast<long>(parts.length));
        storage_unscramble(parts.plain.data(), parts.plain.size(), kStorageScrambleKey);
        return parts;
    }
    // The CRC is recomputed unless a test damages it on purpose.
    Bytes encode(bool fresh_crc = true) const {
        // Takes the entry count from the vector but the image size from the length field. Adding
        // or erasing entries therefore keeps the table consistent, while a changed length
        // disagrees with the bytes that follow.
        Bytes file(kFileHeaderSize);
        file[kFileFormatOffset] = format;
        store_le_u64(&file[kFileImageSizeOffset], length);
        // The CRC covers the unscrambled image, not the bytes stored in the file. Header and
        // entries are outside it, so changes there do not alter it.
        store_le_u32(&file[kFileCrcOffset], fresh_crc ? storage_crc32(plain.data(), plain.size()) : crc);
        store_le_u64(&file[kFileEntryCountOffset], entries.size());
        for (auto [slot, target] : entries) {
            uint8_t entry[kPointerEntrySize];
            store_le_u64(entry + kEntrySlotOffset, slot);
            store_le_u64(entry + kEntryTargetOffset, target);
            file.insert(file.end(), entry, entry + kPointerEntrySize);
        }
        // Scrambling works in place, so it runs on a copy and plain stays readable for further
        // edits.
        Bytes scrambled = plain;
        storage_scramble(scrambled.data(), scrambled.size(), kStorageScrambleKey);
        file.insert(file.end(), scrambled.begin(), scrambled.end());
        return file;
    }
    uint64_t plain_u64(size_t offset) const { return load_le_u64(&plain[offset]); }
    // Changes the raw image bytes only. If the slot also has an entry, the loader still replaces
    // the value with the new base plus the target, so tests that need a raw value to survive erase
    // the entry first.
    void set_plain_u64(size_t offset, uint64_t value) { store_le_u64(&plain[offset], value); }
};

class StorageFileTest : public testing::Test {
  protected:
    void SetUp() override { dir_ = temp_.path(); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // Returns the path of a good file. The checks are EXPECT rather than ASSERT because gtest's
    // ASSERT macros return without a value and cannot be used in a function that returns a string.
    std::string write_sample(const char* name = "sample.rules") {
        SampleImages images;
        EXPECT_TRUE(images.built);
        EXPECT_EQ(write_storage_file(images.first.data(), images.second.data(), path(name).c_str(),
                                     kStorageScrambleKey),
                  0);
        return path(name);
    }
    // Holds the directory for the length of one test; dir_ is just its path as a string.
    test_support::TempDir temp_;
    std::string dir_;
};

TEST(StorageCodec, CrcCheckValue) {
    EXPECT_EQ(storage_crc32("123456789", 9), 0x89A1897Fu);
    EXPECT_EQ(storage_crc32("", 0), 0u);
    EXPECT_EQ(storage_crc32("\x00", 1), 0u);  // initial 0, no final XOR
}

// With key 0x10 the third byte is 3 ^ 0x12 ^ 0x11 ^ 0x10 = 0x10. The chain uses stored bytes, not
// plain ones, so unscrambling must still have the two stored bytes before the current one when it
// works in place.
TEST(StorageCodec, ScrambleChainsEachByteToTheTwoStoredBefore) {
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05};
    storage_scramble(bytes.data(), bytes.size(), 0x10);
    // s0 = 1^k, s1 = 2^k, s2 = 3^s1^s0^k, s3 = 4^s2^s1^k, s4 = 5^s3^s2^k
    EXPECT_EQ(bytes, (Bytes{0x11, 0x12, 0x10, 0x16, 0x13}));
    storage_unscramble(bytes.data(), bytes.size(), 0x10);
    EXPECT_EQ(bytes, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05}));

    // A single byte has no predecessors, so only the key applies: 0xAA ^ 0x0F = 0xA5.
    Bytes one = {0xAA};
    storage_scramble(one.data(), 1, 0x0F);
    EXPECT_EQ(one[0], 0xA5);
}

TEST_F(StorageFileTest, RoundTripAtAnotherAddress) {
    SampleImages images;
    ASSERT_TRUE(images.built);
    // Copied before writing, so the later comparison also shows that the file holds the image
    // exactly as built, old addresses included.
    Bytes plain(reinterpret_cast<uint8_t*>(images.first.data()),
                reinterpret_cast<uint8_t*>(images.first.data()) + kSampleSize);
    ASSERT_EQ(write_storage_file(images.first.data(), images.second.data(), path("a.rules").c_str(),
                                 kStorageScrambleKey),
              0);

    auto* image = static_cast<uint8_t*>(load_storage_file(path("a.rules").c_str(), kStorageScrambleKey));
    ASSERT_NE(image, nullptr);
    // The source images are still alive here, so the loaded one cannot share their memory.
    // Relocation is therefore really exercised.
    EXPECT_NE(image, reinterpret_cast<uint8_t*>(images.first.data()));
    EXPECT_EQ(sample_problem(image), "");
    EXPECT_EQ(brp_get_region_size(image), kSampleSize);

    // Every relocated slot moved by the same distance; all other bytes are as built.
    FileParts parts = FileParts::decode(read_bytes(path("a.rules")));
    EXPECT_EQ(parts.format, 28);
    EXPECT_EQ(parts.length, kSampleSize);
    EXPECT_NE(parts.crc, 0u);
    EXPECT_EQ(parts.plain, plain);
    uint64_t old_base = reinterpret_cast<uintptr_t>(images.first.data());
    uint64_t new_base = reinterpret_cast<uintptr_t>(image);
    Bytes expected = plain;
    uint64_t previous_end = 0;
    // Builds the image the loader should produce. With an old base of 0x5000, a slot holding
    // 0x5043 has target 0x43; loaded at 0x9000 it must hold 0x9043.
    for (auto [slot, target] : parts.entries) {
        EXPECT_GE(slot, previous_end) << "entries ascend and do not overlap";
        // A slot is 8 bytes wide, so the next one may start right behind it but not inside it.
        previous_end = slot + 8;
        EXPECT_EQ(load_le_u64(&plain[slot]) - old_base, target);
        store_le_u64(&expected[slot], new_base + target);
    }
    EXPECT_EQ(Bytes(image, image + kSampleSize), expected);
    // cursor, pointer table, root slot, buckets, 5 nodes (value, next), 5 text addresses
    EXPECT_GE(parts.entries.size(), 4u + 5 * 2 + 5);
    // The caller owns an image from load_storage_file and gives it back through storage_heap_free.
    storage_heap_free(image);
}

TEST_F(StorageFileTest, OneAllocationGivesTheCursorAsOnlyEntry) {
    std::vector<uint64_t> first(32, 0), second(32, 0);
    // Both regions get the same content at different addresses, so the cursor is the one value
    // that differs because of its location.
    for (auto* region : {first.data(), second.data()}) {
        ASSERT_EQ(brp_init(region, 256), 0);
        // The text is exactly 16 bytes without its terminator, so it fills the allocation.
        std::memcpy(brp_malloc(region, 16), "same in both....", 16);
    }
    Bytes plain(reinterpret_cast<uint8_t*>(first.data()), reinterpret_cast<uint8_t*>(first.data()) + 256);
    ASSERT_EQ(write_storage_file(first.data(), second.data(), path("one.rules").c_str(), kStorageScrambleKey),
              0);
    FileParts parts = FileParts::decode(read_bytes(path("one.rules")));
    ASSERT_EQ(parts.entries.size(), 1u);
    // The first payload starts at offset 67, so after 16 bytes the cursor points to offset 83.
    EXPECT_EQ(parts.entries[0], std::make_pair(uint64_t{kRegionCursorOffset}, uint64_t{67 + 16}));
    EXPECT_EQ(parts.plain, plain);

    auto* image = static_cast<uint8_t*>(load_storage_file(path("one.rules").c_str(), kStorageScrambleKey));
    ASSERT_NE(image, nullptr);
    // Patching this one slot in the saved copy is enough to match the loaded image; a difference
    // anywhere else would mean the loader touched bytes without an entry.
    store_le_u64(&plain[kRegionCursorOffset], reinterpret_cast<uintptr_t>(image) + 67 + 16);
    EXPECT_EQ(Bytes(image, image + 256), plain);
    storage_heap_free(image);
}

// An address in the last 8 bytes of the image used to be missed by the scan.
TEST_F(StorageFileTest, AddressSlotEndingAtTheImageEndIsRelocated) {
    constexpr uint64_t kSize = 256;
    std::vector<uint64_t> first(kSize / 8, 0), second(kSize / 8, 0);
    for (auto* region : {first.data(), second.data()}) {
        ASSERT_EQ(brp_init(region, kSize), 0);
        auto* payload = static_cast<uint8_t*>(brp_malloc(region, kSize - 67));  // fills the region
        ASSERT_NE(payload, nullptr);
        // The payload gets its own address in its last 8 bytes. With 256 bytes the payload is 189
        // long, so the slot lies at 67 + 181 = 248 and ends exactly at 256.
        store_le_u64(payload + (kSize - 67 - 8), reinterpret_cast<uintptr_t>(payload));
    }
    ASSERT_EQ(write_storage_file(first.data(), second.data(), path("end.rules").c_str(), kStorageScrambleKey),
              0);
    FileParts parts = FileParts::decode(read_bytes(path("end.rules")));
    ASSERT_EQ(parts.entries.size(), 2u);
    // Entry 0 is the cursor, since entries ascend by slot. The slot at 248 points back to the
    // payload start at 67.
    EXPECT_EQ(parts.entries[1], std::make_pair(kSize - 8, uint64_t{67}));

    auto* image = static_cast<uint8_t*>(load_storage_file(path("end.rules").c_str(), kStorageScrambleKey));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(load_le_u64(image + kSize - 8), reinterpret_cast<uintptr_t>(image) + 67);
    storage_heap_free(image);
}

// Writing used to report success without a whole file.
TEST_F(StorageFileTest, WriteFailsUnlessTheWholeFileIsWritten) {
    // write must return -1 in each case. file_left says whether the target path exists afterwards:
    // a write that breaks off midway leaves its partial file behind.
    struct Case {
        const char* name;
        std::function<int(SampleImages&, const std::string&)> write;
        bool file_left;
    };
    const Case cases[] = {
        {"uninitialised image",
         [](SampleImages& s, const std::string& p) {
             // Clears only the first image; the second stays valid, so the writer has to notice
             // that one of the pair is not initialised.
             std::fill(s.first.begin(), s.first.end(), 0);
             return write_storage_file(s.first.data(), s.second.data(), p.c_str(), kStorageScrambleKey);
         },
         false},
        {"images of different sizes",
         [](SampleImages& s, const std::string& p) {
             // Changes the size recorded inside the second image, not its memory, so the two
             // headers disagree by 8 bytes.
             store_le_u64(reinterpret_cast<uint8_t*>(s.second.data()) + kRegionSizeOffset, kSampleSize - 8);
             return write_storage_file(s.first.data(), s.second.data(), p.c_str(), kStorageScrambleKey);
         },
         false},
        {"directory missing",
         [](SampleImages& s, const std::string& p) {
             // The parent directory of this path does not exist, so opening fails. The existence
             // check looks at p itself, which is never created.
             return write_storage_file(s.first.data(), s.second.data(), (p + ".d/x").c_str(),
                                       kStorageScrambleKey);
         },
         false},
        {"file size limit reached",
         [](SampleImages& s, const std::string& p) {
             // In a child, so the limit stays there; writes past it fail with EFBIG.
             pid_t pid = fork();
             if (pid == 0) {
                 // The default action of SIGXFSZ would kill the child before the writer could
                 // return its error.
                 signal(SIGXFSZ, SIG_IGN);
                 rlimit limit{1000, 1000};
                 setrlimit(RLIMIT_FSIZE, &limit);
                 // _exit ends the child without running exit handlers or flushing buffers copied
                 // from the test process. Exit code 0 means the writer returned -1 as expected.
                 _exit(write_storage_file(s.first.data(), s.second.data(), p.c_str(), kStorageScrambleKey) ==
                               -1
                           ? 0
                           : 1);
             }
             int status = 0;
             waitpid(pid, &status, 0);
             // Turns the child's result back into the writer's convention. A child that crashed or
             // saw a successful write yields 0, which fails the case.
             return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? -1 : 0;
         },
         true},
    };
    for (const Case& c : cases) {
        SampleImages images;
        ASSERT_TRUE(images.built);
        std::string target = path("failed.rules");
        EXPECT_EQ(c.write(images, target), -1) << c.name;
        EXPECT_EQ(std::filesystem::exists(target), c.file_left) << c.name;
        // Clears a leftover file so the next case's existence check starts fresh; removing a path
        // that does not exist is not an error.
        std::filesystem::remove(target);
    }
}

// ---- Damaged files: null, a clear code, the image released, never a crash ----

struct Tracking {
    // The context is the Tracking object, so it must not be null when this is called. A refused
    // request is counted too, although it gives the reader nothing to release.
    static void* allocate(size_t size, void* context) {
        auto* self = static_cast<Tracking*>(context);
        self->allocations++;
        return self->refuse ? nullptr : std::calloc(1, size);
    }
    // The callback receives no context, which is why its counter is static while the allocation
    // counter belongs to each object.
    static int release(void* image) {
        releases++;
        std::free(image);
        return 0;
    }
    int allocations = 0;
    bool refuse = false;
    static inline int releases = 0;
};

struct DamageCase {
    // Becomes part of the gtest test name, so it must be unique and contain only letters, digits
    // or underscores.
    const char* name;
    // Raw damage such as cutting or flipping works on the bytes. Damage that must get past the CRC
    // check edits the parts and encodes them again.
    std::function<Bytes(FileParts&, Bytes)> damage;  // parts of a good file, and its bytes
    int status;
};

class DamagedFileTest : public StorageFileTest, public testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFileTest, IsRefusedWithItsCode) {
    Bytes good = read_bytes(write_sample());
    FileParts parts = FileParts::decode(good);
    write_bytes(path("damaged.rules"), GetParam().damage(parts, good));

    Tracking tracking;
    // Without this reset, releases from an earlier test in the same process would be counted here.
    Tracking::releases = 0;
    int status = 1;
    void* image = read_storage_file_status(path("damaged.rules").c_str(), kStorageScrambleKey,
                                           Tracking::allocate, &tracking, Tracking::release, &status);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(status, GetParam().status) << storage_status_text(status);
    // Holds for early refusals as 0 == 0 and for later ones as 1 == 1, so the cases need not say
    // whether the reader got as far as allocating.
    EXPECT_EQ(Tracking::releases, tracking.allocations) << "an allocated image is released";
    EXPECT_EQ(load_storage_file(path("damaged.rules").c_str(), kStorageScrambleKey), nullptr);
}

// Takes a copy, so the caller's bytes stay good. XOR with 1 is certain to change the byte, and
// at() throws if the offset is outside the file.
Bytes flip(Bytes bytes, size_t offset) {
    bytes.at(offset) ^= 0x01;
    return bytes;
}
// File offset of the first scrambled image byte; it is right only while the entries still match
// the bytes being damaged.
size_t image_start(const FileParts& p) {
    return kFileHeaderSize + p.entries.size() * kPointerEntrySize;
}
// The slot must have an entry before the result can be used as an index; SIZE_MAX means none was
// found.
size_t entry_index_of(const FileParts& p, uint64_t slot) {
    for (size_t i = 0; i < p.entries.size(); i++) {
        if (p.entries[i].first == slot) return i;
    }
    return SIZE_MAX;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    testing::Values(
        DamageCase{"Empty", [](FileParts&, Bytes) { return Bytes{}; }, STORAGE_ERR_TRUNCATED},
        DamageCase{"HeaderCut",
                   [](FileParts&, Bytes b) {
                       // The four header fields need 1 + 8 + 4 + 8 = 21 bytes, so 20 cannot hold
                       // them.
                       b.resize(20);
                       return b;
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"LastByteCut",
                   [](FileParts&, Bytes b) {
                       b.pop_back();
                       return b;
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"EntriesCut",
                   [](FileParts& p, Bytes b) {
                       // Each entry carries two 8-byte values, so 8 bytes per entry ends the file
                       // inside the table.
                       b.resize(kFileHeaderSize + p.entries.size() * 8);
                       return b;
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"Format27",
                   [](FileParts& p, Bytes) {
                       p.format = 27;
                       return p.encode();
                   },
                   STORAGE_ERR_FORMAT},
        DamageCase{"SizeZero",
                   [](FileParts& p, Bytes) {
                       p.length = 0;
                       return p.encode();
                   },
                   STORAGE_ERR_SIZE},
        DamageCase{"SizeBelowSmallestRegion",
                   [](FileParts& p, Bytes) {
                       // Payload starts at offset 67, so a region of 67 bytes would have no room
                       // for any.
                       p.length = 67;
                       return p.encode();
                   },
                   STORAGE_ERR_SIZE},
        DamageCase{"SizeAbove2G",
                   [](FileParts& p, Bytes) {
                       // 2^31 is one more than a signed 32-bit integer can hold. The expected code
                       // is a size error, not a truncation, so the limit must be tested before the
                       // file is found too short.
                       p.length = uint64_t{1} << 31;
                       return p.encode();
                   },
                   STORAGE_ERR_SIZE},
        DamageCase{"SizeHuge",
                   [](FileParts& p, Bytes) {
                       // Adding the header size to this value would wrap around to a small number,
                       // so a check on the sum alone could accept it.
                       p.length = UINT64_MAX;
                       return p.encode();
                   },
                   STORAGE_ERR_SIZE},
        DamageCase{"SizeLargerThanTheFile",
                   [](FileParts& p, Bytes) {
                       // One byte more than the file really holds, while the length itself stays
                       // plausible.
                       p.length += 1;
                       return p.encode();
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"EntryCountHuge",
                   [](FileParts&, Bytes b) {
                       // With 16-byte entries, 2^60 of them take 2^64 bytes, which wraps to 0 in
                       // 64 bits. The reader must not conclude that the table is empty.
                       store_le_u64(&b[kFileEntryCountOffset], uint64_t{1} << 60);
                       return b;
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"EntryCountWraps",
                   [](FileParts&, Bytes b) {
                       // This is 2^60 + 1, so with 16-byte entries the product wraps to 16 and
                       // looks like a table with one entry.
                       store_le_u64(&b[kFileEntryCountOffset], (UINT64_MAX / 16) + 2);
                       return b;
                   },
                   STORAGE_ERR_TRUNCATED},
        DamageCase{"CrcZero",
                   [](FileParts& p, Bytes) {
                       p.crc = 0;
                       // Passing false keeps the zero; a fresh CRC would overwrite it and leave
                       // the file undamaged.
                       return p.encode(false);
                   },
                   STORAGE_ERR_ZERO_CRC},
        DamageCase{"CrcFlipped", [](FileParts&, Bytes b) { return flip(b, kFileCrcOffset); },
                   STORAGE_ERR_CRC},
        DamageCase{"ImageByteFlipped", [](FileParts& p, Bytes b) { return flip(b, image_start(p) + 100); },
                   STORAGE_ERR_CRC},
        DamageCase{"LastImageByteFlipped", [](FileParts&, Bytes b) { return flip(b, b.size() - 1); },
                   STORAGE_ERR_CRC},
        DamageCase{"EntrySlotCrossesTheEnd",
                   [](FileParts& p, Bytes) {
                       // Eight bytes from length - 7 end one byte past the image. The last valid
                       // slot is length - 8.
                       p.entries.back().first = p.length - 7;
                       return p.encode();
                   },
                   STORAGE_ERR_ENTRY},
        DamageCase{"EntrySlotHuge",
                   [](FileParts& p, Bytes) {
                       // Slot plus 8 wraps to 4, so a test of the form slot + 8 <= length would
                       // let it through.
                       p.entries.back().first = UINT64_MAX - 3;
                       return p.encode();
                   },
                   STORAGE_ERR_ENTRY},
        DamageCase{"EntryTargetAtTheEnd",
                   [](FileParts& p, Bytes) {
                       // Offsets run from 0 to length - 1, so a target equal to the length is
                       // already outside.
                       p.entries.back().second = p.length;
                       return p.encode();
                   },
                   STORAGE_ERR_ENTRY},
        DamageCase{"InitMarkWrong",
                   [](FileParts& p, Bytes) {
                       // The fresh CRC matches the altered image, so the refusal has to come from
                       // the check of the region header.
                       store_le_i32(&p.plain[kRegionInitMarkOffset], 12346);
                       return p.encode();
                   },
                   STORAGE_ERR_IMAGE_HEADER},
        DamageCase{"ModeNotZero",
                   [](FileParts& p, Bytes) {
                       store_le_i32(&p.plain[kRegionModeOffset], 1);
                       return p.encode();
                   },
                   STORAGE_ERR_IMAGE_HEADER},
        DamageCase{"RegionSizeNotN",
                   [](FileParts& p, Bytes) {
                       // The file header keeps the true size, so the region's own size now
                       // contradicts it.
                       p.set_plain_u64(kRegionSizeOffset, p.length * 2);
                       return p.encode();
                   },
                   STORAGE_ERR_IMAGE_HEADER},
        DamageCase{"PointerTableAtTheEnd",
                   [](FileParts& p, Bytes) {
                       // The target is inside the image and passes the entry check, but 4 bytes
                       // cannot hold even one 8-byte address.
                       p.entries[entry_index_of(p, kRegionPointerTableOffset)].second = p.length - 4;
                       return p.encode();
                   },
                   STORAGE_ERR_POINTER_TABLE},
        DamageCase{"PointerCountHuge",
                   [](FileParts& p, Bytes) {
                       // At 8 bytes per pointer this count needs more than 2^64 bytes, so the size
                       // of the table must not be computed with a plain multiplication.
                       p.set_plain_u64(kRegionPointerCountOffset, UINT64_MAX / 4);
                       return p.encode();
                   },
                   STORAGE_ERR_POINTER_TABLE},
        DamageCase{"PointerTableNotRelocated",
                   [](FileParts& p, Bytes) {
                       p.entries.erase(p.entries.begin() +
                                       static_cast<long>(entry_index_of(p, kRegionPointerTableOffset)));
                       // Without an entry the loader leaves this slot alone, so 0x1000 would be
                       // used as a real address.
                       p.set_plain_u64(kRegionPointerTableOffset, 0x1000);
                       return p.encode();
                   },
                   STORAGE_ERR_POINTER_TABLE},
        DamageCase{"RootPointerOutside",
                   [](FileParts& p, Bytes) {
                       // The table's offset is also the slot of its first pointer, the root. It is
                       // read before the erase because the lookup goes through the entries.
                       uint64_t table = p.entries[entry_index_of(p, kRegionPointerTableOffset)].second;
                       p.entries.erase(p.entries.begin() + static_cast<long>(entry_index_of(p, table)));
                       p.set_plain_u64(table, 0x1000);
                       return p.encode();
                   },
                   STORAGE_ERR_POINTER_TABLE},
        DamageCase{"CursorOutside",
                   [](FileParts& p, Bytes) {
                       // Below the length, so the general target check does not object; the
                       // refusal must come from the later check on the cursor.
                       p.entries[entry_index_of(p, kRegionCursorOffset)].second = p.length - 5;
                       return p.encode();
                   },
                   STORAGE_ERR_POINTER_TABLE}),
    [](const testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

TEST_F(StorageFileTest, OtherFailures) {
    int status = 0;
    // The null context is acceptable only because a file that cannot be opened must stop the
    // reader before it calls Tracking::allocate.
    EXPECT_EQ(read_storage_file_status(path("missing").c_str(), kStorageScrambleKey, Tracking::allocate,
                                       nullptr, Tracking::release, &status),
              nullptr);
    EXPECT_EQ(status, STORAGE_ERR_OPEN);

    Tracking refusing;
    refusing.refuse = true;
    EXPECT_EQ(read_storage_file_status(write_sample().c_str(), kStorageScrambleKey, Tracking::allocate,
                                       &refusing, Tracking::release, &status),
              nullptr);
    EXPECT_EQ(status, STORAGE_ERR_ALLOC);

    // Another scramble key reads as a CRC mismatch.
    Tracking tracking;
    // Each plain byte is the stored bytes XORed with the key once, so a key that differs in one
    // bit flips that bit in each byte. Header and entries are not scrambled and still read
    // correctly, which leaves the CRC to notice.
    EXPECT_EQ(read_storage_file_status(write_sample().c_str(), kStorageScrambleKey ^ 1, Tracking::allocate,
                                       &tracking, Tracking::release, &status),
              nullptr);
    EXPECT_EQ(status, STORAGE_ERR_CRC);
    EXPECT_STREQ(storage_status_text(status), "CRC mismatch");
}

TEST_F(StorageFileTest, StreamReaderServesBuffers) {
    Bytes good = read_bytes(write_sample());
    // The stream reads directly from the vector's memory, so good must stay alive and unchanged
    // until the stream is closed.
    FILE* stream = fmemopen(good.data(), good.size(), "rb");
    ASSERT_NE(stream, nullptr);
    Tracking tracking;
    int status = 1;
    void* image = read_storage_stream(stream, kStorageScrambleKey, Tracking::allocate, &tracking,
                                      Tracking::release, &status);
    // The caller closes the stream, and does so before the ASSERT below, which would otherwise
    // return early and leave it open.
    std::fclose(stream);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(status, STORAGE_OK);
    EXPECT_EQ(sample_problem(image), "");
    // This image came from Tracking::allocate, so it goes back through the matching release and
    // not through storage_heap_free.
    Tracking::release(image);
}

}  // namespace
