/*
 * Wraps the two storage loaders so that data from either one travels with the function that
 * releases it. A caller checks that the dump is current, restores it or else loads the storage
 * file, takes the root pointer, and releases the image when done with it.
 */
#include "engine/storage_image.h"

#include <sys/stat.h>

#include "shared-storage/storage_arena.h"
#include "shared-storage/storage_dump.h"
#include "shared-storage/storage_file.h"
#include "formats/storage_layout.h"

// The output is cleared first, so a failed restore leaves an empty image that can still be passed
// to release.
int storage_image_restore_dump(const char* dump_path, StorageImage* out) {
    *out = StorageImage{};
    storage_free_cb release = nullptr;
    void* data = brp_restore_mmap_dump(dump_path, &release);
    if (data == nullptr) return 0;
    *out = StorageImage{data, release};
    return 1;
}

int storage_image_load_file(const char* storage_path, StorageImage* out) {
    *out = StorageImage{};
    void* data = load_storage_file(storage_path, kStorageScrambleKey);
    if (data == nullptr) return 0;
    *out = StorageImage{data, storage_heap_free};
    return 1;
}

// Clearing the image makes a second release do nothing, but root pointers taken earlier become
// invalid.
void storage_image_release(StorageImage* image) {
    if (image->data != nullptr && image->release != nullptr) image->release(image->data);
    *image = StorageImage{};
}

void* storage_image_root(const StorageImage* image) {
    if (image->data == nullptr) return nullptr;
    return brp_get_pointer_with_number(image->data, 0);
}

int storage_dump_is_current(const char* dump_path, const char* storage_path) {
    struct stat dump_st;
    struct stat storage_st;
    // A missing storage file also gives 0, even when the dump exists.
    if (stat(dump_path, &dump_st) != 0 || stat(storage_path, &storage_st) != 0) return 0;
    return dump_st.st_mtim.tv_sec >= storage_st.st_mtim.tv_sec ? 1 : 0;
}
