// libFuzzer target: read_storage_file on arbitrary bytes (through a memory stream), then
// the walks a reader may run on a loaded image. Each input is read twice: as given, and
// with its CRC made to match, so mutations also reach the entry and header checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_codec.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"

namespace {
void* heap_image(size_t size, void*) {
    return std::calloc(1, size);
}

// Stores the CRC of the plain image that the header announces, when the input holds one.
void match_crc(std::vector<uint8_t>& file) {
    if (file.size() < kFileHeaderSize) return;
    uint64_t length = load_le_u64(&file[kFileImageSizeOffset]);
    uint64_t entries = load_le_u64(&file[kFileEntryCountOffset]);
    uint64_t rest = file.size() - kFileHeaderSize;
    if (length > rest || entries > (rest - length) / kPointerEntrySize) return;
    const uint8_t* image = &file[kFileHeaderSize + entries * kPointerEntrySize];
    std::vector<uint8_t> plain(image, image + length);
    storage_unscramble(plain.data(), plain.size(), kStorageScrambleKey);
    store_le_u32(&file[kFileCrcOffset], storage_crc32(plain.data(), plain.size()));
}

void read_and_walk(std::vector<uint8_t>& copy) {
    FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
    if (stream == nullptr) return;
    int status = 0;
    void* image =
        read_storage_stream(stream, kStorageScrambleKey, heap_image, nullptr, storage_heap_free, &status);
    std::fclose(stream);
    if (image == nullptr) return;

    volatile void* root = brp_get_pointer_with_number(image, 0);
    (void)root;
    volatile uint64_t sizes = brp_get_free(image) + brp_get_inuse(image);
    (void)sizes;
    StorageBlock* block = nullptr;
    void* payload = brp_get_next_region_info(image, nullptr, &block);
    if (payload != nullptr) {  // else the picture only prints "Incorrect data"
        char picture[64];
        brp_return_allocation_picture(image, picture, sizeof picture);
    }
    for (int i = 0; payload != nullptr && i < 1000; i++)
        payload = brp_get_next_region_info(image, payload, &block);
    storage_heap_free(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(data, data + size);
    read_and_walk(copy);
    match_crc(copy);
    read_and_walk(copy);
    return 0;
}
