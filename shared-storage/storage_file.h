// Storage file: a region image, scrambled and CRC-checked, with a table of every address
// slot so a reader can load it at any address (layout in storage_layout.h).
#ifndef VEXA_SHARED_STORAGE_STORAGE_FILE_H
#define VEXA_SHARED_STORAGE_STORAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "shared-storage/storage_status.h"

// Gives `size` writable bytes for the image, or null.
typedef void* (*storage_alloc_cb)(size_t size, void* context);
// Releases a loaded image given its address; 0 done.
typedef int (*storage_free_cb)(void* image);

// Two regions of one size built by the same operations at different addresses; image 1
// is scrambled in place and must not be used afterwards. 0 when the whole file is
// written; -1 when image 1 is not an initialised region, the two differ in size, or any
// write fails (a partial file may remain: builders write under a temporary name).
int write_storage_file(void* image1, const void* image2, const char* path, uint8_t key);

// Image address, or null; `release` gets the image back when reading fails after the
// allocation. The _status form also stores a StorageStatus code (when status is not null).
void* read_storage_file(const char* path, uint8_t key, storage_alloc_cb allocate, void* context,
                        storage_free_cb release);
void* read_storage_file_status(const char* path, uint8_t key, storage_alloc_cb allocate, void* context,
                               storage_free_cb release, int* status);
// The same from an open seekable stream (left open), e.g. a buffer through fmemopen.
void* read_storage_stream(FILE* file, uint8_t key, storage_alloc_cb allocate, void* context,
                          storage_free_cb release, int* status);

// read_storage_file into a zeroed heap block; release it with storage_heap_free (or free).
void* load_storage_file(const char* path, uint8_t key);
int storage_heap_free(void* image);

#endif
