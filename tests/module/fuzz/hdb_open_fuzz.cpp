// libFuzzer: hdb_open and hdb_lookup on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "module/hashdb/hdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("hdb", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    hdb_t* db = hdb_open(path);
    if (db != nullptr) {
        for (uint64_t h = 1; h < 64; ++h) {
            hdb_record_t key{h * 0x9e3779b97f4a7c15ull, 0, 12, 0};
            hdb_lookup(db, &key);
        }
        hdb_close(db);
    }
    return 0;
}
