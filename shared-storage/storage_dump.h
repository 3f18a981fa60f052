// Memory-map dump: a StorageDumpHeader, then an image already relocated for one address.
// Restoring maps it back privately at exactly that address and uses it in place.
#ifndef VEXA_SHARED_STORAGE_STORAGE_DUMP_H
#define VEXA_SHARED_STORAGE_STORAGE_DUMP_H

#include <cstddef>
#include <cstdint>

#include "shared-storage/storage_file.h"

// Allocation callback of the reader (context: the dump path): a shared mapping of the
// dump file with its header written; the data address, or null.
void* create_dump_mapping(size_t length, void* dump_path);
// Release function of a dump image: unmaps header and data; 0, or -1 on failure.
int unmap_dump(void* data);

// Reads a storage file (with the system's scramble key) straight into a dump file
// relocated for the address this process mapped it at; 0 or -1.
int storage_file_to_dump(const char* storage_path, const char* dump_path);
// The same, relocated for `address` (page-aligned, not null), where the dump is mapped
// while it is made: a range already in use there fails with -1 and stays untouched. Lets
// a caller that holds a range free make a dump it can restore at a known place.
int storage_file_to_dump_at(const char* storage_path, const char* dump_path, void* address);

// Data address of a dump mapped at its recorded address, or null; on success
// *out_release becomes unmap_dump. The _status form also stores a StorageStatus code.
void* brp_restore_mmap_dump(const char* dump_path, storage_free_cb* out_release);
void* brp_restore_mmap_dump_status(const char* dump_path, storage_free_cb* out_release, int* status);

// The dump's header against the file size (header: kDumpHeaderSize bytes).
int storage_check_dump_header(const void* header, uint64_t file_size);
// A whole dump held in a buffer at any address: header, then the image checked against
// the address it was made for. Nothing is mapped, so it serves the fuzzer as well.
int storage_check_dump(const void* bytes, uint64_t length);

#endif
