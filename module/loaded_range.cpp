/*
 * Finds the loaded object that holds an address by having dl_iterate_phdr pass each object's
 * program headers to a callback, which records the span of the matching object.
 */
#include "module/loaded_range.h"

#include <link.h>

namespace {

struct Search {
    uintptr_t address;
    LoadedRange range;
    int found;
};

int visit(dl_phdr_info* info, size_t /*size*/, void* data) {
    auto* search = static_cast<Search*>(data);
    uintptr_t low = UINTPTR_MAX;
    uintptr_t high = 0;
    int holds = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + header.p_vaddr;
        uintptr_t end = start + header.p_memsz;
        if (start < low) low = start;
        if (end > high) high = end;
        // The address must lie inside one segment; a gap between segments does not count, although
        // the reported range spans such gaps.
        if (search->address >= start && search->address < end) holds = 1;
    }
    // Zero lets dl_iterate_phdr go on to the next object; the nonzero return below ends the walk.
    if (!holds) return 0;
    search->range = LoadedRange{low, high};
    search->found = 1;
    return 1;
}

}  // namespace

int loaded_range_of(const void* address, LoadedRange* range) {
    Search search{reinterpret_cast<uintptr_t>(address), LoadedRange{0, 0}, 0};
    dl_iterate_phdr(visit, &search);
    // On failure the caller's range is left untouched.
    if (!search.found) return 0;
    *range = search.range;
    return 1;
}
