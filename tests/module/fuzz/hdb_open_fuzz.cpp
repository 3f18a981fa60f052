// libFuzzer: hdb_open and hdb_lookup on arbitrary file contents. The keys looked up are
// the file's own slots plus keys no file holds, so both the hit and the miss paths of a
// lookup run on whatever the header claims. (hdb_open_fresh trusts its file by design.)
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "module/hashdb/hdb.h"

namespace {

constexpr uint64_t kMaxSlotsLookedUp = 64;

void look_up_all(const hdb_t* db) {
    for (uint64_t h = 1; h < 16; ++h) {
        hdb_record_t key{h * 0x9e3779b97f4a7c15ull, 0, 12, 0};
        (void)hdb_lookup(db, &key);
    }
    uint64_t slots = db->header.slot_count < kMaxSlotsLookedUp ? db->header.slot_count : kMaxSlotsLookedUp;
    for (uint64_t i = 0; i < slots; ++i) {
        hdb_record_t key;
        std::memcpy(&key, db->map + db->header.table_offset + i * kHdbSlotSize, sizeof key);
        const hdb_record_t* found = hdb_lookup(db, &key);
        if (found != nullptr && std::memcmp(found, &key, kHdbKeyLength) != 0) __builtin_trap();
    }
    (void)hdb_created(db);
    (void)hdb_key_count(db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("hdb", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    hdb_t* db = hdb_open(path);
    if (db != nullptr) {
        look_up_all(db);
        hdb_close(db);
    }
    return 0;
}
