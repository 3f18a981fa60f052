// Executable segments of a loaded object, found through the loader's list.
#include "module/code_range.h"

#include <link.h>

namespace {

struct range_search {
    uintptr_t address;
    CodeRange found;
};

// Called by dl_iterate_phdr once per loaded object; 0 continues the walk, 1 ends it.
int visit_object(struct dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<range_search*>(data);
    CodeRange code{0, 0};
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        uintptr_t end = begin + ph.p_memsz;
        // Tested before the executable filter, so an address in a data segment also identifies its
        // object.
        if (search->address >= begin && search->address < end) holds = true;
        if ((ph.p_flags & PF_X) == 0) continue;
        // Equal bounds mean nothing is recorded yet. Executable segments 0x1000-0x2000 and
        // 0x5000-0x6000 give 0x1000-0x6000, the gap included.
        if (code.begin == code.end || begin < code.begin) code.begin = begin;
        if (end > code.end) code.end = end;
    }
    if (!holds) return 0;
    search->found = code;
    return 1;
}

}  // namespace

CodeRange code_range_of(const void* address) {
    range_search search{reinterpret_cast<uintptr_t>(address), {0, 0}};
    if (address != nullptr) dl_iterate_phdr(visit_object, &search);
    return search.found;
}
