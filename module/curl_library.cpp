#include "module/curl_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

CurlLibrary g_functions;
const CurlLibrary* g_loaded = nullptr;
bool g_tried = false;
char g_error[512] = "";

void set_error(const char* name, const char* what) {
    snprintf(g_error, sizeof g_error, "%s: %s", name, what != nullptr ? what : "cannot be loaded");
}

template <typename Function>
bool resolve(void* library, const char* symbol, Function& out) {
    out = reinterpret_cast<Function>(dlsym(library, symbol));
    return out != nullptr;
}

}  // namespace

int curl_library_load(const char* name) {
    if (g_tried) return g_loaded != nullptr ? 0 : -1;
    g_tried = true;
    // Local symbols: PHP's own curl extension may have loaded the same library, which
    // dlopen then shares; nothing of it is put into the global scope by the module.
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        set_error(name, dlerror());
        return -1;
    }
    CurlLibrary f{};
    bool all = resolve(library, "curl_global_init", f.global_init) &&
               resolve(library, "curl_global_cleanup", f.global_cleanup) &&
               resolve(library, "curl_easy_init", f.easy_init) &&
               resolve(library, "curl_easy_setopt", f.easy_setopt) &&
               resolve(library, "curl_easy_perform", f.easy_perform) &&
               resolve(library, "curl_easy_getinfo", f.easy_getinfo) &&
               resolve(library, "curl_easy_cleanup", f.easy_cleanup) &&
               resolve(library, "curl_slist_append", f.slist_append) &&
               resolve(library, "curl_slist_free_all", f.slist_free_all);
    if (!all) {
        set_error(name, dlerror());
        dlclose(library);
        return -1;
    }
    // Optional: libcurl built on OpenSSL brings libssl in; dlsym searches its dependencies.
    resolve(library, "SSL_CTX_set_keylog_callback", f.ssl_ctx_set_keylog_callback);
    // Never closed: libcurl's TLS library registers exit handlers of its own, which must
    // find their code still mapped when the process ends.
    g_functions = f;
    g_loaded = &g_functions;
    return 0;
}

const CurlLibrary* curl_library() {
    if (!g_tried) curl_library_load(kCurlLibraryName);
    return g_loaded;
}

const CurlLibrary* curl_library_loaded() {
    return g_loaded;
}

const char* curl_library_error() {
    return g_error;
}
