#include "engine/address_probe.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// Every probe asks the kernel: a remembered range of mapped pages would also cover the
// unmapped holes between them, and reading such a hole crashes the process.
int is_address_mapped(const void* address) {
    static uintptr_t page_size = 0;
    if (page_size == 0) {
        long size = sysconf(_SC_PAGESIZE);
        page_size = size > 0 ? static_cast<uintptr_t>(size) : 4096;
    }
    uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~(page_size - 1);
    if (page == 0) return 0;
    unsigned char residency = 0;
    int rc;
    do {
        rc = mincore(reinterpret_cast<void*>(page), page_size, &residency);
    } while (rc != 0 && errno == EAGAIN);
    return rc == 0 ? 1 : 0;
}
