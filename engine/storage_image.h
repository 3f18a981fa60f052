// A loaded storage image (a restored dump or a storage file read into the heap) with the
// function that releases it; the one place the engine calls the storage loaders.
#pragma once

#include "shared-storage/storage_file.h"

struct StorageImage {
    void* data;               // the region image, or null
    storage_free_cb release;  // unmaps a dump or frees a heap image
};

// Maps a dump at its recorded address; 1 done, 0 not (nothing held).
int storage_image_restore_dump(const char* dump_path, StorageImage* out);
// Reads, checks and relocates a storage file into the heap; 1 done, 0 not.
int storage_image_load_file(const char* storage_path, StorageImage* out);
// Releases the image when one is held and forgets it.
void storage_image_release(StorageImage* image);
// Root pointer 0 of the image, or null.
void* storage_image_root(const StorageImage* image);
// 1 when both files can be queried and the dump's modification time (whole seconds) is
// equal to or later than the storage file's: only then may the dump stand for it.
int storage_dump_is_current(const char* dump_path, const char* storage_path);
