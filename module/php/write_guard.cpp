#include "module/php/write_guard.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/call_args.h"
#include "engine/call_trace.h"
#include "engine/current_script.h"
#include "engine/rules_whitelist.h"
#include "engine/timing.h"
#include "module/call_ring.h"
#include "module/data_buffer.h"
#include "module/hash_lookup.h"
#include "module/hashdb/hdb.h"
#include "module/hdb_results.h"
#include "module/module_settings.h"
#include "module/php/call_decision.h"
#include "module/php/event_writer.h"
#include "module/php/module_state.h"
#include "module/scanner_client.h"

namespace {

constexpr size_t kDefaultHoldBytes = 1024;
constexpr size_t kOpenedPathSize = MAXPATHLEN;
constexpr size_t kFunctionTextSize = 256;
constexpr uint32_t kPointWriteGuard = 701;
constexpr unsigned kBitBlack = 0;
constexpr unsigned kBitHeld = 1;
constexpr unsigned kBitUnwatched = 16;
constexpr unsigned kBitEf1 = 17;
constexpr uint32_t kRuleBlackHash = 77776;
constexpr uint32_t kRuleHeldData = 78001;
constexpr uint32_t kRuleEf1 = 66667;

// A held-back stream's buffer is its image: the bytes that its writes leave in the file,
// with its seeks and truncations applied, from file offset image_start on (gaps that no
// write filled are zeros). What is judged is always the whole image, never the history
// of the writes, so bytes patched in after a settle are judged together with the bytes
// around them. The held part, not yet written to the file, is one run: every call that
// moves the stream settles first, so writes between two settles follow each other.
// Other streams' buffers keep the first bytes written, for the report.
struct WriteGuardContext {
    const char* script;
    const char* function;
    const char* path;
    const char* mode;
    char* opened_path;  // kOpenedPathSize bytes: known only after the open
    const char* trace;
    DataBuffer* buffer;
    // The chain at the open, in the texts that the stream's events carry: the live ring
    // moves on, and its texts may die before the stream closes.
    FlowTexts chain;
    int32_t chain_count;
    int32_t user_calls;
    unsigned hit_code;
    int white_listed;
    int blocked;
    uint64_t image_start;  // file offset of the image's first byte
    uint64_t held_from;    // file offsets of the held run (empty when equal)
    uint64_t held_to;
    uint64_t next_offset;  // where the next write lands on a stream without positions
    int appends;           // mode "a": every write lands at the end of the file
    pid_t owner;           // the process whose held run this is
    int quiet;             // a forked copy that has not been written to: no report
};

// The process id, kept by a fork handler: a context made before a fork is shared by
// parent and child, and only the parent writes the run it held.
pid_t g_process = 0;

void process_forked() {
    g_process = getpid();
}

pid_t current_process() {
    if (g_process == 0) {
        g_process = getpid();
        pthread_atfork(nullptr, nullptr, process_forked);
    }
    return g_process;
}

// In a child, the held run is the parent's (the parent writes it when it settles or
// closes the stream): the child drops it and reports the stream only if it writes.
void adopt(WriteGuardContext* c) {
    pid_t now = current_process();
    if (c->owner == now) return;
    c->owner = now;
    c->held_from = c->held_to;
    c->quiet = 1;
}

uint64_t image_end(const WriteGuardContext* c) {
    return c->image_start + c->buffer->length;
}

bool has_held(const WriteGuardContext* c) {
    return c->held_to > c->held_from;
}

unsigned hit_bit(const WriteGuardContext* c) {
    return c->hit_code & 0xff;
}

bool held_back(const WriteGuardContext* c) {
    return c->hit_code != 0 && hit_bit(c) == kBitHeld && module_settings()->stream_data_scan;
}

char* place_text(char** cursor, const char* text) {
    size_t n = strlen(text) + 1;
    memcpy(*cursor, text, n);
    char* placed = *cursor;
    *cursor += n;
    return placed;
}

// The function text of the opening call: "main" outside any function.
void function_text(char* out, size_t size) {
    const char* name = get_active_function_name();
    if (name == nullptr || name[0] == '\0') {
        snprintf(out, size, "main");
        return;
    }
    const char* separator = "";
    const char* class_name = get_active_class_name(&separator);
    snprintf(out, size, "%s%s%s", class_name != nullptr ? class_name : "", separator != nullptr ? separator : "",
             name);
}

WriteGuardContext* context_new(const char* script, const char* function, const char* path, const char* mode,
                               const char* trace, uint64_t capacity) {
    size_t texts = strlen(script) + strlen(function) + strlen(path) + strlen(mode) + strlen(trace) + 5;
    size_t size = sizeof(WriteGuardContext) + sizeof(DataBuffer) + capacity + kOpenedPathSize + texts;
    auto* c = static_cast<WriteGuardContext*>(calloc(1, size));
    if (c == nullptr) return nullptr;
    auto* buffer = reinterpret_cast<DataBuffer*>(c + 1);
    buffer->capacity = capacity;
    buffer->bytes = reinterpret_cast<unsigned char*>(buffer + 1);
    c->buffer = buffer;
    char* cursor = reinterpret_cast<char*>(buffer->bytes + capacity);
    c->opened_path = cursor;
    cursor += kOpenedPathSize;
    c->script = place_text(&cursor, script);
    c->function = place_text(&cursor, function);
    c->path = place_text(&cursor, path);
    c->mode = place_text(&cursor, mode);
    c->trace = place_text(&cursor, trace);
    snprintf(c->opened_path, kOpenedPathSize, "%s", path);
    c->appends = mode[0] == 'a';
    c->owner = current_process();
    return c;
}

// The warning runs the script's error handler, which may close the stream: the stream is
// held open until the warning returns, for the hook that raised it and PHP's caller.
void raise_write_blocked(php_stream* stream, const char* path) {
    int held = stream_hold_begin(stream);
    php_error_docref(nullptr, E_WARNING, "Write '%s': blocked by Zentrix Tavrin.", path);
    stream_hold_end(stream, held);
}

// Remote lookup, then the scanner when the service knows neither list; 1 to block.
// The data is the first piece followed by the second (may be null), never joined.
int data_is_black(const unsigned char* first, uint64_t first_length, const unsigned char* second,
                  uint64_t second_length) {
    int verdict = hash_lookup_check_pieces(first, first_length, second, second_length);
    if (verdict == kLookupBlack) return 1;
    if (verdict == kLookupUnknown && module_settings()->mw_scanner_socket != nullptr)
        return malware_scanner_check_data(first, first_length, second, second_length);
    return 0;
}

int buffer_is_black(const DataBuffer* data) {
    return data_is_black(data->bytes, data->length, nullptr, 0);
}

bool check_skipped(const WriteGuardContext* c) {
    return c->white_listed || module_settings()->queue_hash_whitelist_all;
}

// The held run goes to the file where the stream stands: at its start, since nothing
// moved the stream since the first held write.
void write_held(php_stream* stream, WriteGuardContext* c, stream_write_fn write) {
    // A failed write is not retried; the context is still reported.
    if (has_held(c) && write != nullptr)
        write(stream, reinterpret_cast<const char*>(c->buffer->bytes + (c->held_from - c->image_start)),
              c->held_to - c->held_from);
    c->held_from = c->held_to;
}

// Where a write of the stream lands in the file: its position, or for an appending stream
// or one without positions (a pipe, a socket) the end of what it wrote.
bool positioned(const WriteGuardContext* c, const php_stream* stream) {
    return !c->appends && stream != nullptr && stream->position >= 0 && !(stream->flags & PHP_STREAM_FLAG_NO_SEEK) &&
           stream->ops->seek != nullptr;
}

uint64_t write_offset(const WriteGuardContext* c, const php_stream* stream) {
    return positioned(c, stream) ? static_cast<uint64_t>(stream->position) : c->next_offset;
}

// Puts the data into the image at the offset; the caller made sure the image's span fits.
void image_place(WriteGuardContext* c, uint64_t offset, const char* data, size_t count) {
    DataBuffer* b = c->buffer;
    if (b->length == 0) {
        c->image_start = offset;
    } else if (offset < c->image_start) {
        uint64_t shift = c->image_start - offset;
        memmove(b->bytes + shift, b->bytes, b->length);
        memset(b->bytes, 0, shift);
        b->length += shift;
        c->image_start = offset;
    }
    uint64_t at = offset - c->image_start;
    if (at > b->length) memset(b->bytes + b->length, 0, at - b->length);
    memcpy(b->bytes + at, data, count);
    if (at + count > b->length) b->length = at + count;
}

void choose_result(const WriteGuardContext* c, RecognizerResult* result, int refused) {
    int32_t mode = module_effective_mode();
    int internal = mode == kModeLog || mode == kModeDisabled;
    unsigned bit = hit_bit(c);
    int lenient = internal || c->white_listed || module_settings()->queue_hash_whitelist_all;
    if (c->hit_code == 0)
        hdb_result_open_write(result);
    else if (bit == kBitBlack)
        hdb_result_hash(result, c->hit_code, lenient);
    else if (bit == kBitEf1)
        hdb_result_ef1(result, lenient);
    else if (c->blocked)
        hdb_result_hash(result, c->hit_code, internal);
    else
        hdb_result_hash(result, c->hit_code, c->white_listed || internal || bit == kBitHeld);
    result->flag = refused || c->blocked ? kActionBlock : kActionLog;
}

void write_guard_report(WriteGuardContext* c, int refused) {
    if (c->white_listed && !product_config()->log_whitelisted) return;
    if (strcmp(c->function, "main") == 0) return;
    call_arg_reset();
    call_arg_add(c->path, static_cast<int32_t>(strlen(c->path)));
    call_arg_add(c->mode, static_cast<int32_t>(strlen(c->mode)));
    zend_string* encoded = nullptr;
    if (c->buffer->length > 0) encoded = vexa_base64_encode(c->buffer->bytes, c->buffer->length);
    if (encoded != nullptr)
        call_arg_add(ZSTR_VAL(encoded), static_cast<int32_t>(ZSTR_LEN(encoded)));
    else
        call_arg_add("", 0);
    call_arg_add(c->opened_path, static_cast<int32_t>(strlen(c->opened_path)));

    RecognizerResult result{};
    choose_result(c, &result, refused);
    FlowInfo flow{c->chain.hash_list, c->chain.names, c->chain.final_hash, c->chain_count, c->user_calls};
    write_event(c->function, c->script, c->trace, 1, &flow, result);
    if (encoded != nullptr) zend_string_release(encoded);
}

struct GuardTimer {
    uint64_t start = 0;
    GuardTimer() { timing_start(&start); }
    ~GuardTimer() {
        uint64_t t = start;
        timing_add_point(kPointWriteGuard, t);
        timing_add_module_time(&start);
    }
};

}  // namespace

int write_guard_open(php_stream* /*stream*/, void** context, const char* path, const char* mode,
                     const char* opened_path) {
    if (!module_settings()->old_write_intercept || !product_config()->blamer) return kStreamUnwatched;
    GuardTimer timer;
    memory_check_sample();
    const char* script = executing_file_name();
    if (script == nullptr) script = "";
    char function[kFunctionTextSize];
    function_text(function, sizeof function);
    const char* trace = call_trace_text();
    if (trace == nullptr) trace = "";
    if (opened_path == nullptr) opened_path = path;

    CallRing* live = call_ring();
    uint64_t hash = call_chain_hash(live, nullptr);
    int32_t user_calls = user_calls_flag();
    const hdb_record_t* hit = nullptr;
    if (module_state()->hdb != nullptr) {
        hdb_record_t key{};
        key.hash = hash;
        key.ver = static_cast<uint16_t>(user_calls);
        key.deep = static_cast<uint16_t>(live->count);
        hit = hdb_lookup(module_state()->hdb, &key);
    }
    unsigned hit_code = hit != nullptr ? hdb_hit_code(hit->flags) : 0;
    unsigned bit = hit_code & 0xff;
    int white_listed = 0;
    uint64_t capacity = kDefaultHoldBytes;
    const ModuleSettings* settings = module_settings();
    if (hit_code != 0) {
        rules_set_current_script(script, nullptr, 0);
        if (bit == kBitUnwatched) return kStreamStopWatch;
        if (bit == kBitHeld) {
            white_listed = rules_whitelist_has_id(kRuleHeldData);
            if (settings->stream_data_scan && settings->file_buffer_size > static_cast<int64_t>(kDefaultHoldBytes))
                capacity = static_cast<uint64_t>(settings->file_buffer_size);
        } else if (bit == kBitEf1) {
            white_listed = rules_whitelist_has_id(kRuleEf1);
        } else if (bit == kBitBlack) {
            white_listed = rules_whitelist_has_id(kRuleBlackHash);
        }
    }
    WriteGuardContext* c = context_new(script, function, path, mode, trace, capacity);
    if (c == nullptr) return kStreamUnwatched;
    call_chain_hash(live, &c->chain);
    c->chain_count = live->count;
    c->user_calls = user_calls;
    c->hit_code = hit_code;
    c->white_listed = white_listed;
    (void)opened_path;

    int32_t mode_now = module_effective_mode();
    if (hit_code != 0 && !white_listed && !settings->queue_hash_whitelist_all && mode_now != kModeLog &&
        mode_now != kModeDisabled && (bit == kBitBlack || bit == kBitEf1)) {
        write_guard_report(c, 1);
        free(c);
        return kStreamRefuse;
    }
    *context = c;
    return kStreamWatch;
}

void write_guard_opened(void* context, const char* opened_path) {
    auto* c = static_cast<WriteGuardContext*>(context);
    if (c != nullptr && opened_path != nullptr) snprintf(c->opened_path, kOpenedPathSize, "%s", opened_path);
}

int write_guard_write(php_stream* stream, void* context, const char* data, size_t count, stream_write_fn write) {
    auto* c = static_cast<WriteGuardContext*>(context);
    if (c == nullptr) return kStreamStopWatch;
    GuardTimer timer;
    adopt(c);
    c->quiet = 0;
    if (c->blocked) return kStreamWriteRefused;
    DataBuffer* b = c->buffer;
    if (!held_back(c)) {
        uint64_t room = b->capacity - b->length;
        uint64_t n = count < room ? count : room;
        memcpy(b->bytes + b->length, data, n);
        b->length += n;
        return n == count ? kStreamWatch : kStreamStopWatch;
    }
    uint64_t offset = write_offset(c, stream);
    uint64_t end = offset + count;
    uint64_t from = b->length == 0 || offset < c->image_start ? offset : c->image_start;
    uint64_t to = b->length == 0 || end > image_end(c) ? end : image_end(c);
    // The held run grows only at its end; anything else would put it in the wrong place.
    bool follows = !has_held(c) || offset == c->held_to;
    if (to - from <= b->capacity && follows) {
        image_place(c, offset, data, count);
        if (!has_held(c)) c->held_from = offset;
        c->held_to = end;
        c->next_offset = end;
        return kStreamHeld;
    }
    // More than the hold buffer takes: the image before the write and the write are judged
    // together, as two pieces where they lie (no copy of the write), before any of them
    // reaches the file; then the stream is watched no further.
    const unsigned char* image = b->bytes;
    uint64_t image_part = b->length;
    if (b->length > 0 && offset < image_end(c)) image_part = offset > c->image_start ? offset - c->image_start : 0;
    if (!check_skipped(c) &&
        data_is_black(image, image_part, reinterpret_cast<const unsigned char*>(data), count)) {
        c->blocked = 1;
        raise_write_blocked(stream, c->path);
        return kStreamWriteRefused;
    }
    write_held(stream, c, write);
    // The report shows the image and as much of the write as follows it in the buffer.
    if (b->length == 0 || offset == image_end(c)) {
        if (b->length == 0) c->image_start = offset;
        uint64_t room = b->capacity - b->length;
        uint64_t n = count < room ? count : room;
        memcpy(b->bytes + b->length, data, n);
        b->length += n;
    }
    return kStreamStopWatch;  // this call's data follows through the hook
}

void write_guard_truncated(php_stream* stream, void* context, uint64_t size) {
    auto* c = static_cast<WriteGuardContext*>(context);
    if (c == nullptr || !held_back(c)) return;
    DataBuffer* b = c->buffer;
    // The writes of a stream without offsets in the file (appending, or without
    // positions) are emptied by a truncate to nothing, and kept whole (judged as written)
    // by any other.
    if (!positioned(c, stream)) {
        if (size == 0) {
            b->length = 0;
            c->image_start = c->next_offset = 0;
            c->held_from = c->held_to = 0;
        }
        return;
    }
    if (b->length == 0) return;
    if (size <= c->image_start)
        b->length = 0;
    else if (size < image_end(c))
        b->length = size - c->image_start;
    // The truncate came after a settle: only a refused run can still be held.
    if (c->held_to > image_end(c)) c->held_to = image_end(c);
    if (c->held_from > c->held_to) c->held_from = c->held_to;
}

void write_guard_finish(php_stream* stream, void* context, stream_write_fn write) {
    auto* c = static_cast<WriteGuardContext*>(context);
    if (c == nullptr) return;
    {
        GuardTimer timer;
        adopt(c);
        if (held_back(c) && !c->blocked) {
            // The image is judged whole whenever something of it is still held.
            if (!check_skipped(c) && has_held(c) && buffer_is_black(c->buffer)) {
                c->blocked = 1;
                raise_write_blocked(stream, c->path);
            }
            if (!c->blocked) write_held(stream, c, write);
        }
        if (!c->quiet) write_guard_report(c, 0);
    }
    free(c);
}

void write_guard_discard(void* context) {
    free(context);
}

int write_guard_gives_descriptor(void* context) {
    auto* c = static_cast<WriteGuardContext*>(context);
    return c == nullptr || !held_back(c);
}

int write_guard_settle(php_stream* stream, void* context, stream_write_fn write) {
    auto* c = static_cast<WriteGuardContext*>(context);
    if (c == nullptr || !held_back(c) || c->blocked) return kStreamWatch;
    adopt(c);
    if (!has_held(c)) return kStreamWatch;
    GuardTimer timer;
    if (!check_skipped(c) && buffer_is_black(c->buffer)) {
        // Still watched: later writes fail and the close writes nothing.
        c->blocked = 1;
        raise_write_blocked(stream, c->path);
        return kStreamWatch;
    }
    // Still held back: what is written next waits for the next settle or the close and
    // is judged with the whole image, as if this settle had not happened.
    write_held(stream, c, write);
    return kStreamWatch;
}
