/*
 * Checks a region image's size, header marks, cursor, pointer table and root in that order, and
 * returns the code of the first test that fails. Stored addresses are turned into offsets from the
 * given base and read through the image pointer, so the bytes may lie elsewhere than the address
 * they were made for.
 */
#include "shared-storage/storage_image_check.h"

#include "formats/storage_layout.h"
#include "shared-storage/storage_status.h"

namespace {

const uint8_t* at(const void* image, size_t offset) {
    return static_cast<const uint8_t*>(image) + offset;
}

// Whether `address` points into [base + first, base + length - tail]; subtractions only.
bool address_inside(uint64_t address, uint64_t base, uint64_t length, uint64_t first, uint64_t tail) {
    if (address < base) return false;
    uint64_t offset = address - base;
    // With length 4096 and tail 8 the highest offset accepted is 4088; a tail of 0 also accepts
    // the end itself.
    return offset >= first && length >= tail && offset <= length - tail;
}

}  // namespace

int storage_check_image(const void* image, uint64_t length, uint64_t base) {
    if (length < kRegionMinSize || length > kStorageMaxImageSize) return STORAGE_ERR_SIZE;
    if (load_le_i32(at(image, kRegionModeOffset)) != kRegionMode ||
        load_le_i32(at(image, kRegionInitMarkOffset)) != kRegionInitMark ||
        load_le_u64(at(image, kRegionSizeOffset)) != length) {
        return STORAGE_ERR_IMAGE_HEADER;
    }
    uint64_t cursor = load_le_u64(at(image, kRegionCursorOffset));
    if (cursor != 0 && !address_inside(cursor, base, length, kRegionFirstBlockOffset, kBlockHeaderSize)) {
        return STORAGE_ERR_POINTER_TABLE;
    }
    uint64_t table = load_le_u64(at(image, kRegionPointerTableOffset));
    if (table == 0) return STORAGE_OK;
    if (!address_inside(table, base, length, kRegionFirstPayloadOffset, 0)) return STORAGE_ERR_POINTER_TABLE;
    uint64_t table_offset = table - base;
    uint64_t slots = load_le_u64(at(image, kRegionPointerCountOffset));
    // A table exactly at the image end has room for 0 slots, so it passes only with a count of 0,
    // and the root is then not read.
    if (slots > (length - table_offset) / kPointerSlotSize) return STORAGE_ERR_POINTER_TABLE;
    if (slots == 0) return STORAGE_OK;
    uint64_t root = load_le_u64(at(image, table_offset));
    if (root != 0 && !address_inside(root, base, length, 0, 1)) return STORAGE_ERR_POINTER_TABLE;
    return STORAGE_OK;
}
