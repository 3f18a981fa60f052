// Reader side of the hash database: map read-only, check the header, search the packed
// function and compare the 12 key bytes.
#include "module/hashdb/hdb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "formats/byte_io.h"
#include "module/hashdb/cmph_search.h"
#include "module/hashdb/hdb_packed_check.h"

namespace {

// Every size comes from the file, so all checks subtract from the length instead of
// adding to untrusted values.
bool header_trusted(const unsigned char* map, uint64_t length, hdb_header* h) {
    if (length < kHdbHeaderSize) return false;
    if (memcmp(map + kHdbOffMagic, kHdbMagic, sizeof kHdbMagic) != 0) return false;
    h->version = load_le_u64(map + kHdbOffVersion);
    h->created = load_le_u64(map + kHdbOffCreated);
    h->table_offset = load_le_u64(map + kHdbOffTableOffset);
    h->slot_count = load_le_u64(map + kHdbOffSlotCount);
    h->packed_size = load_le_u64(map + kHdbOffPackedSize);
    h->key_count = load_le_u64(map + kHdbOffKeyCount);
    h->reserved = load_le_u64(map + kHdbOffReserved);
    if (h->version != kHdbVersion) return false;
    if (h->packed_size < sizeof(uint32_t) || h->slot_count == 0) return false;
    if (h->table_offset < kHdbPackedOffset || h->table_offset > length) return false;
    if (h->packed_size > h->table_offset - kHdbPackedOffset) return false;
    if (h->table_offset % kHdbAlign != 0) return false;
    if (h->slot_count > (length - h->table_offset) / kHdbSlotSize) return false;
    return hdb_packed_function_trusted(map + kHdbPackedOffset, h->packed_size) == 1;
}

}  // namespace

hdb_t* hdb_open(const char* path) {
    if (path == nullptr) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    uint64_t length = static_cast<uint64_t>(st.st_size);
    void* map = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    hdb_header h{};
    auto* db = static_cast<hdb_t*>(calloc(1, sizeof(hdb_t)));
    if (db == nullptr || !header_trusted(static_cast<const unsigned char*>(map), length, &h)) {
        free(db);
        munmap(map, length);
        close(fd);
        return nullptr;
    }
    db->fd = fd;
    db->length = length;
    db->map = static_cast<const unsigned char*>(map);
    db->header = h;
    return db;
}

void hdb_close(hdb_t* db) {
    if (db == nullptr) return;
    munmap(const_cast<unsigned char*>(db->map), db->length);
    close(db->fd);
    free(db);
}

const hdb_record_t* hdb_lookup(const hdb_t* db, const hdb_record_t* key) {
    if (db == nullptr || key == nullptr) return nullptr;
    cmph_search_packed_function search = hdb_cmph_search();
    if (search == nullptr) return nullptr;
    void* packed = const_cast<unsigned char*>(db->map + kHdbPackedOffset);
    cmph_uint32 i = search(packed, reinterpret_cast<const char*>(key), kHdbKeyLength);
    // CMPH names some index for any 12 bytes, also one past the table for a key that
    // was not in the set; the key comparison decides the rest.
    if (i >= db->header.slot_count) return nullptr;
    const auto* slot =
        reinterpret_cast<const hdb_record_t*>(db->map + db->header.table_offset + kHdbSlotSize * i);
    if (memcmp(slot, key, kHdbKeyLength) != 0) return nullptr;
    return slot;
}

uint64_t hdb_created(const hdb_t* db) {
    return db != nullptr ? db->header.created : 0;
}

uint64_t hdb_key_count(const hdb_t* db) {
    return db != nullptr ? db->header.key_count : 0;
}
