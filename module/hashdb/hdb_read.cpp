// Reader side of the hash database: map read-only, check the header, search the packed
// function and compare the 12 key bytes.
#include "module/hashdb/hdb.h"

#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return le64toh(v);
}

uint32_t load_le32(const unsigned char* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return le32toh(v);
}

uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0);
}

// CMPH's packed BDZ and BDZ_PH functions are read with indices taken from their own
// fields, and cmph_search_packed checks none of them: a damaged function would make
// every lookup read outside the mapping, divide by zero or abort. So the fields are
// checked against the packed size first. Layout after the 32-bit algorithm id: hash
// type (Jenkins), seed, r; BDZ then a rank table (size, entries), b, and 3r two-bit
// values; BDZ_PH 3r values packed five to a byte.
constexpr uint32_t kJenkinsHash = 0;
constexpr uint64_t kBdzFixedBytes = 20;    // algo, hash type, seed, r, rank table size
constexpr uint64_t kBdzPhFixedBytes = 16;  // algo, hash type, seed, r

bool bdz_trusted(const unsigned char* p, uint64_t size) {
    if (size < kBdzFixedBytes || load_le32(p + 4) != kJenkinsHash) return false;
    uint64_t r = load_le32(p + 12);
    uint64_t rank_entries = load_le32(p + 16);
    uint64_t vertices = 3 * r;
    if (r == 0 || vertices > UINT32_MAX) return false;
    uint64_t rest = size - kBdzFixedBytes;
    if (rank_entries > rest / 4 || rest - 4 * rank_entries < 1) return false;
    rest -= 4 * rank_entries + 1;
    unsigned b = p[kBdzFixedBytes + 4 * rank_entries];
    if (b >= 32 || ((vertices - 1) >> b) >= rank_entries) return false;
    return ceil_div(vertices, 4) <= rest;
}

bool bdz_ph_trusted(const unsigned char* p, uint64_t size) {
    if (size < kBdzPhFixedBytes || load_le32(p + 4) != kJenkinsHash) return false;
    uint64_t r = load_le32(p + 12);
    uint64_t vertices = 3 * r;
    if (r == 0 || vertices > UINT32_MAX) return false;
    return ceil_div(vertices, 5) <= size - kBdzPhFixedBytes;
}

bool packed_function_trusted(const unsigned char* p, uint64_t size, bool fresh) {
    if (size < sizeof(uint32_t)) return false;
    switch (load_le32(p)) {
        case CMPH_BDZ:
            return bdz_trusted(p, size);
        case CMPH_BDZ_PH:
            return bdz_ph_trusted(p, size);
        case CMPH_CHD:
        case CMPH_CHD_PH:
            // Their compressed sequences cannot be checked short of decoding them, so only
            // a file this process has just written is searched.
            return fresh;
        default:
            return false;
    }
}

// Every size comes from the file, so all checks subtract from the length instead of
// adding to untrusted values.
bool header_trusted(const unsigned char* map, uint64_t length, hdb_header* h, bool fresh) {
    if (length < kHdbHeaderSize) return false;
    if (memcmp(map + kHdbOffMagic, kHdbMagic, sizeof kHdbMagic) != 0) return false;
    h->version = load_le64(map + kHdbOffVersion);
    h->created = load_le64(map + kHdbOffCreated);
    h->table_offset = load_le64(map + kHdbOffTableOffset);
    h->slot_count = load_le64(map + kHdbOffSlotCount);
    h->packed_size = load_le64(map + kHdbOffPackedSize);
    h->key_count = load_le64(map + kHdbOffKeyCount);
    h->reserved = load_le64(map + kHdbOffReserved);
    if (h->version != kHdbVersion) return false;
    if (h->packed_size < sizeof(uint32_t) || h->slot_count == 0) return false;
    if (h->table_offset < kHdbPackedOffset || h->table_offset > length) return false;
    if (h->packed_size > h->table_offset - kHdbPackedOffset) return false;
    if (h->table_offset % kHdbAlign != 0) return false;
    if (h->slot_count > (length - h->table_offset) / kHdbSlotSize) return false;
    return packed_function_trusted(map + kHdbPackedOffset, h->packed_size, fresh);
}

hdb_t* open_database(const char* path, bool fresh) {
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
    if (db == nullptr || !header_trusted(static_cast<const unsigned char*>(map), length, &h, fresh)) {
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

}  // namespace

hdb_t* hdb_open(const char* path) {
    return open_database(path, false);
}

hdb_t* hdb_open_fresh(const char* path) {
    return open_database(path, true);
}

void hdb_close(hdb_t* db) {
    if (db == nullptr) return;
    munmap(const_cast<unsigned char*>(db->map), db->length);
    close(db->fd);
    free(db);
}

const hdb_record_t* hdb_lookup(const hdb_t* db, const hdb_record_t* key) {
    if (db == nullptr || key == nullptr) return nullptr;
    void* packed = const_cast<unsigned char*>(db->map + kHdbPackedOffset);
    cmph_uint32 i = cmph_search_packed(packed, reinterpret_cast<const char*>(key), kHdbKeyLength);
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
