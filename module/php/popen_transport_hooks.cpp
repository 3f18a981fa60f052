// popen and the socket transports as further openers for the write guard: a pipe opened
// for writing and every socket pass the open check before they exist, and are watched
// like files once opened.
#include <cstring>

#include "module/php/stream_hooks.h"
#include "module/php/stream_watch.h"

extern "C" {
#include "ext/standard/file.h"
}
#include "main/php_network.h"

namespace {

// Sockets have no mode of their own before the factory makes them; PHP gives them this one.
constexpr const char kSocketMode[] = "r+";

zif_handler g_saved_popen = nullptr;
HashTable* g_saved_factories = nullptr;  // protocol name -> the factory it had

ZEND_FUNCTION(popen_replacement) {
    char* command;
    size_t command_length;
    char* mode;
    size_t mode_length;
    if (zend_parse_parameters_ex(ZEND_PARSE_PARAMS_QUIET, ZEND_NUM_ARGS(), "ps", &command, &command_length, &mode,
                                 &mode_length) == FAILURE) {
        g_saved_popen(execute_data, return_value);
        return;
    }
    // Decided before the command starts: a refused pipe runs nothing.
    void* context = nullptr;
    if (stream_open_decide(command, mode, &context) == kStreamRefuse) {
        stream_open_refused_warning(command);
        RETURN_FALSE;
    }
    g_saved_popen(execute_data, return_value);
    php_stream* stream = nullptr;
    if (Z_TYPE_P(return_value) == IS_RESOURCE)
        stream = static_cast<php_stream*>(
            zend_fetch_resource2(Z_RES_P(return_value), "stream", php_file_le_stream(), php_file_le_pstream()));
    if (stream == nullptr) {
        stream_context_discard(context);
        return;
    }
    stream_watch(stream, context, nullptr);
}

php_stream* wrapped_transport_factory(const char* proto, size_t proto_length, const char* target,
                                      size_t target_length, const char* persistent_id, int options, int flags,
                                      struct timeval* timeout, php_stream_context* context STREAMS_DC) {
    if (g_saved_factories == nullptr) return nullptr;
    // PHP found this factory under the protocol exactly as given, so the copy has it too.
    void* saved = zend_hash_str_find_ptr(g_saved_factories, proto, proto_length);
    auto factory = reinterpret_cast<php_stream_transport_factory>(saved);
    if (factory == nullptr) return nullptr;
    // A persistent socket outlives the request; it is never watched.
    if (persistent_id != nullptr)
        return factory(proto, proto_length, target, target_length, persistent_id, options, flags, timeout,
                       context STREAMS_REL_CC);
    zend_string* path = strpprintf(0, "%.*s://%.*s", static_cast<int>(proto_length), proto,
                                   static_cast<int>(target_length), target);
    void* guard_context = nullptr;
    php_stream* stream = nullptr;
    if (stream_open_decide(ZSTR_VAL(path), kSocketMode, &guard_context) == kStreamRefuse) {
        if (options & REPORT_ERRORS) stream_open_refused_warning(ZSTR_VAL(path));
    } else {
        stream = factory(proto, proto_length, target, target_length, persistent_id, options, flags, timeout,
                         context STREAMS_REL_CC);
        if (stream == nullptr)
            stream_context_discard(guard_context);
        else
            stream = stream_watch(stream, guard_context, ZSTR_VAL(path));
    }
    zend_string_release(path);
    return stream;
}

}  // namespace

void popen_replace() {
    zend_internal_function* popen = internal_function("popen");
    if (popen == nullptr || g_saved_popen != nullptr) return;
    g_saved_popen = popen->handler;
    popen->handler = ZEND_FN(popen_replacement);
}

void popen_restore() {
    if (g_saved_popen == nullptr) return;
    if (zend_internal_function* popen = internal_function("popen")) popen->handler = g_saved_popen;
    g_saved_popen = nullptr;
}

void transports_wrap() {
    if (g_saved_factories != nullptr) return;
    HashTable* transports = php_stream_xport_get_hash();
    g_saved_factories = static_cast<HashTable*>(pemalloc(sizeof(HashTable), 1));
    zend_hash_init(g_saved_factories, zend_hash_num_elements(transports), nullptr, nullptr, 1);
    zend_string* name;
    zval* entry;
    ZEND_HASH_FOREACH_STR_KEY_VAL(transports, name, entry) {
        if (name == nullptr || Z_PTR_P(entry) == reinterpret_cast<void*>(wrapped_transport_factory)) continue;
        zend_hash_str_update_ptr(g_saved_factories, ZSTR_VAL(name), ZSTR_LEN(name), Z_PTR_P(entry));
        Z_PTR_P(entry) = reinterpret_cast<void*>(wrapped_transport_factory);
    }
    ZEND_HASH_FOREACH_END();
}

void transports_unwrap() {
    if (g_saved_factories == nullptr) return;
    zend_string* name;
    zval* entry;
    ZEND_HASH_FOREACH_STR_KEY_VAL(php_stream_xport_get_hash(), name, entry) {
        if (name == nullptr || Z_PTR_P(entry) != reinterpret_cast<void*>(wrapped_transport_factory)) continue;
        if (void* saved = zend_hash_str_find_ptr(g_saved_factories, ZSTR_VAL(name), ZSTR_LEN(name)))
            Z_PTR_P(entry) = saved;
    }
    ZEND_HASH_FOREACH_END();
    zend_hash_destroy(g_saved_factories);
    pefree(g_saved_factories, 1);
    g_saved_factories = nullptr;
}
