/*
 * Converts storage files into dump files that can be mapped straight back into memory, and
 * restores such dumps. A dump is a header followed by the storage image, and the header records
 * the address at which the file was mapped. Restoring succeeds only at that same address, after
 * the header and then the mapped image pass their checks. Callers hold a pointer to the image
 * behind the header, and unmap_dump steps back from it to release the whole mapping.
 */
#include "shared-storage/storage_dump.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "shared-storage/storage_image_check.h"
#include "formats/storage_layout.h"

namespace {

uint8_t* header_of(void* data) {
    return static_cast<uint8_t*>(data) - kDumpHeaderSize;
}

bool read_header(int fd, uint8_t* header) {
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped; an end
    // of file or an error before the header is complete returns false.
    while (done < kDumpHeaderSize) {
        ssize_t got = pread(fd, header + done, kDumpHeaderSize - done, static_cast<off_t>(done));
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

void* fail(int code, int* status) {
    if (status != nullptr) *status = code;
    return nullptr;
}

// A shared mapping of the dump file with its header written; at `address` when that is
// not null (an occupied range fails, it is never replaced), else where the kernel puts it.
void* map_dump_file(size_t length, const char* dump_path, void* address) {
    // Keeps length + kDumpHeaderSize from wrapping.
    if (length > SIZE_MAX - kDumpHeaderSize) return nullptr;
    int fd = open(dump_path, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open(dumpfile, O_CREAT | O_RDWR, 0644)");
        return nullptr;
    }
    size_t total = length + kDumpHeaderSize;
    // Sets the exact size in both directions, so a longer file left at this path is cut and a new
    // one is grown before it is mapped.
    if (ftruncate(fd, static_cast<off_t>(total)) != 0) {
        perror("ftruncate()");
        close(fd);
        return nullptr;
    }
    int flags = MAP_SHARED | (address != nullptr ? MAP_FIXED_NOREPLACE : 0);
    void* mapping = mmap(address, total, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (mapping == MAP_FAILED) {
        perror("mmap()");
        close(fd);
        return nullptr;
    }
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    // Kernels without MAP_FIXED_NOREPLACE take the address as a mere hint.
    if (address != nullptr && mapping != address) {
        munmap(mapping, total);
        return nullptr;
    }
    auto* header = static_cast<uint8_t*>(mapping);
    store_le_u32(header + kDumpFormatOffset, kDumpFormat);
    store_le_u32(header + kDumpReservedOffset, 0);
    // The recorded address is that of the header, not of the data behind it;
    // brp_restore_mmap_dump_status asks for this address again.
    store_le_u64(header + kDumpMmapPtrOffset, reinterpret_cast<uintptr_t>(mapping));
    store_le_u64(header + kDumpHeaderSizeOffset, kDumpHeaderSize);
    store_le_u64(header + kDumpDataLengthOffset, length);
    // The open does not truncate, so an existing file could still show its old bytes here.
    std::memset(header + kDumpHeaderSize, 0, length);
    return header + kDumpHeaderSize;
}

// Carries path and address through the single void pointer that the mapping callback receives.
struct DumpTarget {
    const char* path;
    void* address;
};

void* create_dump_mapping_at(size_t length, void* target) {
    const auto* where = static_cast<const DumpTarget*>(target);
    return map_dump_file(length, where->path, where->address);
}

}  // namespace

void* create_dump_mapping(size_t length, void* dump_path) {
    return map_dump_file(length, static_cast<const char*>(dump_path), nullptr);
}

int unmap_dump(void* data) {
    if (data == nullptr) return -1;
    uint8_t* header = header_of(data);
    // The length comes from the header inside the mapping, so that header must still be intact
    // when this is called.
    uint64_t total =
        load_le_u64(header + kDumpHeaderSizeOffset) + load_le_u64(header + kDumpDataLengthOffset);
    if (munmap(header, total) != 0) {
        perror("munmap()");
        return -1;
    }
    return 0;
}

int storage_file_to_dump(const char* storage_path, const char* dump_path) {
    void* data = read_storage_file(storage_path, kStorageScrambleKey, create_dump_mapping,
                                   const_cast<char*>(dump_path), unmap_dump);
    if (data == nullptr) return -1;
    // The kernel writes the shared mapping back to the file.
    return unmap_dump(data) == 0 ? 0 : -1;
}

int storage_file_to_dump_at(const char* storage_path, const char* dump_path, void* address) {
    // Null would make map_dump_file let the kernel choose, so a missing address is refused here.
    if (address == nullptr) return -1;
    DumpTarget target{dump_path, address};
    void* data =
        read_storage_file(storage_path, kStorageScrambleKey, create_dump_mapping_at, &target, unmap_dump);
    if (data == nullptr) return -1;
    return unmap_dump(data) == 0 ? 0 : -1;
}

// Needs only the header bytes and the file's size, so it can run before anything is mapped.
int storage_check_dump_header(const void* header, uint64_t file_size) {
    const auto* bytes = static_cast<const uint8_t*>(header);
    uint64_t address = load_le_u64(bytes + kDumpMmapPtrOffset);
    uint64_t length = load_le_u64(bytes + kDumpDataLengthOffset);
    if (load_le_u32(bytes + kDumpFormatOffset) != kDumpFormat || address == 0 ||
        load_le_u64(bytes + kDumpHeaderSizeOffset) != kDumpHeaderSize) {
        return STORAGE_ERR_DUMP_HEADER;
    }
    // Bounds the length before the address sum below uses it.
    if (length < kRegionMinSize || length > kStorageMaxImageSize) return STORAGE_ERR_SIZE;
    // Bytes beyond the recorded length are accepted; only a file too short for it fails.
    if (file_size < kDumpHeaderSize || file_size - kDumpHeaderSize < length) return STORAGE_ERR_TRUNCATED;
    // The recorded range must not wrap around the address space.
    if (address > UINTPTR_MAX - kDumpHeaderSize - length) return STORAGE_ERR_DUMP_HEADER;
    return STORAGE_OK;
}

int storage_check_dump(const void* bytes, uint64_t length) {
    if (length < kDumpHeaderSize) return STORAGE_ERR_TRUNCATED;
    int status = storage_check_dump_header(bytes, length);
    if (status != STORAGE_OK) return status;
    const auto* header = static_cast<const uint8_t*>(bytes);
    // The image is checked against the address its data had when dumped, the recorded mapping
    // address plus the header, not against where the bytes lie now.
    return storage_check_image(header + kDumpHeaderSize, load_le_u64(header + kDumpDataLengthOffset),
                               load_le_u64(header + kDumpMmapPtrOffset) + kDumpHeaderSize);
}

void* brp_restore_mmap_dump_status(const char* dump_path, storage_free_cb* out_release, int* status) {
    int fd = open(dump_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(STORAGE_ERR_OPEN, status);
    uint8_t header[kDumpHeaderSize];
    struct stat info;
    if (!read_header(fd, header) || fstat(fd, &info) != 0) {
        close(fd);
        return fail(STORAGE_ERR_TRUNCATED, status);
    }
    int check = storage_check_dump_header(header, static_cast<uint64_t>(info.st_size));
    if (check != STORAGE_OK) {
        close(fd);
        return fail(check, status);
    }
    uint64_t address = load_le_u64(header + kDumpMmapPtrOffset);
    // The header check has already bounded the length, so this sum cannot wrap.
    size_t total = kDumpHeaderSize + load_le_u64(header + kDumpDataLengthOffset);
    // A hint, not MAP_FIXED: whatever already lives at that address stays untouched.
    void* mapping = mmap(reinterpret_cast<void*>(address), total, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
        perror("mmap()");
        close(fd);
        return fail(STORAGE_ERR_MAP, status);
    }
    close(fd);
    // The kernel chose another place because the range was not available. The image is tied to its
    // recorded address, so it is unmapped again instead of being used there. The private mapping
    // also keeps later writes out of the file.
    if (reinterpret_cast<uintptr_t>(mapping) != address) {
        munmap(mapping, total);
        return fail(STORAGE_ERR_ADDRESS_TAKEN, status);
    }
    // The mapped bytes are checked again: the file may have changed since the header read.
    check = storage_check_dump(mapping, total);
    if (check != STORAGE_OK) {
        munmap(mapping, total);
        return fail(check, status);
    }
    // Set only on success; on a failure the caller's release pointer is left as it was.
    if (out_release != nullptr) *out_release = unmap_dump;
    if (status != nullptr) *status = STORAGE_OK;
    return static_cast<uint8_t*>(mapping) + kDumpHeaderSize;
}

void* brp_restore_mmap_dump(const char* dump_path, storage_free_cb* out_release) {
    return brp_restore_mmap_dump_status(dump_path, out_release, nullptr);
}
