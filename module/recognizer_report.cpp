// Build and output of one crash or memory event.
#include "module/recognizer_report.h"

#include "engine/recognizer_result.h"
#include "module/event_messages.h"
#include "module/event_outputs.h"
#include "module/module_settings.h"

namespace {
thread_local RecognizerRequest t_request{nullptr, nullptr};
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
    if (length <= 0) return 0;
    event_output_write_crash(frame, static_cast<size_t>(length), settings->buffer_size,
                             settings->connect_timeout);
    return 1;
}
