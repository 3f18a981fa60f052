// Feeds arbitrary bytes to the rules white-list reader as a file, with and without the
// YAML printout: it must read only what the file holds and leave a usable map.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "engine/rules_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("whitelist", 0);
    if (fd < 0) return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    static int null_fd = open("/dev/null", O_WRONLY);
    StrMap map{};
    print_rules_whitelist(&map, path, null_fd);
    for (uint32_t id : {0u, 1u, 5u, 42u, 4000000000u}) (void)rules_whitelist_entry_has_id(nullptr, id);
    StrMapIter it = strmap_iter_begin();
    while (strmap_iter_next(&map, &it) != nullptr) {
        const void* value = strmap_iter_value(&it);
        uint64_t address;
        __builtin_memcpy(&address, value, sizeof address);
        (void)rules_whitelist_entry_has_id(reinterpret_cast<const void*>(address), 7);
    }
    rules_whitelist_free(&map);
    rules_whitelist_buffer_reset();
    close(fd);
    return 0;
}
