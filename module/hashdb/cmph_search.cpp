/*
 * Loads the CMPH library on demand and hands out its search function, keeping the outcome of the
 * first attempt, success or failure, in two process-wide variables.
 */
#include "module/hashdb/cmph_search.h"

#include <dlfcn.h>

namespace {

cmph_search_packed_function g_search = nullptr;
bool g_tried = false;

}  // namespace

int hdb_cmph_load(const char* name) {
    // Later calls ignore the name and repeat the first outcome.
    if (g_tried) return g_search != nullptr ? 0 : -1;
    g_tried = true;
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return -1;
    g_search = reinterpret_cast<cmph_search_packed_function>(dlsym(library, "cmph_search_packed"));
    if (g_search == nullptr) {
        dlclose(library);
        return -1;
    }
    // Kept loaded for the process: the mapped databases are searched through it.
    return 0;
}

cmph_search_packed_function hdb_cmph_search() {
    if (!g_tried) hdb_cmph_load(kCmphLibraryName);
    return g_search;
}
