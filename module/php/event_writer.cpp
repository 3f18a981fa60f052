/*
 * Turns one judged call into a protobuf event and hands it to the event outputs. Ahead of an
 * event, gather_request_env picks the client address, fills the shared server-variable list and
 * marks a captured request body as pending. write_event then splits the path, adds the body,
 * process chain and PHP version to that list, builds the message and releases the list. The body
 * buffer, its pending flag and the process chain text are process-wide state that outlives a
 * single event, so callers reset them through the small functions in between.
 */
#include "module/php/event_writer.h"

#include <cstdlib>
#include <cstring>

#include "engine/call_args.h"
#include "engine/current_script.h"
#include "engine/server_vars.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/hashdb/flow_hash.h"
#include "module/module_settings.h"
#include "module/php/module_state.h"
#include "module/php/php_compat.h"
#include "module/process_chain.h"
#include "module/recognizer_report.h"

namespace {

constexpr size_t kEntryBufferSize = 4096;
constexpr size_t kScriptTextSize = 4096;
constexpr size_t kProcessChainSize = 4096;
// The 4096 bytes of the chain buffer less the 10 characters of "PROC_INFO=", which stay in front
// of the description.
constexpr size_t kProcessChainRoom = 4086;
constexpr size_t kIncludeStackSize = 8191;
constexpr size_t kFlowHashTextSize = 256;
constexpr size_t kLogPostBytes = 256;
constexpr int32_t kFlowPathArgument = 3;  // the fourth argument slot

const char* const kClientAddressKeys[] = {"HTTP_X_FORWARDED_FOR", "HTTP_X_REAL_IP", "REMOTE_ADDR"};

char* g_post_buffer = nullptr;
size_t g_post_buffer_size = 0;
// 1 while the captured body still waits to go out; add_post_data lowers it, so the body joins one
// event per gather_request_env.
int g_post_data_flag = 0;
// Holds the prefix and description once built and is reused by later events; an empty string means
// not described yet.
char g_process_chain[kProcessChainSize];

HashTable* server_array() {
    // With auto_globals_jit PHP fills $_SERVER only on first use; this call forces that, or the
    // array could be missing for a script that never names it.
    zend_is_auto_global_str(ZEND_STRL("_SERVER"));
    zval* server = &PG(http_globals)[TRACK_VARS_SERVER];
    return Z_TYPE_P(server) == IS_ARRAY ? Z_ARRVAL_P(server) : nullptr;
}

// The name brings its own '='. A value that does not fit is cut, not refused: after the 14
// characters of "POST_DATA_RAW=" and the terminator, 4081 bytes remain for it. A name that fills
// the buffer alone drops the entry.
void append_entry(const char* name, const char* value, size_t value_length) {
    char entry[kEntryBufferSize];
    size_t name_length = strlen(name);
    if (name_length >= sizeof entry) return;
    memcpy(entry, name, name_length);
    size_t n = value_length < sizeof entry - name_length - 1 ? value_length : sizeof entry - name_length - 1;
    memcpy(entry + name_length, value, n);
    entry[name_length + n] = '\0';
    server_vars_append(entry, name_length + n);
}

void add_post_data(int action) {
    if (g_post_buffer == nullptr || g_post_buffer[0] == '\0' || !g_post_data_flag) return;
    size_t length = strlen(g_post_buffer);
    // Only a block sends more than the first 256 bytes; a kill is cut like any other action. The
    // length comes from strlen, so the body ends at its first zero byte.
    if (action != kActionBlock && length > kLogPostBytes) length = kLogPostBytes;
    zend_string* encoded = vexa_base64_encode(reinterpret_cast<const unsigned char*>(g_post_buffer), length);
    if (encoded != nullptr) {
        append_entry("POST_DATA_RAW=", ZSTR_VAL(encoded), ZSTR_LEN(encoded));
        zend_string_release(encoded);
    }
    g_post_data_flag = 0;
}

void add_process_chain(int action) {
    if (action != kActionBlock && action != kActionKill) return;
    if (g_process_chain[0] == '\0' && sapi_module.name != nullptr && strcmp(sapi_module.name, "cli") != 0) {
        static const char kPrefix[] = "PROC_INFO=";
        memcpy(g_process_chain, kPrefix, sizeof kPrefix);
        proc_chain_describe(g_process_chain + sizeof kPrefix - 1, kProcessChainRoom);
        // An empty description resets the whole text, so that no bare prefix is sent and the next
        // block or kill tries again.
        if (g_process_chain[sizeof kPrefix - 1] == '\0') g_process_chain[0] = '\0';
    }
    if (g_process_chain[0] != '\0') server_vars_append(g_process_chain, strlen(g_process_chain));
}

// Scripts, included files and evaluated code from the current frame outward.
void include_stack(char* out) {
    size_t used = 0;
    out[0] = '\0';
    for (zend_execute_data* frame = EG(current_execute_data); frame != nullptr;
         frame = frame->prev_execute_data) {
        const zend_function* function = frame->func;
        // Only the top-level code of a file or an eval has no function name; functions and methods
        // are passed over, as their file would otherwise repeat for each call.
        if (function == nullptr || !ZEND_USER_CODE(function->type) ||
            function->common.function_name != nullptr)
            continue;
        if (function->op_array.filename == nullptr) continue;
        size_t room = kIncludeStackSize - used;
        if (room <= 3) break;
        size_t length = ZSTR_LEN(function->op_array.filename);
        // The 5 bytes keep room for the ';' and a later "...". With 191 bytes left, a path of 185
        // fits and leaves 5, enough for the dots; a path of 186 is replaced by them and ends the
        // walk.
        if (length + 5 >= room) {
            memcpy(out + used, "...", 3);
            used += 3;
            break;
        }
        memcpy(out + used, ZSTR_VAL(function->op_array.filename), length);
        used += length;
        out[used++] = ';';
    }
    out[used] = '\0';
}

// Without a fourth argument there is nothing to hash, and the text is made from hash 0. A null
// queue string counts as an empty one.
void flow_hash_text(const char* script, const char* queue_string, char* out) {
    const char* value = nullptr;
    if (call_arg_count() > kFlowPathArgument) {
        int32_t index = kFlowPathArgument;
        int32_t length = 0;
        value = call_arg_get(&index, &length);
    }
    uint64_t hash =
        value != nullptr ? flow_hash(script, queue_string != nullptr ? queue_string : "", value) : 0;
    hash_hex16(hash, out, kFlowHashTextSize);
}

}  // namespace

// On failure the buffer stays null with size 0, which the other functions here accept. The size
// must be at least 1, for the terminator.
void post_buffer_allocate(size_t size) {
    post_buffer_free();
    g_post_buffer = static_cast<char*>(malloc(size));
    if (g_post_buffer != nullptr) {
        g_post_buffer[0] = '\0';
        g_post_buffer_size = size;
    }
}

// Drops the captured text rather than copying it. The new block is obtained before the old one is
// freed, so on -1 the old buffer, text and size still stand; on success pointers from
// post_buffer() are dead.
int post_buffer_resize(size_t size) {
    auto* resized = static_cast<char*>(malloc(size));
    if (resized == nullptr) return -1;
    free(g_post_buffer);
    g_post_buffer = resized;
    g_post_buffer[0] = '\0';
    g_post_buffer_size = size;
    return 0;
}

void post_buffer_free() {
    free(g_post_buffer);
    g_post_buffer = nullptr;
    g_post_buffer_size = 0;
}

void post_buffer_clear() {
    if (g_post_buffer != nullptr) g_post_buffer[0] = '\0';
}

char* post_buffer() {
    return g_post_buffer;
}

size_t post_buffer_size() {
    return g_post_buffer_size;
}

void post_data_flag_clear() {
    g_post_data_flag = 0;
}

void event_writer_forget_process_chain() {
    g_process_chain[0] = '\0';
}

void event_path_split(const char* path, char* scheme, size_t scheme_size, char* script, size_t script_size) {
    scheme[0] = '\0';
    script[0] = '\0';
    if (path == nullptr) return;
    const char* colon = strchr(path, ':');
    // PHP names evaluated code like "/a.php(3) : eval()'d code", so a path without a colon has no
    // such suffix to strip.
    if (colon == nullptr) {
        snprintf(script, script_size, "%s", path);
        return;
    }
    if (colon[1] == '/' && colon[2] == '/') {
        auto length = static_cast<size_t>(colon - path);
        // A scheme too long for its buffer is left empty rather than cut; the script part is still
        // filled.
        if (length < scheme_size) {
            memcpy(scheme, path, length);
            scheme[length] = '\0';
        }
        snprintf(script, script_size, "%s", colon + 3);
    } else {
        snprintf(script, script_size, "%s", path);
    }
    script_path_strip_eval_suffix(script);
}

void gather_request_env() {
    HashTable* server = server_array();
    // An address that is already set is kept; otherwise the first key holding a string wins, in
    // the order of the table.
    if (client_address() == nullptr && server != nullptr) {
        for (const char* key : kClientAddressKeys) {
            zval* value = zend_hash_str_find(server, key, strlen(key));
            if (value != nullptr) ZVAL_DEREF(value);
            if (value != nullptr && Z_TYPE_P(value) == IS_STRING) {
                client_address_set(Z_STRVAL_P(value), Z_STRLEN_P(value));
                break;
            }
        }
    }
    server_vars_collect();
    if (server != nullptr) {
        zend_string* key;
        zval* value;
        ZEND_HASH_FOREACH_STR_KEY_VAL(server, key, value) {
            // Integer keys arrive as null and have no name to send.
            if (key == nullptr) continue;
            ZVAL_DEREF(value);
            if (Z_TYPE_P(value) != IS_STRING) continue;
            char name[kEntryBufferSize];
            int n = snprintf(name, sizeof name, "PHPE_%s", ZSTR_VAL(key));
            if (n <= 0 || static_cast<size_t>(n) >= sizeof name) continue;
            if (!server_var_is_kept(name, static_cast<size_t>(n))) continue;
            name[n] = '=';
            name[n + 1] = '\0';
            append_entry(name, Z_STRVAL_P(value), Z_STRLEN_P(value));
        }
        ZEND_HASH_FOREACH_END();
    }
    if (g_post_buffer != nullptr && g_post_buffer[0] != '\0') g_post_data_flag = 1;
    if (SG(request_info).content_type != nullptr)
        append_entry("POST_CONTENT_TYPE=", SG(request_info).content_type,
                     strlen(SG(request_info).content_type));
}

// Expects the list filled by gather_request_env. The flag in the result is the action that decides
// how much of the body goes out and whether the process chain does.
void write_event(const char* event_name, const char* path, const char* queue_string, int want_flow_hash,
                 const FlowInfo* flow, RecognizerResult result) {
    // Every buffer of one event lives here: nothing on the request path allocates but
    // the protobuf frame and the list entries, and a failure only drops the event.
    static char scheme[kScriptTextSize];
    static char script[kScriptTextSize];
    static char stack[kIncludeStackSize + 1];
    char flow_hash[kFlowHashTextSize] = "";

    event_path_split(path, scheme, sizeof scheme, script, sizeof script);
    if (want_flow_hash) flow_hash_text(script, queue_string, flow_hash);
    add_post_data(result.flag);
    add_process_chain(result.flag);
    include_stack(stack);
    append_entry(kPhpVersionPrefix, recognizer_php_version(), strlen(recognizer_php_version()));

    const ModuleSettings* settings = module_settings();
    const ApplicationIds* ids = module_application_ids();
    // The record only borrows pointers to the buffers, the settings and the caller's data, so it
    // must not outlive this call. Fields not set below stay zero, as the flow fields do when no
    // flow is given.
    EventRecord record{};
    record.client_address = client_address();
    record.result = &result;
    record.queue_version = static_cast<int32_t>(kQueueVersion);
    record.scheme = scheme;
    record.script = script;
    record.queue_string = queue_string;
    record.include_stack = stack;
    if (settings->use_application_id) {
        record.app_id = ids->application_id;
        record.instance_id = ids->instance_id;
    }
    record.function_name = event_name;
    record.flow_hash_text = flow_hash;
    if (flow != nullptr) {
        record.flow_selector = flow->user_calls;
        record.flow_names = flow->names;
        record.flow_last_hash = flow->final_hash;
        record.flow_length = flow->count;
    }

    size_t length = 0;
    unsigned char* frame = build_event_message(&record, &length);
    // A null frame means that the message could not be built: the event is dropped, yet the list
    // is still released below, so its entries do not leak into the next event.
    if (frame != nullptr) {
        event_output_write(frame, length, static_cast<uint32_t>(result.sub_id), settings->buffer_size,
                           settings->connect_timeout, true);
        free(frame);
    }
    server_vars_release();
}
