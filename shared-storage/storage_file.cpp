/*
 * Writes a region image to a file that can be loaded at any address, and loads such a file back.
 * The writer compares two builds to find the address slots, then writes the header, the slot table
 * and the scrambled image. The reader gets memory from a callback, unscrambles the image, checks
 * the CRC, rebases the listed slots and finally checks the region header. The CRC covers the plain
 * image with the writer's own addresses still in it, so it is computed before scrambling and
 * verified before any slot is changed.
 */
#include "shared-storage/storage_file.h"

#include <cstdlib>

#include "shared-storage/storage_codec.h"
#include "shared-storage/storage_image_check.h"
#include "formats/storage_layout.h"

namespace {

// write_storage_file tests this mark on a region before it uses that region's size field.
bool region_initialised(const void* image) {
    return load_le_i32(static_cast<const uint8_t*>(image) + kRegionInitMarkOffset) == kRegionInitMark;
}
uint64_t region_size(const void* image) {
    return load_le_u64(static_cast<const uint8_t*>(image) + kRegionSizeOffset);
}

// Finds the address slots by comparing two builds made at different addresses: where
// they differ, an 8-byte window that starts up to 6 bytes earlier and reads as an address
// inside image 1 is a slot. A slot may end exactly at the image end.
template <typename Emit>
void scan_address_slots(const uint8_t* image1, const uint8_t* image2, uint64_t length, Emit emit) {
    uint64_t base1 = reinterpret_cast<uintptr_t>(image1);
    uint64_t p = 0;
    while (p < length) {
        if (image1[p] == image2[p]) {
            p++;
            continue;
        }
        bool found = false;
        // Page-aligned builds agree in their low address bytes, so the first differing byte can
        // lie in the middle of a slot. For a slot at 0x100 whose bytes 0 to 4 agree, p is 0x105
        // and windows are tried at 0x105, 0x104 and so on down to 0x100.
        for (uint64_t back = 0; back <= kScanWindowBack && back <= p; back++) {
            uint64_t w = p - back;
            // w never exceeds p, which is below length, so the subtraction cannot wrap; windows
            // that would run past the image are skipped.
            if (length - w < kPointerSlotSize) continue;
            uint64_t value = load_le_u64(image1 + w);
            if (value >= base1 && value - base1 < length) {
                emit(w, value - base1);
                p = w + kPointerSlotSize;
                found = true;
                break;
            }
        }
        if (!found) p++;
    }
}

bool write_all(FILE* file, const void* bytes, size_t length) {
    return length == 0 || std::fwrite(bytes, 1, length, file) == length;
}

// Scans twice because the header, which holds the entry count, goes out before the entries. Both
// scans must see the same bytes to find the same slots, so scrambling, which overwrites image 1,
// comes last.
bool write_file_body(FILE* file, uint8_t* image1, const uint8_t* image2, uint64_t length, uint8_t key) {
    uint8_t header[kFileHeaderSize];
    header[kFileFormatOffset] = kStorageFormat;
    store_le_u64(header + kFileImageSizeOffset, length);
    store_le_u32(header + kFileCrcOffset, storage_crc32(image1, length));
    uint64_t entries = 0;
    scan_address_slots(image1, image2, length, [&](uint64_t, uint64_t) { entries++; });
    store_le_u64(header + kFileEntryCountOffset, entries);
    if (!write_all(file, header, sizeof header)) return false;

    bool ok = true;
    scan_address_slots(image1, image2, length, [&](uint64_t slot, uint64_t target) {
        uint8_t entry[kPointerEntrySize];
        store_le_u64(entry + kEntrySlotOffset, slot);
        store_le_u64(entry + kEntryTargetOffset, target);
        // After a failed write the scan runs on but writes nothing more.
        ok = ok && write_all(file, entry, sizeof entry);
    });
    if (!ok) return false;
    storage_scramble(image1, length, key);
    return write_all(file, image1, length);
}

// Common exit of the readers: hands back the image if there is one, stores the code if it is
// wanted, and gives the null that the caller returns.
void* fail(int code, int* status, void* image = nullptr, storage_free_cb release = nullptr) {
    if (image != nullptr && release != nullptr) release(image);
    if (status != nullptr) *status = code;
    return nullptr;
}

bool read_exact(FILE* file, void* bytes, size_t length) {
    return length == 0 || std::fread(bytes, 1, length, file) == length;
}

void* heap_image(size_t size, void*) {
    return std::calloc(1, size);
}

}  // namespace

int write_storage_file(void* image1, const void* image2, const char* path, uint8_t key) {
    if (image1 == nullptr || image2 == nullptr || !region_initialised(image1)) return -1;
    uint64_t length = region_size(image1);
    // Both images are scanned over N bytes, and the CRC covers a 32-bit length.
    if (length < kRegionMinSize || length > kStorageMaxImageSize || !region_initialised(image2) ||
        region_size(image2) != length) {
        return -1;
    }
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return -1;
    bool ok = write_file_body(file, static_cast<uint8_t*>(image1), static_cast<const uint8_t*>(image2),
                              length, key);
    // Both calls stand left of && so that they run even after an earlier failure. Buffered bytes
    // may be written only here, so a full disk can first show up at this point.
    ok = (std::fflush(file) == 0) && ok;
    ok = (std::fclose(file) == 0) && ok;
    return ok ? 0 : -1;
}

// The header is read from the current position while later seeks count from the start, so the
// stream must stand at offset 0 on entry.
void* read_storage_stream(FILE* file, uint8_t key, storage_alloc_cb allocate, void* context,
                          storage_free_cb release, int* status) {
    uint8_t header[kFileHeaderSize];
    if (!read_exact(file, header, sizeof header)) return fail(STORAGE_ERR_TRUNCATED, status);
    if (header[kFileFormatOffset] != kStorageFormat) return fail(STORAGE_ERR_FORMAT, status);
    uint64_t length = load_le_u64(header + kFileImageSizeOffset);
    if (length < kRegionMinSize || length > kStorageMaxImageSize) return fail(STORAGE_ERR_SIZE, status);
    uint32_t crc = load_le_u32(header + kFileCrcOffset);
    if (crc == 0) return fail(STORAGE_ERR_ZERO_CRC, status);
    uint64_t entries = load_le_u64(header + kFileEntryCountOffset);

    // The file must hold what the header announces before anything is allocated.
    if (fseeko(file, 0, SEEK_END) != 0) return fail(STORAGE_ERR_TRUNCATED, status);
    off_t file_size = ftello(file);
    // Also catches the -1 that ftello gives on failure.
    if (file_size < static_cast<off_t>(kFileHeaderSize)) return fail(STORAGE_ERR_TRUNCATED, status);
    uint64_t after_header = static_cast<uint64_t>(file_size) - kFileHeaderSize;
    // The first test keeps the subtraction from wrapping, and dividing avoids the overflow that
    // multiplying a huge entry count could cause. Bytes left over after the image are accepted.
    if (after_header < length || entries > (after_header - length) / kPointerEntrySize) {
        return fail(STORAGE_ERR_TRUNCATED, status);
    }
    off_t image_offset = static_cast<off_t>(kFileHeaderSize + entries * kPointerEntrySize);

    auto* image = static_cast<uint8_t*>(allocate(length, context));
    if (image == nullptr) return fail(STORAGE_ERR_ALLOC, status);
    if (fseeko(file, image_offset, SEEK_SET) != 0 || !read_exact(file, image, length)) {
        return fail(STORAGE_ERR_TRUNCATED, status, image, release);
    }
    storage_unscramble(image, length, key);
    if (storage_crc32(image, length) != crc) return fail(STORAGE_ERR_CRC, status, image, release);

    if (fseeko(file, kFileHeaderSize, SEEK_SET) != 0)
        return fail(STORAGE_ERR_TRUNCATED, status, image, release);
    uint64_t base = reinterpret_cast<uintptr_t>(image);
    for (uint64_t i = 0; i < entries; i++) {
        uint8_t entry[kPointerEntrySize];
        if (!read_exact(file, entry, sizeof entry))
            return fail(STORAGE_ERR_TRUNCATED, status, image, release);
        uint64_t slot = load_le_u64(entry + kEntrySlotOffset);
        uint64_t target = load_le_u64(entry + kEntryTargetOffset);
        // In a 4096-byte image the last slot allowed starts at 4088 and the last target is 4095.
        if (slot > length - kPointerSlotSize || target >= length)
            return fail(STORAGE_ERR_ENTRY, status, image, release);
        // Replaces the writer's address with one for this load: base 0x50000 and target 0x40 store
        // 0x50040.
        store_le_u64(image + slot, base + target);
    }
    // Has to follow the entries: only now do the header's pointers refer to this base, and an
    // entry may itself have written into the header.
    int check = storage_check_image(image, length, base);
    if (check != STORAGE_OK) return fail(check, status, image, release);
    if (status != nullptr) *status = STORAGE_OK;
    return image;
}

void* read_storage_file_status(const char* path, uint8_t key, storage_alloc_cb allocate, void* context,
                               storage_free_cb release, int* status) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return fail(STORAGE_ERR_OPEN, status);
    void* image = read_storage_stream(file, key, allocate, context, release, status);
    std::fclose(file);
    return image;
}

void* read_storage_file(const char* path, uint8_t key, storage_alloc_cb allocate, void* context,
                        storage_free_cb release) {
    return read_storage_file_status(path, key, allocate, context, release, nullptr);
}

// Counterpart of the calloc in heap_image; the int result is there to fit storage_free_cb.
int storage_heap_free(void* image) {
    std::free(image);
    return 0;
}

void* load_storage_file(const char* path, uint8_t key) {
    return read_storage_file(path, key, heap_image, nullptr, storage_heap_free);
}
