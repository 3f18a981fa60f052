// Builders of the event, crash, statistics and monitoring messages and their frame.
#include "module/event_messages.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "module/bounded_text.h"
#include "module/event_sources.h"
#include "module/proto/sendmessage.pb-c.h"
#include "module/proto/statsmessage.pb-c.h"

namespace {

constexpr size_t kEntryRoom = 4096;
constexpr size_t kCrashEntryRoom = 128;
// At most seven short entries, the script and three environment texts come first, 11 in all; extra
// texts may then fill indexes 11 to 16. That makes 17 entries at most, within these 18 slots.
constexpr size_t kCrashEntrySlots = 18;
// The loop over extra texts stops once n passes this index. Raising it to kCrashEntrySlots or
// beyond would let that loop write past the entries array.
constexpr size_t kCrashEntryLastIndex = 16;
// "current_script=" takes 15 bytes, so 15 + 240 + 1 for the terminator fills the 256 bytes of
// kCrashScriptRoom exactly; change the two together.
constexpr size_t kCrashScriptBytes = 240;
// "current_script=", up to 240 bytes of path and a terminator do not fit the other entries' room.
constexpr size_t kCrashScriptRoom = 256;
constexpr size_t kAddressRoom = 64;
constexpr const char kLoopbackAddress[] = "127.0.0.1";

// Frames a message whose size is known: heap buffer of size + 2 zeroed bytes.
unsigned char* frame_heap(const ProtobufCMessage* msg, size_t* length) {
    size_t size = protobuf_c_message_get_packed_size(msg);
    unsigned char header[kFrameHeaderSize];
    // Checked before the allocation: a message over 65535 bytes has no two-byte length, so it is
    // dropped whole. It also keeps the sum passed to calloc small.
    if (!event_frame_header(header, size)) return nullptr;
    auto* buf = static_cast<unsigned char*>(calloc(1, size + kFrameHeaderSize));
    if (buf == nullptr) return nullptr;
    // Packing copies every text the message points to, so callers may release their arrays and
    // leave their stack frames once this returns.
    protobuf_c_message_pack(msg, buf + kFrameHeaderSize);
    memcpy(buf, header, kFrameHeaderSize);
    // Written on success alone; after a null return the caller's length still holds its earlier
    // value.
    if (length != nullptr) *length = size + kFrameHeaderSize;
    return buf;
}

// Client address as sent: at most 63 bytes, cut at the first "," of a forwarded list.
void client_address(const char* addr, char out[kAddressRoom]) {
    // A missing address is reported as loopback, so the ip field is filled in either case.
    if (addr == nullptr) {
        memcpy(out, kLoopbackAddress, sizeof kLoopbackAddress);
        return;
    }
    bounded_text t;
    bounded_text_init(&t, out, kAddressRoom);
    bounded_text_add(&t, addr);
    if (char* comma = strchr(out, ','); comma != nullptr) *comma = '\0';
}

// A source that is not set counts as v1, so the entry is present in each message that asks for it.
const char* db_version_entry(const event_sources& src) {
    return src.rules_v2_active != nullptr && src.rules_v2_active() ? "dbver=v2" : "dbver=v1";
}

const char* observer_entry(const event_sources& src) {
    return src.observer_registered != nullptr && src.observer_registered() ? "OBSERVER_MODE=on"
                                                                           : "OBSERVER_MODE=off";
}

// Writes name and decimal value as one text, for example "sign=" and 42 as "sign=42". It starts
// the buffer anew, so one buffer can serve several entries in turn.
void entry_number(bounded_text* t, char* buf, size_t room, const char* name, uint64_t value) {
    bounded_text_init(t, buf, room);
    bounded_text_add(t, name);
    bounded_text_add_u64(t, value);
}

// One stack buffer is refilled for entry after entry and is gone on return, while the stack is
// read later by collect_env. strings_push_fixed therefore has to keep its own copy of the text.
void push_fixed_entries(const event_sources& src, const char* scheme) {
    char buf[kEntryRoom];
    bounded_text t;
    src.strings_push_fixed(db_version_entry(src));
    src.strings_push_fixed(observer_entry(src));
    uint64_t value = 0;
    // When the source is missing or reports failure the entry is left out, so the agent does not
    // see a made-up value of 0.
    if (src.hdb_created != nullptr && src.hdb_created(&value)) {
        entry_number(&t, buf, sizeof buf, "hdb_ver=", value);
        src.strings_push_fixed(buf);
    }
    if (src.signature_count != nullptr && src.signature_count(&value)) {
        entry_number(&t, buf, sizeof buf, "sign=", value);
        src.strings_push_fixed(buf);
    }
    bounded_text_init(&t, buf, sizeof buf);
    bounded_text_add(&t, "I_VEXA_V=");
    bounded_text_add(&t, kModuleVersion);
    src.strings_push_fixed(buf);
    entry_number(&t, buf, sizeof buf, "PHPAP_UID=", getuid());
    src.strings_push_fixed(buf);
    entry_number(&t, buf, sizeof buf, "PHPAP_GID=", getgid());
    src.strings_push_fixed(buf);
    // The scheme becomes part of the fixed layer, so the one from the request's first event also
    // stands in the later events, whatever their own records hold.
    if (scheme != nullptr) {
        bounded_text_init(&t, buf, sizeof buf);
        bounded_text_add(&t, "PHPAP_SCHEMA=");
        bounded_text_add(&t, scheme);
        src.strings_push_fixed(buf);
    }
    if (src.env_next != nullptr) {
        // The cursor starts at null and env_next moves it on; a null text ends the walk.
        const void* cursor = nullptr;
        while (const char* text = src.env_next(&cursor)) src.strings_push_fixed(text);
    }
}

// Pushes onto the per-event layer. The joined text lives in this function's buffer, so
// strings_push must copy it, as with the fixed entries.
void push_prefixed(const event_sources& src, const char* name, const char* value) {
    char buf[kEntryRoom];
    bounded_text t;
    bounded_text_init(&t, buf, sizeof buf);
    bounded_text_add(&t, name);
    bounded_text_add(&t, value);
    src.strings_push(buf);
}

// An include stack or hash that is empty is treated like a missing one, while an empty function
// name or flow text is still pushed with its prefix.
void push_event_entries(const event_sources& src, const EventRecord* r) {
    if (r->include_stack != nullptr && r->include_stack[0] != '\0')
        push_prefixed(src, "INCLUDE_STACK=", r->include_stack);
    if (r->flow_hash_text != nullptr && r->flow_hash_text[0] != '\0')
        push_prefixed(src, "qhash=", r->flow_hash_text);
    if (r->function_name != nullptr) push_prefixed(src, "PHPFP_NAM=", r->function_name);
    // The selector picks the prefix for all three flow entries, so they agree with each other:
    // selector 1 with length 3 gives "EF_1_LEN=3", selector 0 gives "EF_0_LEN=3".
    bool ef1 = r->flow_selector != 0;
    if (r->flow_names != nullptr) push_prefixed(src, ef1 ? "EF_1_NAME=" : "EF_0_NAME=", r->flow_names);
    if (r->flow_last_hash != nullptr)
        push_prefixed(src, ef1 ? "EF_1_LAST_HASH=" : "EF_0_LAST_HASH=", r->flow_last_hash);
    if (r->flow_length != 0) {
        char buf[kEntryRoom];
        bounded_text t;
        bounded_text_init(&t, buf, sizeof buf);
        bounded_text_add(&t, ef1 ? "EF_1_LEN=" : "EF_0_LEN=");
        bounded_text_add_i64(&t, r->flow_length);
        src.strings_push(buf);
    }
}

// Fixed and per-event entries on the report string stack; the fixed layer is built by
// the first event of a request and reused unchanged by the later ones.
void stack_environment(const event_sources& src, const EventRecord* r) {
    // The layering needs all five operations. If one is missing nothing is pushed, and the event
    // is still built from whatever collect_env finds.
    if (src.strings_push_fixed == nullptr || src.strings_push == nullptr || src.strings_save == nullptr ||
        src.strings_restore == nullptr || src.strings_saved_count == nullptr)
        return;
    // A saved count of 0 marks the first event. The save must come after the fixed entries and
    // before the per-event ones; the restore then drops what the previous event pushed, which
    // would otherwise leak into this one.
    if (src.strings_saved_count() == 0) {
        push_fixed_entries(src, r->scheme);
        src.strings_save();
    } else {
        src.strings_restore();
    }
    push_event_entries(src, r);
}

// Pointers to every stack entry, then to every filled argument slot's text.
char** collect_env(const event_sources& src, size_t* count) {
    // A count without its matching getter is useless, so either one missing counts as no entries.
    uint32_t strings = src.strings_count != nullptr && src.strings_get != nullptr ? src.strings_count() : 0;
    int args = src.arg_count != nullptr && src.arg_slot_text != nullptr ? src.arg_count() : 0;
    // A negative count would turn into a huge size_t in the sum below.
    if (args < 0) args = 0;
    size_t total = strings + static_cast<size_t>(args);
    // The extra element keeps the request above zero bytes: calloc may answer null for zero, which
    // the caller would take for a failed allocation.
    auto** env = static_cast<char**>(calloc(total + 1, sizeof(char*)));
    if (env == nullptr) return nullptr;
    size_t n = 0;
    // Null texts are skipped without leaving a gap, so n can end below total; the count handed
    // back is n. The array borrows the texts, so the caller frees the array alone.
    for (uint32_t i = 0; i < strings; ++i)
        if (const char* s = src.strings_get(i)) env[n++] = const_cast<char*>(s);
    for (int i = 0; i < args; ++i)
        if (const char* s = src.arg_slot_text(i)) env[n++] = const_cast<char*>(s);
    *count = n;
    return env;
}

// With the description the label reads "name:description", without it just "name". Null parts
// become empty text, and the colon stays even when the description is missing.
void recognizer_label(const RecognizerResult* result, char* buf, size_t room, bool with_description) {
    bounded_text t;
    bounded_text_init(&t, buf, room);
    bounded_text_add(&t, result->recognizer_name != nullptr ? result->recognizer_name : "");
    if (with_description) {
        bounded_text_add(&t, ":");
        bounded_text_add(&t, result->description != nullptr ? result->description : "");
    }
}

// The rule id is always sent, rule 0 included, so the agent can tell "rule 0" from
// "no rule"; a null text is left out and an empty one is sent as empty.
void fill_queue(Vexaparcel__TavrinQueue* q, const RecognizerResult* result, int32_t version,
                const char* script, char* label) {
    // The queue borrows script and label, so both must stay valid until the message is packed.
    q->version = static_cast<uint32_t>(version);
    q->recognizer_id = result->recognizer_id;
    // protobuf-c packs an optional number only when its has_ flag is set; without the flag a sub
    // id of 0 would be indistinguishable from none.
    q->has_recognizer_sub_id = 1;
    q->recognizer_sub_id = result->sub_id;
    q->has_action = 1;
    q->action = static_cast<Vexaparcel__TavrinQueue__Action>(event_wire_action(result->flag));
    q->script = const_cast<char*>(script);
    q->recognizer_name = label;
}

// Links the parts by pointer: info refers to the caller's q, meta and address, so all of them must
// outlive the packing.
void fill_envelope(Vexaparcel__SendInfo* info, Vexaparcel__TavrinQueue* q, Vexaparcel__TavrinEnvMeta* meta,
                   char* address, const char* app_id, const char* instance_id) {
    info->method = VEXAPARCEL__SEND_INFO__METHOD__TAVRIN;
    info->ip = address;
    info->timestamp = static_cast<int32_t>(time(nullptr));
    info->tavrin = q;
    // The instance id travels only together with an app id; without an app id env_meta stays null
    // and the whole part is left out.
    if (app_id != nullptr) {
        meta->app_id = const_cast<char*>(app_id);
        meta->instance_uid = const_cast<char*>(instance_id);
        info->env_meta = meta;
    }
}

// Last environment entry that begins with prefix, or null.
const char* last_env_with_prefix(const event_sources& src, const char* prefix) {
    // Walks the complete environment because a later entry replaces an earlier match. The result
    // points at the entry itself, name included, and is not a copy.
    if (src.env_next == nullptr) return nullptr;
    size_t n = strlen(prefix);
    const char* found = nullptr;
    const void* cursor = nullptr;
    while (const char* text = src.env_next(&cursor))
        if (strncmp(text, prefix, n) == 0) found = text;
    return found;
}

}  // namespace

// Splits the size into high and low byte: 300 is 0x012C, giving 1 and 44. When the size does not
// fit, out is left untouched, which build_crash_message relies on.
bool event_frame_header(unsigned char out[kFrameHeaderSize], size_t size) {
    if (size > kFrameMaxMessage) return false;
    out[0] = static_cast<unsigned char>(size >> 8);
    out[1] = static_cast<unsigned char>(size & 0xff);
    return true;
}

int event_wire_action(int flag) {
    switch (flag) {
        case kActionBlock:
            return VEXAPARCEL__TAVRIN_QUEUE__ACTION__BLOCK;
        case kActionKill:
            return VEXAPARCEL__TAVRIN_QUEUE__ACTION__KILL;
        case kActionDisabled:
            return VEXAPARCEL__TAVRIN_QUEUE__ACTION__DISABLED;
        // A flag without a case of its own is reported as a log action.
        default:
            return VEXAPARCEL__TAVRIN_QUEUE__ACTION__LOG;
    }
}

// Fills the string stack, gathers pointers to it, links the message parts on this function's stack
// and packs them into a heap frame. Unlike the crash builder it refuses rule id 0.
unsigned char* build_event_message(const EventRecord* record, size_t* length) {
    if (record == nullptr || record->result == nullptr || record->result->recognizer_id == 0) return nullptr;
    const event_sources& src = event_sources_current();
    stack_environment(src, record);

    size_t env_count = 0;
    // Must follow stack_environment: the pointers are taken from the finished stack, and a later
    // push or restore could make them stale before packing.
    char** env = collect_env(src, &env_count);
    if (env == nullptr) return nullptr;

    // Declared at function level because the queue points at it until frame_heap has packed the
    // message.
    char label[kEntryRoom];
    recognizer_label(record->result, label, sizeof label, true);
    Vexaparcel__TavrinQueue queue = VEXAPARCEL__TAVRIN_QUEUE__INIT;
    fill_queue(&queue, record->result, record->queue_version, record->script, label);
    queue.n_env = env_count;
    queue.env = env;
    queue.queue_string = const_cast<char*>(record->queue_string);
    if (src.sql_capture != nullptr) {
        size_t sql_length = 0;
        int truncated = 0;
        const char* sql = src.sql_capture(&sql_length, &truncated);
        // The statement goes out as bytes with an explicit length, so zero bytes inside it
        // survive. The truncated flag is sent only along with a statement.
        if (sql != nullptr && sql_length != 0) {
            queue.has_sql_statement = 1;
            queue.sql_statement.data = reinterpret_cast<uint8_t*>(const_cast<char*>(sql));
            queue.sql_statement.len = sql_length;
            queue.has_sql_statement_truncated = 1;
            queue.sql_statement_truncated = truncated != 0;
        }
    }

    char address[kAddressRoom];
    client_address(record->client_address, address);
    Vexaparcel__SendInfo info = VEXAPARCEL__SEND_INFO__INIT;
    Vexaparcel__TavrinEnvMeta meta = VEXAPARCEL__TAVRIN_ENV_META__INIT;
    fill_envelope(&info, &queue, &meta, address, record->app_id, record->instance_id);

    unsigned char* frame = frame_heap(&info.base, length);
    // Releases the pointer array on success and failure alike; the texts belong to the string
    // stack and the argument slots.
    free(env);
    return frame;
}

// Mirrors build_event_message with local arrays in place of the string stack and the heap. Rule id
// 0 is accepted here, and the frame lands in the caller's buffer.
long build_crash_message(const CrashEventRecord* record, const char* const* extra, size_t extra_count,
                         unsigned char* out, size_t out_size) {
    if (record == nullptr || record->result == nullptr || out == nullptr) return -1;
    const event_sources& src = event_sources_current();

    char bufs[kCrashEntrySlots][kCrashEntryRoom];
    char* entries[kCrashEntrySlots];
    size_t n = 0;
    bounded_text t;
    uint64_t value = 0;
    // Each entry is built in the next free buffer, then kept.
    auto begin_entry = [&](const char* text) {
        // The buffer index follows n, so an entry must be kept before the next begins; otherwise
        // the next one overwrites it.
        bounded_text_init(&t, bufs[n], kCrashEntryRoom);
        bounded_text_add(&t, text);
    };
    auto keep = [&]() {
        entries[n] = bufs[n];
        ++n;
    };

    if (src.signature_count != nullptr && src.signature_count(&value)) {
        begin_entry("sign=");
        bounded_text_add_u64(&t, value);
        keep();
    }
    begin_entry(db_version_entry(src));
    keep();
    begin_entry(observer_entry(src));
    keep();
    // value is shared with the signature count above, so it may be used only after this source has
    // reported success.
    if (src.hdb_created != nullptr && src.hdb_created(&value)) {
        begin_entry("hdb_ver=");
        bounded_text_add_u64(&t, value);
        keep();
    }
    begin_entry("I_VEXA_V=");
    bounded_text_add(&t, kModuleVersion);
    keep();
    begin_entry("PHPAP_UID=");
    bounded_text_add_u64(&t, getuid());
    keep();
    begin_entry("PHPAP_GID=");
    bounded_text_add_u64(&t, getgid());
    keep();
    const char* current = src.current_script != nullptr ? src.current_script() : nullptr;
    char script_entry[kCrashScriptRoom];
    bounded_text_init(&t, script_entry, sizeof script_entry);
    bounded_text_add(&t, "current_script=");
    if (current != nullptr && current[0] != '\0')
        bounded_text_add_n(&t, current, kCrashScriptBytes);
    else
        bounded_text_add(&t, "[no script]");
    // Uses its own larger buffer but still takes a slot, so the short buffer with the same index
    // stays unused.
    entries[n++] = script_entry;
    static const char* const kCrashEnvNames[] = {"PHPE_SERVER_NAME", "PHPE_SCRIPT_URI", "SCRIPT_FILENAME"};
    for (const char* prefix : kCrashEnvNames) {
        // The environment text is referenced directly, so its length is not bound by the 128 bytes
        // of an entry buffer.
        if (const char* text = last_env_with_prefix(src, prefix)) entries[n++] = const_cast<char*>(text);
    }
    // Null extras take no slot. Once index 16 is filled the remaining extras are dropped and the
    // message is still sent.
    for (size_t i = 0; extra != nullptr && i < extra_count && n <= kCrashEntryLastIndex; ++i)
        if (extra[i] != nullptr) entries[n++] = const_cast<char*>(extra[i]);

    char label[kCrashEntryRoom];
    // The description is left out here, unlike in the event message, which has a 4096-byte label.
    recognizer_label(record->result, label, sizeof label, false);
    Vexaparcel__TavrinQueue queue = VEXAPARCEL__TAVRIN_QUEUE__INIT;
    fill_queue(&queue, record->result, record->queue_version, record->script, label);
    queue.n_env = n;
    queue.env = entries;

    char address[kAddressRoom];
    client_address(record->client_address, address);
    Vexaparcel__SendInfo info = VEXAPARCEL__SEND_INFO__INIT;
    Vexaparcel__TavrinEnvMeta meta = VEXAPARCEL__TAVRIN_ENV_META__INIT;
    fill_envelope(&info, &queue, &meta, address, record->app_id, record->instance_id);

    // Packing into a flat buffer allocates nothing.
    size_t size = protobuf_c_message_get_packed_size(&info.base);
    // The order matters: the first test keeps the subtraction from wrapping, the second proves the
    // message fits, and only then is the header written. With an 8192-byte buffer the largest
    // message is 8190 bytes. On -1 nothing has been written to out.
    if (out_size < kFrameHeaderSize || size > out_size - kFrameHeaderSize || !event_frame_header(out, size))
        return -1;
    protobuf_c_message_pack(&info.base, out + kFrameHeaderSize);
    return static_cast<long>(size + kFrameHeaderSize);
}

// Packs one request's script, address and method and, when timing is on, its rule and point times.
// A failed table allocation drops the whole message, so a frame does not go out with half its
// tables.
unsigned char* build_stats_message(const char* script, const char* uri, const char* method,
                                   const char* app_id, const char* instance_id, size_t* length) {
    const event_sources& src = event_sources_current();
    Vexastats__TavrinStats stats = VEXASTATS__TAVRIN_STATS__INIT;
    stats.version = 1;
    stats.uri = const_cast<char*>(uri != nullptr ? uri : "no_uri");
    stats.script = const_cast<char*>(script != nullptr ? script : "no_script");
    // The comparison ignores case, so "get" and "GET" are equal; a null method counts as other.
    if (method != nullptr && strcasecmp(method, "get") == 0)
        stats.method = VEXASTATS__TAVRIN_STATS__METHOD__GET;
    else if (method != nullptr && strcasecmp(method, "post") == 0)
        stats.method = VEXASTATS__TAVRIN_STATS__METHOD__POST;
    else
        stats.method = VEXASTATS__TAVRIN_STATS__METHOD__OTHER;

    uint32_t *rule_ids = nullptr, *point_ids = nullptr;
    uint64_t *rule_ns = nullptr, *point_ns = nullptr;
    bool failed = false;
    if (src.timing_enabled != nullptr && src.timing_enabled()) {
        stats.inpd = src.timing_module_time != nullptr ? src.timing_module_time() : 0;
        stats.global = src.timing_total_time != nullptr ? src.timing_total_time() : 0;
        // Copies one timing table into two parallel arrays, ids and times. The arrays are stored
        // through the caller's pointers, so the frees at the end reach them even after a failure
        // halfway.
        auto copy_table = [&](uint32_t (*count)(), int (*at)(uint32_t, uint32_t*, uint64_t*), uint32_t** ids,
                              uint64_t** ns, size_t* n) {
            if (count == nullptr || at == nullptr) return;
            // Read once, so the array sizes and the loop bound agree.
            uint32_t c = count();
            // The pointers stay null and the count 0, which packs as an empty list.
            if (c == 0) return;
            *ids = static_cast<uint32_t*>(calloc(c, sizeof(uint32_t)));
            *ns = static_cast<uint64_t*>(calloc(c, sizeof(uint64_t)));
            if (*ids == nullptr || *ns == nullptr) {
                failed = true;
                return;
            }
            size_t k = 0;
            // Writes into slot k and advances only when the entry is accepted. If the second of
            // three is refused, the first and third land in slots 0 and 1 and the count is 2.
            for (uint32_t i = 0; i < c; ++i)
                if (at(i, &(*ids)[k], &(*ns)[k])) ++k;
            *n = k;
        };
        size_t rules = 0, points = 0;
        copy_table(src.timing_rules_count, src.timing_rule_at, &rule_ids, &rule_ns, &rules);
        copy_table(src.timing_points_count, src.timing_point_at, &point_ids, &point_ns, &points);
        // Both lists get the same count because the agent can pair an id with its time only by
        // index.
        stats.n_rulesid = stats.n_exectimes = rules;
        stats.rulesid = rule_ids;
        stats.exectimes = rule_ns;
        stats.n_dbgrulesid = stats.n_dbgexectimes = points;
        stats.dbgrulesid = point_ids;
        stats.dbgexectimes = point_ns;
    }
    // Lives outside the block below because stats keeps a pointer to it until the frame is packed.
    Vexastats__TavrinEnvMeta meta = VEXASTATS__TAVRIN_ENV_META__INIT;
    if (app_id != nullptr) {
        meta.app_id = const_cast<char*>(app_id);
        meta.instance_uid = const_cast<char*>(instance_id);
        stats.env_meta = &meta;
    }
    unsigned char* frame = failed ? nullptr : frame_heap(&stats.base, length);
    // Reached on success and failure alike; free ignores the arrays that were not allocated.
    free(rule_ids);
    free(rule_ns);
    free(point_ids);
    free(point_ns);
    return frame;
}

// Takes plain numbers, so there is nothing to release but the returned frame, and null means the
// allocation failed.
unsigned char* build_monitoring_message(uint64_t module_duration, uint64_t total_connections,
                                        uint64_t total_packets_sent, uint64_t total_requests,
                                        size_t* length) {
    Vexastats__MonitoringStats stats = VEXASTATS__MONITORING_STATS__INIT;
    stats.module_duration = module_duration;
    stats.total_connections = total_connections;
    stats.total_packets_sent = total_packets_sent;
    stats.total_requests = total_requests;
    return frame_heap(&stats.base, length);
}
