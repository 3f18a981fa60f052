// Writes the seed corpus of the storage fuzz targets: OUT/file (storage files) and
// OUT/dump (dumps), small valid inputs plus a few with one damaged piece.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared-storage/storage_dump.h"
#include "formats/storage_layout.h"
#include "tests/storage/storage_sample.h"

namespace {

// Runs the same calls on both buffers, so the two images have the same layout and can differ only
// in the addresses they store.
bool write_smallest(const std::string& path) {
    // Nine 64-bit words give 72 aligned bytes. They must be zeroed, because brp_init leaves a
    // buffer that already has the init mark as it is.
    std::vector<uint64_t> first(9, 0), second(9, 0);
    for (auto* region : {first.data(), second.data()}) {
        if (brp_init(region, kRegionMinSize) != 0 || brp_malloc(region, 1) == nullptr) return false;
    }
    return write_storage_file(first.data(), second.data(), path.c_str(), kStorageScrambleKey) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
        return 2;
    }
    std::string out = argv[1];
    std::filesystem::create_directories(out + "/file");
    std::filesystem::create_directories(out + "/dump");

    SampleImages images;
    if (!images.built) return 1;
    std::string sample = out + "/file/sample.rules";
    if (write_storage_file(images.first.data(), images.second.data(), sample.c_str(), kStorageScrambleKey) !=
        0)
        return 1;
    if (!write_smallest(out + "/file/smallest.rules")) return 1;

    // Entries are outside the CRC: a slot that crosses the image end keeps a valid CRC.
    Bytes file = read_bytes(sample);
    uint64_t entries = load_le_u64(&file[kFileEntryCountOffset]);
    // Only the last entry's slot changes, which needs at least one entry. An eight-byte pointer at
    // kSampleSize - 7 covers offsets up to kSampleSize, one past the last valid byte.
    store_le_u64(&file[kFileHeaderSize + (entries - 1) * kPointerEntrySize + kEntrySlotOffset],
                 kSampleSize - 7);
    write_bytes(out + "/file/entry-crosses-end.rules", file);

    // The sample dump is both a seed and the input of the damaged dump below, so it has to be
    // written first.
    if (storage_file_to_dump(sample.c_str(), (out + "/dump/sample.rulesdump").c_str()) != 0) return 1;
    if (storage_file_to_dump((out + "/file/smallest.rules").c_str(),
                             (out + "/dump/smallest.rulesdump").c_str()) != 0) {
        return 1;
    }
    Bytes dump = read_bytes(out + "/dump/sample.rulesdump");
    uint64_t base = load_le_u64(&dump[kDumpMmapPtrOffset]) + kDumpHeaderSize;
    // The image stores the table as an absolute address. Subtracting the image's own address gives
    // an offset that can index the file bytes.
    uint64_t table = load_le_u64(&dump[kDumpHeaderSize + kRegionPointerTableOffset]) - base;
    // Root slot 0 gets the first address after the image, the smallest one that is out of range
    // above.
    store_le_u64(&dump[kDumpHeaderSize + table], base + kSampleSize);
    write_bytes(out + "/dump/root-outside.rulesdump", dump);
    return 0;
}
