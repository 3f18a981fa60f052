// libcurl, loaded with dlopen when the module first needs it (the first remote hash
// lookup), not when PHP loads vexa.so: libcurl and the libraries it pulls in would
// otherwise be mapped and relocated at every PHP process start, cron jobs and CLI
// scripts included, for a lookup that most processes never make.
#pragma once

#include <curl/curl.h>

// libcurl's shared object, by its ABI name, found on the system's library path.
constexpr char kCurlLibraryName[] = "libcurl.so.4";

// The libcurl functions the module calls, resolved from the loaded library.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    // OpenSSL's, found through libcurl's own dependencies; null with another TLS library.
    void (*ssl_ctx_set_keylog_callback)(void* context, void (*callback)(const void* ssl, const char* line));
};

// The functions of kCurlLibraryName, loaded by the first call; null when it cannot be
// loaded or lacks one of them (curl_library_error says why). The answer is kept for the
// process: a library that was missing is not searched for again at every lookup.
const CurlLibrary* curl_library();
// The functions when the library is already loaded, else null; never loads it (module
// end has nothing of libcurl to release when no lookup was made).
const CurlLibrary* curl_library_loaded();
// Loads the named library in place of kCurlLibraryName, once, before curl_library is
// first used (tests name one that is missing). 0, or -1 with curl_library_error set.
int curl_library_load(const char* name);
// Why the library could not be loaded ("" while nothing failed).
const char* curl_library_error();
