// Loaded into php with LD_PRELOAD by the stream hooks' uninstall test. When php shuts
// down the extension named by VEXA_PROBE_AFTER (loaded before vexa.so, so shut down after
// it), it writes PHP's wrapper, stream-operation and transport tables and a few function
// handlers to the file VEXA_PROBE_OUT, every pointer as the object it lies in (plus
// offset) or "?" when no loaded object holds it. Two runs of the same php, with and
// without vexa.so, give the same text exactly when vexa.so put every entry back.
// With VEXA_PROBE_REQUESTS set it also appends, at the end of every request (before
// vexa.so's own request end when the chosen extension is loaded after vexa.so), the
// resource list's destructor to that file: PHP makes the list anew for every request.
// With VEXA_PROBE_EXECUTE set it plays another extension that hooks user code: at the end
// of every request it appends the engine's execute function to that file, and at the end
// of the first one it puts an execute function of its own over it (calling the one it
// found), as an extension that hooks at request time would.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "main/php.h"
#include "main/php_memory_streams.h"
#include "main/php_network.h"
#include "main/php_streams.h"
#include "main/streams/php_stream_plain_wrapper.h"

namespace {

void put_pointer(FILE* out, const char* what, const void* pointer) {
    Dl_info info{};
    if (pointer == nullptr) {
        fprintf(out, "%s null\n", what);
    } else if (dladdr(pointer, &info) == 0 || info.dli_fname == nullptr) {
        fprintf(out, "%s ?\n", what);
    } else {
        const char* slash = strrchr(info.dli_fname, '/');
        fprintf(out, "%s %s+%#lx\n", what, slash != nullptr ? slash + 1 : info.dli_fname,
                static_cast<unsigned long>(static_cast<const char*>(pointer) - static_cast<const char*>(info.dli_fbase)));
    }
}

void put_stream_ops(FILE* out, const char* name, const php_stream_ops* t) {
    const void* entries[] = {reinterpret_cast<const void*>(t->write), reinterpret_cast<const void*>(t->read),
                             reinterpret_cast<const void*>(t->close), reinterpret_cast<const void*>(t->flush),
                             t->label,
                             reinterpret_cast<const void*>(t->seek), reinterpret_cast<const void*>(t->cast),
                             reinterpret_cast<const void*>(t->stat), reinterpret_cast<const void*>(t->set_option)};
    char what[128];
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        snprintf(what, sizeof what, "stream-ops %s %zu", name, i);
        put_pointer(out, what, entries[i]);
    }
    fprintf(out, "stream-ops %s label %s\n", name, t->label != nullptr ? t->label : "(none)");
}

void put_wrapper(FILE* out, const char* name, const php_stream_wrapper* wrapper) {
    const php_stream_wrapper_ops* t = wrapper->wops;
    const void* entries[] = {reinterpret_cast<const void*>(t->stream_opener), reinterpret_cast<const void*>(t->stream_closer),
                             reinterpret_cast<const void*>(t->stream_stat), reinterpret_cast<const void*>(t->url_stat),
                             reinterpret_cast<const void*>(t->dir_opener), t->label,
                             reinterpret_cast<const void*>(t->unlink), reinterpret_cast<const void*>(t->rename),
                             reinterpret_cast<const void*>(t->stream_mkdir), reinterpret_cast<const void*>(t->stream_rmdir),
                             reinterpret_cast<const void*>(t->stream_metadata)};
    char what[128];
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        snprintf(what, sizeof what, "wrapper %s %zu", name, i);
        put_pointer(out, what, entries[i]);
    }
    fprintf(out, "wrapper %s label %s\n", name, t->label != nullptr ? t->label : "(none)");
}

void put_tables(FILE* out) {
    zend_string* name;
    void* value;
    ZEND_HASH_FOREACH_STR_KEY_PTR(php_stream_get_url_stream_wrappers_hash_global(), name, value) {
        put_wrapper(out, name != nullptr ? ZSTR_VAL(name) : "(index)", static_cast<php_stream_wrapper*>(value));
    }
    ZEND_HASH_FOREACH_END();
    put_wrapper(out, "plain-files", &php_plain_files_wrapper);
    put_stream_ops(out, "stdio", &php_stream_stdio_ops);
    put_stream_ops(out, "socket", &php_stream_socket_ops);
    put_stream_ops(out, "memory", &php_stream_memory_ops);
    put_stream_ops(out, "temp", &php_stream_temp_ops);
    ZEND_HASH_FOREACH_STR_KEY_PTR(php_stream_xport_get_hash(), name, value) {
        char what[128];
        snprintf(what, sizeof what, "transport %s", name != nullptr ? ZSTR_VAL(name) : "(index)");
        put_pointer(out, what, value);
    }
    ZEND_HASH_FOREACH_END();
    put_pointer(out, "execute-ex", reinterpret_cast<const void*>(zend_execute_ex));
    for (const char* function : {"popen", "move_uploaded_file", "fopen", "system"}) {
        auto* f = static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), function, strlen(function)));
        char what[128];
        snprintf(what, sizeof what, "function %s", function);
        put_pointer(out, what, f != nullptr ? reinterpret_cast<const void*>(f->internal_function.handler) : nullptr);
    }
}

zend_result (*g_probed_shutdown)(int, int) = nullptr;
zend_result (*g_probed_request_end)(int, int) = nullptr;

void (*g_execute_ex_found)(zend_execute_data*) = nullptr;

void probe_execute_ex(zend_execute_data* frame) {
    g_execute_ex_found(frame);
}

zend_result probe_then_request_end(int type, int module_number) {
    const char* requests = getenv("VEXA_PROBE_REQUESTS");
    if (FILE* out = requests != nullptr ? fopen(requests, "a") : nullptr) {
        put_pointer(out, "request-end list-destructor", reinterpret_cast<const void*>(EG(regular_list).pDestructor));
        fclose(out);
    }
    const char* execute = getenv("VEXA_PROBE_EXECUTE");
    if (FILE* out = execute != nullptr ? fopen(execute, "a") : nullptr) {
        put_pointer(out, "request-end execute-ex", reinterpret_cast<const void*>(zend_execute_ex));
        fclose(out);
        if (g_execute_ex_found == nullptr) {
            g_execute_ex_found = zend_execute_ex;
            zend_execute_ex = probe_execute_ex;
        }
    }
    return g_probed_request_end != nullptr ? g_probed_request_end(type, module_number) : SUCCESS;
}

// Runs in place of the chosen extension's module end, while PHP's tables still exist.
zend_result probe_then_shutdown(int type, int module_number) {
    if (FILE* out = fopen(getenv("VEXA_PROBE_OUT"), "w")) {
        put_tables(out);
        fclose(out);
    }
    return g_probed_shutdown != nullptr ? g_probed_shutdown(type, module_number) : SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
    static auto real = reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
    void* handle = real(file, mode);
    const char* after = getenv("VEXA_PROBE_AFTER");
    if (handle == nullptr || file == nullptr || after == nullptr || strstr(file, after) == nullptr) return handle;
    auto get_module = reinterpret_cast<zend_module_entry* (*)()>(dlsym(handle, "get_module"));
    zend_module_entry* entry = get_module != nullptr ? get_module() : nullptr;
    if (entry == nullptr) return handle;
    if (getenv("VEXA_PROBE_OUT") != nullptr) {
        g_probed_shutdown = entry->module_shutdown_func;
        entry->module_shutdown_func = probe_then_shutdown;
    }
    // Set before PHP collects the request-end handlers of the loaded extensions.
    if (getenv("VEXA_PROBE_REQUESTS") != nullptr || getenv("VEXA_PROBE_EXECUTE") != nullptr) {
        g_probed_request_end = entry->request_shutdown_func;
        entry->request_shutdown_func = probe_then_request_end;
    }
    return handle;
}
