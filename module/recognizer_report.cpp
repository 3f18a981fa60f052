// Build and output of one crash or memory event.
#include "module/recognizer_report.h"

#include "engine/recognizer_result.h"
#include "module/bounded_text.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/module_settings.h"

namespace {
// Both pointers start as null, so an event fired before any request start simply has no known
// address.
thread_local RecognizerRequest t_request{nullptr, nullptr};

// The recognizers build their events on the stack from fixed texts: the entry is kept
// whole, written once at module start and only read afterwards.
constexpr size_t kVersionEntryRoom = 128;
char g_version_entry[kVersionEntryRoom] = "PHPE_PHP_VERSION=";
}  // namespace

// Rebuilds the whole entry from the prefix on, so a second call replaces the version instead of
// adding to it; null leaves the prefix alone, which reads as an empty version.
void recognizer_set_php_version(const char* version) {
    bounded_text t;
    bounded_text_init(&t, g_version_entry, sizeof g_version_entry);
    bounded_text_add(&t, kPhpVersionPrefix);
    if (version != nullptr) bounded_text_add(&t, version);
}

const char* recognizer_php_version_entry() {
    return g_version_entry;
}

const char* recognizer_php_version() {
    // sizeof counts the prefix's terminator, so 18 - 1 = 17 skips exactly the prefix; the result
    // points into the entry itself.
    return g_version_entry + sizeof kPhpVersionPrefix - 1;
}

RecognizerRequest* recognizer_request() {
    return &t_request;
}

int recognizer_send_event(int32_t recognizer_id, const char* recognizer_name, const char* script,
                          const char* const* entries, size_t entry_count) {
    const ModuleSettings* settings = module_settings();
    const ApplicationIds* ids = module_application_ids();
    RecognizerResult result{0, recognizer_id, 0, 0, "", recognizer_name, kCapNone};
    CrashEventRecord record{};
    // The record only points at the address, the result and the texts, so all of them must live
    // until the frame is built.
    record.client_address = t_request.client_address;
    record.result = &result;
    record.queue_version = kQueueVersion;
    record.script = script != nullptr && script[0] != '\0' ? script : kNoScript;
    if (settings->use_application_id) {
        record.app_id = ids->application_id;
        record.instance_id = ids->instance_id;
    }
    unsigned char frame[kCrashFrameRoom];
    long length = build_crash_message(&record, entries, entry_count, frame, sizeof frame);
    // Without a frame nothing is sent. The 1 below says that the frame was handed over, not that
    // it arrived.
    if (length <= 0) return 0;
    event_output_write_crash(frame, static_cast<size_t>(length), settings->buffer_size,
                             settings->connect_timeout);
    return 1;
}
