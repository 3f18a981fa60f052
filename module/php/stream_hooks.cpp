#include "module/php/stream_hooks.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The header declares its functions without C linkage.
extern "C" {
#include "ext/standard/file.h"
}
#include "main/php_open_temporary_file.h"
#include "module/documentation_link.h"
#include "module/hash_lookup.h"
#include "module/module_settings.h"
#include "module/php/stream_stub_layout.h"
#include "module/php/stream_watch.h"

extern const char __start_vexa_stream_inject[] __attribute__((visibility("hidden")));
extern const char __stop_vexa_stream_inject[] __attribute__((visibility("hidden")));
extern "C" {
extern const char stream_close_trampoline[] __attribute__((visibility("hidden")));
extern const char stream_write_trampoline[] __attribute__((visibility("hidden")));
ssize_t stream_write_hook(php_stream* stream, const char* data, size_t count, int slot)
    __attribute__((visibility("hidden")));
int stream_close_hook(php_stream* stream, int close_handle, int slot) __attribute__((visibility("hidden")));
}

namespace {

constexpr size_t kOpenWarningLinkSize = 512;
// Both ways a refused open is told use this one text.
constexpr char kOpenRefusedFormat[] = "Open '%s': blocked by Zentrix Tavrin. Details %s";

// The copy of a wrapper's table is followed at once by the copy of its label: the
// wrapped opener finds the node from the label pointer that the table holds.
struct SavedWrapperOps {
    SavedWrapperOps* next;
    php_stream_wrapper_ops* table;
    php_stream_wrapper_ops copy;
    char label[];
};
static_assert(offsetof(SavedWrapperOps, label) == offsetof(SavedWrapperOps, copy) + sizeof(php_stream_wrapper_ops));

struct SavedStreamOps {
    SavedStreamOps* next;
    php_stream_ops* table;
    php_stream_ops copy;
    int slot;
};

struct WatchedStream {
    php_stream* stream;
    void* context;
    int slot;
    // Set while its context is finished: the entry stays in the table until the finish
    // is over, so a write made meanwhile (from the handler of the refusal's warning)
    // still meets the context and its refusal, and nothing finishes it twice.
    int finishing;
};

StreamHookConfig g_config;
int g_callbacks_stored = 0;
SavedWrapperOps* g_wrappers = nullptr;
SavedStreamOps* g_streams = nullptr;
SavedStreamOps* g_slots[VEXA_STREAM_SLOTS];
int g_slots_used = 0;
HashTable* g_watched = nullptr;
zif_handler g_saved_move_uploaded_file = nullptr;
void (*g_saved_resource_dtor)(zval*) = nullptr;

bool in_stub_section(const void* address) {
    auto* a = static_cast<const char*>(address);
    return a >= __start_vexa_stream_inject && a < __stop_vexa_stream_inject;
}

// Slot k's stubs: close stubs and write stubs are each laid out from slot 99 down to 0.
const void* close_stub(int slot) {
    return stream_close_trampoline + (VEXA_STREAM_SLOTS - 1 - slot) * VEXA_STREAM_STUB_STRIDE;
}
const void* write_stub(int slot) {
    return stream_write_trampoline + (VEXA_STREAM_SLOTS - 1 - slot) * VEXA_STREAM_STUB_STRIDE;
}

int make_writable(const void* start, size_t size) {
    long page = sysconf(_SC_PAGESIZE);
    auto first = reinterpret_cast<uintptr_t>(start) & ~static_cast<uintptr_t>(page - 1);
    auto end = reinterpret_cast<uintptr_t>(start) + size;
    return mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE);
}

php_stream* wrapped_stream_opener(php_stream_wrapper* wrapper, const char* filename, const char* mode, int options,
                                  zend_string** opened_path, php_stream_context* context STREAMS_DC);

void wrap_wrapper_ops(php_stream_wrapper* wrapper) {
    if (wrapper == nullptr || wrapper->wops == nullptr) return;
    auto* table = const_cast<php_stream_wrapper_ops*>(wrapper->wops);
    if (table->stream_opener == wrapped_stream_opener) return;
    const char* label = table->label != nullptr ? table->label : "";
    size_t label_length = strlen(label);
    auto* node = static_cast<SavedWrapperOps*>(malloc(sizeof(SavedWrapperOps) + label_length + 1));
    if (node == nullptr) return;
    if (make_writable(table, sizeof *table) != 0) {
        free(node);
        return;
    }
    node->table = table;
    node->copy = *table;
    memcpy(node->label, label, label_length + 1);
    node->next = g_wrappers;
    g_wrappers = node;
    table->stream_opener = wrapped_stream_opener;
    table->label = node->label;
}

// Keyed by the stream's address: every stream has one while it lives, also after its
// resource was taken off the list, and the entry leaves the table before the stream is freed.
zend_ulong stream_key(const php_stream* stream) {
    return static_cast<zend_ulong>(reinterpret_cast<uintptr_t>(stream));
}

int watched_slot(php_stream* stream) {
    for (int k = 0; k < g_slots_used; ++k)
        if (g_slots[k]->table == stream->ops) return k;
    return -1;
}

WatchedStream* watched_entry(php_stream* stream) {
    if (g_watched == nullptr) return nullptr;
    return static_cast<WatchedStream*>(zend_hash_index_find_ptr(g_watched, stream_key(stream)));
}

// The entry is finished first, with it still in the table, and taken out afterwards:
// found anew by its key, since the finish may have run user code.
void finish_entry(WatchedStream* watched) {
    if (watched->finishing) return;
    watched->finishing = 1;
    zend_ulong key = stream_key(watched->stream);
    g_config.finish(watched->stream, watched->context, g_slots[watched->slot]->copy.write);
    if (g_watched != nullptr && zend_hash_index_find_ptr(g_watched, key) == watched)
        zend_hash_index_del(g_watched, key);
}

void unwatch(php_stream* stream) {
    WatchedStream* watched = watched_entry(stream);
    if (watched != nullptr) finish_entry(watched);
}

void stream_entry_free(zval* entry) {
    free(Z_PTR_P(entry));
}

// Patches the table's write and close entries with the stubs of a new slot; the other
// entries settle held data first and find their slot by the table's address.
int stream_ops_patch(php_stream_ops* table);

// Held data must be settled before the stream moves, shrinks, flushes, is read or is
// measured, so it never lands at the wrong place and a script reads what it wrote.
// Refused data keeps the stream watched, so its later writes fail and its close writes
// nothing.
void settle(php_stream* stream) {
    WatchedStream* watched = watched_entry(stream);
    if (watched == nullptr || watched->finishing) return;
    if (g_config.settle(stream, watched->context, g_slots[watched->slot]->copy.write) == kStreamStopWatch)
        unwatch(stream);
}

// A read sees the file after the held bytes are in it, at the position they moved it to.
ssize_t stream_read_hook(php_stream* stream, char* buffer, size_t count) {
    settle(stream);
    int k = watched_slot(stream);
    return k >= 0 && g_slots[k]->copy.read != nullptr ? g_slots[k]->copy.read(stream, buffer, count) : -1;
}

// A bare flush settles nothing: what a script sees through this stream does not change
// with it, and a write-and-flush loop would have every flush judge all the data again.
int stream_flush_hook(php_stream* stream) {
    int k = watched_slot(stream);
    return k >= 0 && g_slots[k]->copy.flush != nullptr ? g_slots[k]->copy.flush(stream) : 0;
}

int stream_seek_hook(php_stream* stream, zend_off_t offset, int whence, zend_off_t* new_offset) {
    settle(stream);
    int k = watched_slot(stream);
    return k >= 0 && g_slots[k]->copy.seek != nullptr ? g_slots[k]->copy.seek(stream, offset, whence, new_offset) : -1;
}

int stream_stat_hook(php_stream* stream, php_stream_statbuf* ssb) {
    settle(stream);
    int k = watched_slot(stream);
    return k >= 0 && g_slots[k]->copy.stat != nullptr ? g_slots[k]->copy.stat(stream, ssb) : -1;
}

// The options that change the file or show its contents: a truncate, a mapping (read
// in place of a read), a sync to disk and an unlock (another process that takes the lock
// next reads the file).
bool option_needs_settle(int option, int value, const void* parameter) {
    if (option == PHP_STREAM_OPTION_TRUNCATE_API) return value == PHP_STREAM_TRUNCATE_SET_SIZE;
    if (option == PHP_STREAM_OPTION_MMAP_API) return value == PHP_STREAM_MMAP_MAP_RANGE;
    if (option == PHP_STREAM_OPTION_SYNC_API) return value != PHP_STREAM_SYNC_SUPPORTED;
    if (option == PHP_STREAM_OPTION_LOCKING) return parameter == nullptr && (value & LOCK_UN) != 0;
    return false;
}

int stream_set_option_hook(php_stream* stream, int option, int value, void* parameter) {
    if (option_needs_settle(option, value, parameter)) settle(stream);
    int k = watched_slot(stream);
    if (k < 0 || g_slots[k]->copy.set_option == nullptr) return PHP_STREAM_OPTION_RETURN_NOTIMPL;
    int result = g_slots[k]->copy.set_option(stream, option, value, parameter);
    // The truncate runs no user code: the entry found before it is the one after it.
    if (option == PHP_STREAM_OPTION_TRUNCATE_API && value == PHP_STREAM_TRUNCATE_SET_SIZE &&
        result == PHP_STREAM_OPTION_RETURN_OK && parameter != nullptr && g_config.truncated != nullptr) {
        WatchedStream* watched = watched_entry(stream);
        auto size = *static_cast<const ptrdiff_t*>(parameter);
        if (watched != nullptr && size >= 0)
            g_config.truncated(stream, watched->context, static_cast<uint64_t>(size));
    }
    return result;
}

// The functions that copy one stream into another. PHP copies between plain files by
// descriptor (copy_file_range), past the write hook, when both streams give one, and by
// reads and writes when not.
bool copying_streams() {
    static const char* const kCopiers[] = {"copy", "move_uploaded_file", "stream_copy_to_stream",
                                           "file_put_contents"};
    const char* name = get_active_function_name();
    if (name == nullptr) return false;
    for (const char* copier : kCopiers)
        if (strcmp(name, copier) == 0) return true;
    return false;
}

// A watched stream gives no descriptor to a copy between streams, so the copied data
// passes the write hook; nor any descriptor or FILE while its data is held back to be
// judged (a writer on the descriptor would put data into the file past the check). Every
// other caller gets it (zlib, curl's output file, proc_open): refusing would break them for
// a report. Descriptors for select stay available.
int stream_cast_hook(php_stream* stream, int cast_as, void** result) {
    int k = watched_slot(stream);
    if (k < 0 || g_slots[k]->copy.cast == nullptr) return FAILURE;
    int kind = cast_as & ~(PHP_STREAM_CAST_TRY_HARD | PHP_STREAM_CAST_RELEASE | PHP_STREAM_CAST_INTERNAL);
    if (kind != PHP_STREAM_AS_FD_FOR_SELECT) {
        WatchedStream* watched = watched_entry(stream);
        if (watched != nullptr &&
            ((kind == PHP_STREAM_AS_FD && copying_streams()) || g_config.gives_descriptor == nullptr ||
             !g_config.gives_descriptor(watched->context)))
            return FAILURE;
    }
    return g_slots[k]->copy.cast(stream, cast_as, result);
}

int stream_ops_patch(php_stream_ops* table) {
    if (g_slots_used == VEXA_STREAM_SLOTS) return -1;
    auto* node = static_cast<SavedStreamOps*>(malloc(sizeof(SavedStreamOps)));
    if (node == nullptr) return -1;
    if (make_writable(table, sizeof *table) != 0) {
        free(node);
        return -1;
    }
    node->table = table;
    node->copy = *table;
    node->slot = g_slots_used;
    node->next = g_streams;
    g_streams = node;
    g_slots[node->slot] = node;
    ++g_slots_used;
    table->write = reinterpret_cast<decltype(table->write)>(const_cast<void*>(write_stub(node->slot)));
    table->close = reinterpret_cast<decltype(table->close)>(const_cast<void*>(close_stub(node->slot)));
    if (table->read != nullptr) table->read = stream_read_hook;
    if (table->flush != nullptr) table->flush = stream_flush_hook;
    if (table->seek != nullptr) table->seek = stream_seek_hook;
    if (table->stat != nullptr) table->stat = stream_stat_hook;
    if (table->cast != nullptr) table->cast = stream_cast_hook;
    if (table->set_option != nullptr) table->set_option = stream_set_option_hook;
    return 0;
}

// PHP reads a mode as every wrapper, popen and proc_open do: its first letter decides
// (w, a, x and c open for writing, "wr" is "w"), and a "+" anywhere adds writing.
bool opens_for_writing(const char* mode) {
    if (mode == nullptr || mode[0] == '\0') return false;
    if (strchr("waxc", mode[0]) != nullptr) return true;
    return strchr(mode, '+') != nullptr;
}

// The engine takes REPORT_ERRORS away before it calls an opener and shows what the
// wrapper logged when its caller asked for reports, so the warning goes through that log.
void open_refused_warning(php_stream_wrapper* wrapper, int options, const char* path) {
    char link[kOpenWarningLinkSize];
    documentation_link(module_settings()->documentation_link_host, link, sizeof link);
    php_stream_wrapper_log_error(wrapper, options, kOpenRefusedFormat, path, link);
}

}  // namespace

void stream_open_refused_warning(const char* path) {
    char link[kOpenWarningLinkSize];
    documentation_link(module_settings()->documentation_link_host, link, sizeof link);
    php_error_docref(nullptr, E_WARNING, kOpenRefusedFormat, path, link);
}

int stream_open_decide(const char* path, const char* mode, void** context) {
    *context = nullptr;
    if (!g_callbacks_stored || g_watched == nullptr || !opens_for_writing(mode)) return kStreamWatch;
    int code = g_config.open(nullptr, context, path, mode, path);
    if (code == kStreamRefuse) {
        *context = nullptr;
        return kStreamRefuse;
    }
    if (code != kStreamWatch) *context = nullptr;
    return kStreamWatch;
}

void stream_context_discard(void* context) {
    if (context != nullptr) g_config.discard(context);
}

// Registers an opened stream with the context decided before the open; a stream that
// cannot be watched drops the context unreported, one without a place in the table
// has it finished at once.
php_stream* stream_watch(php_stream* stream, void* context, const char* opened_path) {
    if (context == nullptr) return stream;
    php_stream_ops* table = const_cast<php_stream_ops*>(stream->ops);
    if (table->write == nullptr || (stream->flags & PHP_STREAM_FLAG_IS_DIR) || stream->is_persistent ||
        g_watched == nullptr) {
        g_config.discard(context);
        return stream;
    }
    if (!in_stub_section(reinterpret_cast<const void*>(table->write)) && stream_ops_patch(table) != 0) {
        g_config.discard(context);
        return stream;
    }
    int k = watched_slot(stream);
    g_config.opened(context, opened_path);
    if (zend_hash_index_exists(g_watched, stream_key(stream))) {
        g_config.finish(stream, context, g_slots[k]->copy.write);
        return stream;
    }
    auto* watched = static_cast<WatchedStream*>(malloc(sizeof(WatchedStream)));
    if (watched == nullptr) {
        g_config.finish(stream, context, g_slots[k]->copy.write);
        return stream;
    }
    *watched = WatchedStream{stream, context, k, 0};
    zend_hash_index_add_new_ptr(g_watched, stream_key(stream), watched);
    return stream;
}

namespace {

php_stream* wrapped_stream_opener(php_stream_wrapper* wrapper, const char* filename, const char* mode, int options,
                                  zend_string** opened_path, php_stream_context* context STREAMS_DC) {
    const char* label = wrapper->wops->label;
    if (label == nullptr || wrapper->wops->stream_opener != wrapped_stream_opener) {
        // Only this layer changes the tables; a foreign one here means memory is corrupt.
        zend_error_noreturn(E_CORE_ERROR, "vexa: stream wrapper table changed under the module");
    }
    auto* node = reinterpret_cast<const SavedWrapperOps*>(label - offsetof(SavedWrapperOps, label));

    void* guard_context = nullptr;
    if (!(options & STREAM_OPEN_FOR_INCLUDE) && stream_open_decide(filename, mode, &guard_context) == kStreamRefuse) {
        open_refused_warning(wrapper, options, filename);
        return nullptr;
    }

    zend_string* opened = nullptr;
    php_stream* stream =
        node->copy.stream_opener(wrapper, filename, mode, options, &opened, context STREAMS_REL_CC);
    if (stream == nullptr) {
        if (guard_context != nullptr) g_config.discard(guard_context);
    } else {
        stream = stream_watch(stream, guard_context, opened != nullptr ? ZSTR_VAL(opened) : filename);
    }
    if (opened_path != nullptr)
        *opened_path = opened;
    else if (opened != nullptr)
        zend_string_release(opened);
    return stream;
}

void resource_release_hook(zval* entry) {
    zend_resource* resource = Z_RES_P(entry);
    if (g_watched != nullptr && resource->type == php_file_le_stream() && resource->ptr != nullptr)
        unwatch(static_cast<php_stream*>(resource->ptr));
    if (g_saved_resource_dtor != nullptr) g_saved_resource_dtor(entry);
}

ZEND_FUNCTION(move_uploaded_file_replacement) {
    char* source;
    size_t source_length;
    char* destination;
    size_t destination_length;
    if (SG(rfc1867_uploaded_files) == nullptr) RETURN_FALSE;
    ZEND_PARSE_PARAMETERS_START(2, 2)
    Z_PARAM_STRING(source, source_length)
    Z_PARAM_PATH(destination, destination_length)
    ZEND_PARSE_PARAMETERS_END();
    if (!zend_hash_str_exists(SG(rfc1867_uploaded_files), source, source_length)) RETURN_FALSE;
    if (php_check_open_basedir(destination)) RETURN_FALSE;
    // The destination opens through the wrapped plain-files opener, so the guard sees it.
    if (php_copy_file_ex(source, destination, STREAM_DISABLE_OPEN_BASEDIR) != SUCCESS) {
        php_error_docref(nullptr, E_WARNING, "Unable to move '%s' to '%s'", source, destination);
        RETURN_FALSE;
    }
    VCWD_UNLINK(source);
    zend_hash_str_del(SG(rfc1867_uploaded_files), source, source_length);
    RETURN_TRUE;
}

}  // namespace

zend_internal_function* internal_function(const char* name) {
    auto* function = static_cast<zend_function*>(zend_hash_str_find_ptr(CG(function_table), name, strlen(name)));
    return function != nullptr && function->type == ZEND_INTERNAL_FUNCTION ? &function->internal_function : nullptr;
}

extern "C" ssize_t stream_write_hook(php_stream* stream, const char* data, size_t count, int slot) {
    stream_write_fn saved = g_slots[slot]->copy.write;
    if (!g_callbacks_stored) {
        unwatch(stream);
        return saved(stream, data, count);
    }
    // Nothing to judge: the watch goes on (a refused stream stays refused).
    if (count == 0) return saved(stream, data, count);
    WatchedStream* watched = watched_entry(stream);
    if (watched == nullptr) return saved(stream, data, count);
    int code = g_config.write(stream, watched->context, data, count, saved);
    if (code == kStreamHeld) return static_cast<ssize_t>(count);
    if (code == kStreamWriteRefused) return -1;
    if (code == kStreamStopWatch) unwatch(stream);
    return saved(stream, data, count);
}

extern "C" int stream_close_hook(php_stream* stream, int close_handle, int slot) {
    unwatch(stream);
    auto close = g_slots[slot]->copy.close;
    return close != nullptr ? close(stream, close_handle) : -1;
}

void stream_hooks_install_with(const StreamHookConfig* config) {
    HashTable* wrappers = php_stream_get_url_stream_wrappers_hash_global();
    if (config->wrapper_names == nullptr) {
        void* wrapper;
        ZEND_HASH_FOREACH_PTR(wrappers, wrapper) { wrap_wrapper_ops(static_cast<php_stream_wrapper*>(wrapper)); }
        ZEND_HASH_FOREACH_END();
    } else {
        for (const char* const* name = config->wrapper_names; *name != nullptr; ++name)
            wrap_wrapper_ops(static_cast<php_stream_wrapper*>(zend_hash_str_find_ptr(wrappers, *name, strlen(*name))));
    }
    if (config->wrap_transports) transports_wrap();
    if (config->wrap_plain_files) wrap_wrapper_ops(&php_plain_files_wrapper);
    if (config->wrap_popen) popen_replace();
    if (zend_internal_function* move = internal_function("move_uploaded_file")) {
        g_saved_move_uploaded_file = move->handler;
        move->handler = ZEND_FN(move_uploaded_file_replacement);
    }
    g_config = *config;
    g_callbacks_stored = 1;
    hash_lookup_init();
}

void stream_hooks_uninstall() {
    transports_unwrap();
    stream_table_end();
    g_callbacks_stored = 0;
    popen_restore();
    if (g_saved_move_uploaded_file != nullptr) {
        if (zend_internal_function* move = internal_function("move_uploaded_file"))
            move->handler = g_saved_move_uploaded_file;
        g_saved_move_uploaded_file = nullptr;
    }
    while (g_wrappers != nullptr) {
        SavedWrapperOps* node = g_wrappers;
        g_wrappers = node->next;
        *node->table = node->copy;
        free(node);
    }
    while (g_streams != nullptr) {
        SavedStreamOps* node = g_streams;
        g_streams = node->next;
        *node->table = node->copy;
        free(node);
    }
    g_slots_used = 0;
    hash_lookup_cleanup();
}

void stream_table_begin() {
    if (!g_callbacks_stored || g_watched != nullptr) return;
    g_watched = static_cast<HashTable*>(pemalloc(sizeof(HashTable), 1));
    zend_hash_init(g_watched, 8, nullptr, stream_entry_free, 1);
    // The engine makes its resource list anew for every request, destructor included.
    if (EG(regular_list).pDestructor != resource_release_hook) {
        g_saved_resource_dtor = EG(regular_list).pDestructor;
        EG(regular_list).pDestructor = resource_release_hook;
    }
}

void stream_table_end() {
    if (g_watched == nullptr) return;
    // One stream at a time, newest first, with the table in place: a warning handler run
    // while one stream is finished may write to another watched stream, whose data must
    // stay held until that stream is judged in turn (a stream opened meanwhile is
    // finished here too). At request end this runs after the executor: every stream of
    // the request's resources was finished at its close, and no user code runs here.
    while (zend_hash_num_elements(g_watched) > 0) {
        HashPosition position;
        zend_ulong key = 0;
        zend_hash_internal_pointer_end_ex(g_watched, &position);
        if (zend_hash_get_current_key_ex(g_watched, nullptr, &key, &position) != HASH_KEY_IS_LONG) break;
        auto* watched = static_cast<WatchedStream*>(zend_hash_index_find_ptr(g_watched, key));
        if (watched == nullptr || watched->finishing) {
            zend_hash_index_del(g_watched, key);
            continue;
        }
        finish_entry(watched);
    }
    HashTable* table = g_watched;
    g_watched = nullptr;
    zend_hash_destroy(table);
    pefree(table, 1);
    if (EG(regular_list).pDestructor == resource_release_hook) EG(regular_list).pDestructor = g_saved_resource_dtor;
}

int stream_hold_begin(php_stream* stream) {
    // _php_stream_free returns at once while in_free is set (its guard against being
    // entered again); the field has two bits, and a close in progress already set one.
    if (stream == nullptr || stream->in_free >= 3) return 0;
    stream->in_free++;
    return 1;
}

void stream_hold_end(php_stream* stream, int held) {
    if (held) stream->in_free--;
}
